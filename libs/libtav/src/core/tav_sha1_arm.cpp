// SHA-1 compression with the ARMv8 SHA1 instructions; built only for aarch64 and used only
// when the kernel reports them (see tav_sha1.cpp).
#include "tav_sha1_arm.h"
#include "tav_sha1_paths.h"

void sha1_blocks_armv8(uint32_t state[5], const uint8_t *data, size_t blocks) {
  tav_sha1_arm_t s;
  tav_sha1_arm_load(&s, state);
  for (; blocks > 0; blocks--, data += 64) tav_sha1_arm_block(&s, data);
  tav_sha1_arm_store(&s, state);
}
