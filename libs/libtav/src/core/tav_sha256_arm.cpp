// SHA-256 compression with the ARMv8 SHA-2 instructions; built only for aarch64 and used
// only when the kernel reports them (see tav_sha256.cpp).
#include <arm_neon.h>

#include "tav_sha256_paths.h"

// One group of four rounds. `g` is the group (0 to 15). The message words of group g sit in
// msg[g % 4]; from group 4 on they are derived in place from the four groups before.
#define SHA256_GROUP(g)                                                                  \
  do {                                                                                   \
    if ((g) >= 4)                                                                        \
      msg[(g) % 4] = vsha256su1q_u32(vsha256su0q_u32(msg[(g) % 4], msg[((g) + 1) % 4]),   \
                                     msg[((g) + 2) % 4], msg[((g) + 3) % 4]);            \
    uint32x4_t wk = vaddq_u32(msg[(g) % 4], vld1q_u32(_sha256_k + 4 * (g)));            \
    uint32x4_t abcd_before = abcd;                                                       \
    abcd = vsha256hq_u32(abcd, efgh, wk);                                                \
    efgh = vsha256h2q_u32(efgh, abcd_before, wk);                                        \
  } while (0)

void _sha256_blocks_armv8(uint32_t state[8], const uint8_t *data, size_t blocks) {
  uint32x4_t abcd = vld1q_u32(state);
  uint32x4_t efgh = vld1q_u32(state + 4);

  for (; blocks > 0; blocks--, data += 64) {
    const uint32x4_t abcd_saved = abcd;
    const uint32x4_t efgh_saved = efgh;
    uint32x4_t msg[4];
    for (int i = 0; i < 4; i++) msg[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16 * i)));

    SHA256_GROUP(0);
    SHA256_GROUP(1);
    SHA256_GROUP(2);
    SHA256_GROUP(3);
    SHA256_GROUP(4);
    SHA256_GROUP(5);
    SHA256_GROUP(6);
    SHA256_GROUP(7);
    SHA256_GROUP(8);
    SHA256_GROUP(9);
    SHA256_GROUP(10);
    SHA256_GROUP(11);
    SHA256_GROUP(12);
    SHA256_GROUP(13);
    SHA256_GROUP(14);
    SHA256_GROUP(15);

    abcd = vaddq_u32(abcd, abcd_saved);
    efgh = vaddq_u32(efgh, efgh_saved);
  }

  vst1q_u32(state, abcd);
  vst1q_u32(state + 4, efgh);
}
