// The compression paths behind tav_sha256_update: the multi-block routines, their run-time
// choice, and a small interface through which tests and benchmarks force or list them.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Compresses `blocks` whole 64-byte blocks at `data` into the eight chaining words.
typedef void (*tav_sha256_blocks_fn)(uint32_t state[8], const uint8_t *data, size_t blocks);

typedef enum {
  TAV_SHA256_PATH_PORTABLE = 0,  // plain C, every machine
  TAV_SHA256_PATH_X86_SHA = 1,   // x86 SHA extensions (x86-64 builds only)
  TAV_SHA256_PATH_ARMV8 = 2,     // ARMv8 SHA-2 instructions (aarch64 builds only)
} tav_sha256_path_t;

#define TAV_SHA256_PATH_COUNT 3

// Writes the paths this machine can run into `out` (portable first, the fastest last) and
// returns how many there are; at most `max` are written.
size_t tav_sha256_paths(tav_sha256_path_t *out, size_t max);

// Makes `path` the one every later update uses: 0, or -1 when the machine cannot run it.
int tav_sha256_select_path(tav_sha256_path_t path);

// The path in use (the run-time choice unless one was forced).
tav_sha256_path_t tav_sha256_current_path(void);

const char *tav_sha256_path_name(tav_sha256_path_t path);

// The round constants of FIPS 180-4, shared by every path.
extern const uint32_t sha256_k[64];

// The routines themselves; the SHA-instruction ones exist only in builds for their CPU.
void sha256_blocks_portable(uint32_t state[8], const uint8_t *data, size_t blocks);
#if defined(TAV_SHA256_HAVE_X86)
void sha256_blocks_x86_sha(uint32_t state[8], const uint8_t *data, size_t blocks);
#endif
#if defined(TAV_SHA256_HAVE_ARMV8)
void sha256_blocks_armv8(uint32_t state[8], const uint8_t *data, size_t blocks);
#endif
