// SHA-1 and SHA-256 of the same blocks with the ARMv8 SHA instructions, one block of each
// in turn, so that the two independent chains of rounds overlap. Built only for aarch64 and
// used only when both digests take their SHA-instruction path.
#include "tav_digest_paths.h"
#include "tav_sha1_arm.h"
#include "tav_sha256_arm.h"

void digest_pair_blocks_armv8(uint32_t sha1[5], uint32_t sha256[8], const uint8_t *data, size_t blocks) {
  tav_sha1_arm_t a;
  tav_sha256_arm_t b;
  tav_sha1_arm_load(&a, sha1);
  tav_sha256_arm_load(&b, sha256);
  for (; blocks > 0; blocks--, data += 64) {
    tav_sha1_arm_block(&a, data);
    tav_sha256_arm_block(&b, data);
  }
  tav_sha1_arm_store(&a, sha1);
  tav_sha256_arm_store(&b, sha256);
}
