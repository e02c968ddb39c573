// The ROM service: hashes the daemon's own loaded ".text" section, one slice per step.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tav_service.h"

typedef struct {
  uint64_t addr;  // start of the range in the running process
  uint64_t size;  // length in bytes
} rom_region_t;

// The service's record (`self` of its hooks): the measured range, and where the current
// job stands in it. The init hook fills the range with the running executable's code.
typedef struct {
  uint64_t offset;       // bytes of the current region already fed
  uint8_t region_index;  // the current region
  rom_region_t regions[1];
} rom_cursor_t;

extern const tav_service_t service_rom;

// Fills `region` with the runtime address and size of the running executable's ".text"
// section and returns 1; returns -1 and leaves `region` as it was on failure.
int tav_hal_rom_info(rom_region_t *region);

int rom_init(void *self);
int rom_attest(void *self, char *path, size_t path_size, char *attribute, size_t attribute_size,
                tav_digest_t *item, int *status);
int rom_measure(void *self, tav_digest_t *item, tav_digest_t *mac, int *status);
