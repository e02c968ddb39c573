// The streaming shared by the core's digests of 64-byte blocks (SHA-1, SHA-256): partial
// blocks held in the context's buffer, a 64-bit byte count, and the padding that ends in
// the big-endian bit length. Each digest supplies its chaining words and its compression.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Compresses `blocks` whole 64-byte blocks at `data` into the chaining words.
typedef void (*tav_digest_blocks_fn)(uint32_t *state, const uint8_t *data, size_t blocks);

// Feeds `len` bytes: completes a held partial block first, hands every whole block of the
// call to `compress` in one go, and keeps the rest in `buffer`. `total` counts the whole
// length (low word, then high word), so one call may be longer than 4 GiB.
void digest_blocks_update(uint32_t total[2], uint8_t buffer[64], uint32_t *state,
                           tav_digest_blocks_fn compress, const uint8_t *data, size_t len);

// Counts `len` more bytes in `total` (low word, then high word) without feeding them: for
// a caller that compressed whole blocks itself.
void digest_blocks_count(uint32_t total[2], uint64_t len);

// Feeds the padding: the byte 0x80, zeroes up to 56 bytes into a block, then the bit length
// of everything fed before, big-endian. The chaining words then hold the digest.
void digest_blocks_pad(uint32_t total[2], uint8_t buffer[64], uint32_t *state,
                        tav_digest_blocks_fn compress);

static inline uint32_t digest_load_be32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

static inline void digest_store_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
