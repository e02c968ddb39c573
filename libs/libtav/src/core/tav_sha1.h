// Streaming SHA-1, the one digest of every report, with a portable compression and the
// CPU's SHA instructions where the machine has them.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct {
  uint32_t total[2];  // bytes fed so far: low word, then high word
  uint32_t state[5];  // chaining words
  uint8_t buffer[64]; // bytes of the block not yet complete
} tav_sha1_context_t;

#define TAV_SHA1_DIGEST_SIZE 20

void tav_sha1_start(tav_sha1_context_t *ctx);
void tav_sha1_update(tav_sha1_context_t *ctx, const uint8_t *data, size_t len);
void tav_sha1_finish(tav_sha1_context_t *ctx, uint8_t digest[TAV_SHA1_DIGEST_SIZE]);
void sha1_process(tav_sha1_context_t *ctx, const uint8_t block[64]);
