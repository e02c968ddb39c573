// One SHA-1 block with the ARMv8 SHA1 instructions, as an inline step over the chaining
// words held in registers, for the routines that hash with them (the SHA-1 path, and the
// pair of SHA-1 and SHA-256 over the same blocks). Include it only in files built with the
// crypto extensions, which are used only when the kernel reports them.
#pragma once

#include <arm_neon.h>
#include <stdint.h>

typedef struct {
  uint32x4_t abcd;
  uint32_t e;
} tav_sha1_arm_t;

// One group of four rounds. `g` is the group (0 to 19); g / 5 picks the round function and
// constant. The message words of group g sit in msg[g % 4]; from group 4 on they are derived
// in place from the four groups before.
#define TAV_SHA1_ARM_GROUP(g)                                                           \
  do {                                                                                  \
    if ((g) >= 4)                                                                       \
      msg[(g) % 4] = vsha1su1q_u32(                                                     \
          vsha1su0q_u32(msg[(g) % 4], msg[((g) + 1) % 4], msg[((g) + 2) % 4]),          \
          msg[((g) + 3) % 4]);                                                          \
    uint32x4_t wk = vaddq_u32(msg[(g) % 4], vdupq_n_u32(k[(g) / 5]));                   \
    uint32_t e_next = vsha1h_u32(vgetq_lane_u32(abcd, 0));                              \
    if ((g) / 5 == 0)                                                                   \
      abcd = vsha1cq_u32(abcd, e, wk);                                                  \
    else if ((g) / 5 == 2)                                                              \
      abcd = vsha1mq_u32(abcd, e, wk);                                                  \
    else                                                                                \
      abcd = vsha1pq_u32(abcd, e, wk);                                                  \
    e = e_next;                                                                         \
  } while (0)

static inline void tav_sha1_arm_load(tav_sha1_arm_t *s, const uint32_t state[5]) {
  s->abcd = vld1q_u32(state);
  s->e = state[4];
}

static inline void tav_sha1_arm_store(const tav_sha1_arm_t *s, uint32_t state[5]) {
  vst1q_u32(state, s->abcd);
  state[4] = s->e;
}

static inline void tav_sha1_arm_block(tav_sha1_arm_t *s, const uint8_t *data) {
  static const uint32_t k[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
  uint32x4_t abcd = s->abcd;
  uint32_t e = s->e;
  uint32x4_t msg[4];
  for (int i = 0; i < 4; i++) msg[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16 * i)));

  TAV_SHA1_ARM_GROUP(0);
  TAV_SHA1_ARM_GROUP(1);
  TAV_SHA1_ARM_GROUP(2);
  TAV_SHA1_ARM_GROUP(3);
  TAV_SHA1_ARM_GROUP(4);
  TAV_SHA1_ARM_GROUP(5);
  TAV_SHA1_ARM_GROUP(6);
  TAV_SHA1_ARM_GROUP(7);
  TAV_SHA1_ARM_GROUP(8);
  TAV_SHA1_ARM_GROUP(9);
  TAV_SHA1_ARM_GROUP(10);
  TAV_SHA1_ARM_GROUP(11);
  TAV_SHA1_ARM_GROUP(12);
  TAV_SHA1_ARM_GROUP(13);
  TAV_SHA1_ARM_GROUP(14);
  TAV_SHA1_ARM_GROUP(15);
  TAV_SHA1_ARM_GROUP(16);
  TAV_SHA1_ARM_GROUP(17);
  TAV_SHA1_ARM_GROUP(18);
  TAV_SHA1_ARM_GROUP(19);

  s->abcd = vaddq_u32(abcd, s->abcd);
  s->e += e;
}

#undef TAV_SHA1_ARM_GROUP
