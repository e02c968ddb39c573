// SHA-1 compression with the ARMv8 SHA1 instructions; built only for aarch64 and used only
// when the kernel reports them (see tav_sha1.cpp).
#include <arm_neon.h>

#include "tav_sha1_paths.h"

// One group of four rounds. `g` is the group (0 to 19); g / 5 picks the round function and
// constant. The message words of group g sit in msg[g % 4]; from group 4 on they are derived
// in place from the four groups before.
#define SHA1_GROUP(g)                                                                   \
  do {                                                                                  \
    if ((g) >= 4)                                                                       \
      msg[(g) % 4] = vsha1su1q_u32(                                                     \
          vsha1su0q_u32(msg[(g) % 4], msg[((g) + 1) % 4], msg[((g) + 2) % 4]),          \
          msg[((g) + 3) % 4]);                                                          \
    uint32x4_t wk = vaddq_u32(msg[(g) % 4], k[(g) / 5]);                                \
    uint32_t e_next = vsha1h_u32(vgetq_lane_u32(abcd, 0));                              \
    if ((g) / 5 == 0)                                                                   \
      abcd = vsha1cq_u32(abcd, e, wk);                                                  \
    else if ((g) / 5 == 2)                                                              \
      abcd = vsha1mq_u32(abcd, e, wk);                                                  \
    else                                                                                \
      abcd = vsha1pq_u32(abcd, e, wk);                                                  \
    e = e_next;                                                                         \
  } while (0)

void _sha1_blocks_armv8(uint32_t state[5], const uint8_t *data, size_t blocks) {
  const uint32x4_t k[4] = {vdupq_n_u32(0x5A827999), vdupq_n_u32(0x6ED9EBA1),
                           vdupq_n_u32(0x8F1BBCDC), vdupq_n_u32(0xCA62C1D6)};
  uint32x4_t abcd = vld1q_u32(state);
  uint32_t e = state[4];

  for (; blocks > 0; blocks--, data += 64) {
    const uint32x4_t abcd_saved = abcd;
    const uint32_t e_saved = e;
    uint32x4_t msg[4];
    for (int i = 0; i < 4; i++) msg[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16 * i)));

    SHA1_GROUP(0);
    SHA1_GROUP(1);
    SHA1_GROUP(2);
    SHA1_GROUP(3);
    SHA1_GROUP(4);
    SHA1_GROUP(5);
    SHA1_GROUP(6);
    SHA1_GROUP(7);
    SHA1_GROUP(8);
    SHA1_GROUP(9);
    SHA1_GROUP(10);
    SHA1_GROUP(11);
    SHA1_GROUP(12);
    SHA1_GROUP(13);
    SHA1_GROUP(14);
    SHA1_GROUP(15);
    SHA1_GROUP(16);
    SHA1_GROUP(17);
    SHA1_GROUP(18);
    SHA1_GROUP(19);

    abcd = vaddq_u32(abcd, abcd_saved);
    e += e_saved;
  }

  vst1q_u32(state, abcd);
  state[4] = e;
}
