// SHA-256 compression with the ARMv8 SHA-2 instructions; built only for aarch64 and used
// only when the kernel reports them (see tav_sha256.cpp).
#include "tav_sha256_arm.h"
#include "tav_sha256_paths.h"

void sha256_blocks_armv8(uint32_t state[8], const uint8_t *data, size_t blocks) {
  tav_sha256_arm_t s;
  tav_sha256_arm_load(&s, state);
  for (; blocks > 0; blocks--, data += 64) tav_sha256_arm_block(&s, data);
  tav_sha256_arm_store(&s, state);
}
