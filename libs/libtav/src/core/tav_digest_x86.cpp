// SHA-1 and SHA-256 of the same blocks with the x86 SHA extensions, one block of each in
// turn: the two chains of rounds are independent, so the CPU works on one while the other
// waits for its results, and the pair costs less than the two digests one after the other.
// Built only for x86-64 and used only when both digests take their SHA-extension path.
#include "tav_digest_paths.h"
#include "tav_sha1_x86.h"
#include "tav_sha256_x86.h"

void digest_pair_blocks_x86_sha(uint32_t sha1[5], uint32_t sha256[8], const uint8_t *data, size_t blocks) {
  tav_sha1_x86_t a;
  tav_sha256_x86_t b;
  tav_sha1_x86_load(&a, sha1);
  tav_sha256_x86_load(&b, sha256);
  for (; blocks > 0; blocks--, data += 64) {
    tav_sha1_x86_block(&a, data);
    tav_sha256_x86_block(&b, data);
  }
  tav_sha1_x86_store(&a, sha1);
  tav_sha256_x86_store(&b, sha256);
}
