// SHA-1 compression with the x86 SHA extensions; built only for x86-64 and used only when
// the CPU reports them (see tav_sha1.cpp).
#include "tav_sha1_paths.h"
#include "tav_sha1_x86.h"

void sha1_blocks_x86_sha(uint32_t state[5], const uint8_t *data, size_t blocks) {
  tav_sha1_x86_t s;
  tav_sha1_x86_load(&s, state);
  for (; blocks > 0; blocks--, data += 64) tav_sha1_x86_block(&s, data);
  tav_sha1_x86_store(&s, state);
}
