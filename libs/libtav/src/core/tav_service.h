// The contract between the attestation core and its measurement services: the service
// record, its four hooks and the status word through which a hook says what comes next.
#pragma once

#include <stddef.h>

#include "tav_digest.h"

// Status words a hook writes (with result 0).
#define TAV_HOOK_FIRST 0  // written by the core: first call for this service
#define TAV_HOOK_AGAIN 1  // nothing to publish, call again
#define TAV_HOOK_MORE 2   // an item is ready, more to come
#define TAV_HOOK_LAST 3   // an item is ready, the service is done

// The attest and measure hooks feed the bytes they measure through tav_digest_update, into
// the item's digests (and the MAC's); they never start or finish them. One call feeds every
// digest the job keeps, so each byte is read once.
typedef int (*tav_init_hook_t)(void);
typedef int (*tav_info_hook_t)(char *state, size_t state_size, int *status);
typedef int (*tav_attest_hook_t)(char *path, size_t path_size, char *attribute,
                                 size_t attribute_size, tav_digest_t *item, int *status);
typedef int (*tav_measure_hook_t)(tav_digest_t *item, tav_digest_t *mac, int *status);

typedef struct {
  const char *name;
  tav_init_hook_t init;
  tav_info_hook_t info;
  tav_attest_hook_t attest;
  tav_measure_hook_t measure;
} tav_service_t;

// Most records the table may hold before its null entry.
#define TAV_MAX_SERVICES 8

// The registry, ended by a null entry. The daemon links the real table; tests of the core
// define a table of their own.
extern const tav_service_t *tav_service_table[];
