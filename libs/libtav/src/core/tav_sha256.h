// Streaming SHA-256, the collision-resistant digest reported beside SHA-1 where it is turned
// on, with a portable compression and the CPU's SHA instructions where the machine has them.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct {
  uint32_t total[2];  // bytes fed so far: low word, then high word
  uint32_t state[8];  // chaining words
  uint8_t buffer[64]; // bytes of the block not yet complete
} tav_sha256_context_t;

#define TAV_SHA256_DIGEST_SIZE 32

void tav_sha256_start(tav_sha256_context_t *ctx);
void tav_sha256_update(tav_sha256_context_t *ctx, const uint8_t *data, size_t len);
void tav_sha256_finish(tav_sha256_context_t *ctx, uint8_t digest[TAV_SHA256_DIGEST_SIZE]);
void sha256_process(tav_sha256_context_t *ctx, const uint8_t block[64]);
