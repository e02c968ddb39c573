// Block buffering and padding of the core's 64-byte-block digests (see tav_digest_blocks.h).
#include "tav_digest_blocks.h"

#include <string.h>

// Turns a byte stream into 64-byte compressions, with the low six bits of the byte count doubling
// as the buffer's fill level, so no separate index is kept. Padding goes through the same update
// as data, which leaves no partial block at the end.
void digest_blocks_count(uint32_t total[2], uint64_t len) {
  const uint64_t count = ((static_cast<uint64_t>(total[1]) << 32) | total[0]) + len;
  total[0] = static_cast<uint32_t>(count);
  total[1] = static_cast<uint32_t>(count >> 32);
}

void digest_blocks_update(uint32_t total[2], uint8_t buffer[64], uint32_t *state,
                           tav_digest_blocks_fn compress, const uint8_t *data, size_t len) {
  if (len == 0) return;
  size_t left = total[0] & 63;
  size_t fill = 64 - left;

  digest_blocks_count(total, len);

  if (left != 0 && len >= fill) {
    memcpy(buffer + left, data, fill);
    compress(state, buffer, 1);
    data += fill;
    len -= fill;
    left = 0;
  }
  if (len >= 64) {
    size_t blocks = len / 64;
    compress(state, data, blocks);
    data += blocks * 64;
    len -= blocks * 64;
  }
  if (len > 0) memcpy(buffer + left, data, len);
}

void digest_blocks_pad(uint32_t total[2], uint8_t buffer[64], uint32_t *state,
                        tav_digest_blocks_fn compress) {
  static const uint8_t padding[64] = {0x80};
  // The bit length is taken before the padding is fed, since feeding it advances total.
  uint32_t high = (total[0] >> 29) | (total[1] << 3);
  uint32_t low = total[0] << 3;
  uint8_t bit_length[8];
  digest_store_be32(bit_length, high);
  digest_store_be32(bit_length + 4, low);

  size_t last = total[0] & 63;
  // The 8 length bytes must end a block: with 10 bytes held, 46 of padding reach 56; with 60 held,
  // 60 reach 56 in the next block.
  size_t pad = last < 56 ? 56 - last : 120 - last;
  digest_blocks_update(total, buffer, state, compress, padding, pad);
  digest_blocks_update(total, buffer, state, compress, bit_length, sizeof(bit_length));
}
