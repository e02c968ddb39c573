// One SHA-256 block with the ARMv8 SHA-2 instructions, as an inline step over the chaining
// words held in registers, for the routines that hash with them (the SHA-256 path, and the
// pair of SHA-1 and SHA-256 over the same blocks). Include it only in files built with the
// crypto extensions, which are used only when the kernel reports them.
#pragma once

#include <arm_neon.h>
#include <stdint.h>

#include "tav_sha256_paths.h"

typedef struct {
  uint32x4_t abcd;
  uint32x4_t efgh;
} tav_sha256_arm_t;

// One group of four rounds. `g` is the group (0 to 15). The message words of group g sit in
// msg[g % 4]; from group 4 on they are derived in place from the four groups before.
#define TAV_SHA256_ARM_GROUP(g)                                                          \
  do {                                                                                   \
    if ((g) >= 4)                                                                        \
      msg[(g) % 4] = vsha256su1q_u32(vsha256su0q_u32(msg[(g) % 4], msg[((g) + 1) % 4]),   \
                                     msg[((g) + 2) % 4], msg[((g) + 3) % 4]);            \
    uint32x4_t wk = vaddq_u32(msg[(g) % 4], vld1q_u32(sha256_k + 4 * (g)));            \
    uint32x4_t abcd_before = abcd;                                                       \
    abcd = vsha256hq_u32(abcd, efgh, wk);                                                \
    efgh = vsha256h2q_u32(efgh, abcd_before, wk);                                        \
  } while (0)

static inline void tav_sha256_arm_load(tav_sha256_arm_t *s, const uint32_t state[8]) {
  s->abcd = vld1q_u32(state);
  s->efgh = vld1q_u32(state + 4);
}

static inline void tav_sha256_arm_store(const tav_sha256_arm_t *s, uint32_t state[8]) {
  vst1q_u32(state, s->abcd);
  vst1q_u32(state + 4, s->efgh);
}

static inline void tav_sha256_arm_block(tav_sha256_arm_t *s, const uint8_t *data) {
  uint32x4_t abcd = s->abcd;
  uint32x4_t efgh = s->efgh;
  uint32x4_t msg[4];
  for (int i = 0; i < 4; i++) msg[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16 * i)));

  TAV_SHA256_ARM_GROUP(0);
  TAV_SHA256_ARM_GROUP(1);
  TAV_SHA256_ARM_GROUP(2);
  TAV_SHA256_ARM_GROUP(3);
  TAV_SHA256_ARM_GROUP(4);
  TAV_SHA256_ARM_GROUP(5);
  TAV_SHA256_ARM_GROUP(6);
  TAV_SHA256_ARM_GROUP(7);
  TAV_SHA256_ARM_GROUP(8);
  TAV_SHA256_ARM_GROUP(9);
  TAV_SHA256_ARM_GROUP(10);
  TAV_SHA256_ARM_GROUP(11);
  TAV_SHA256_ARM_GROUP(12);
  TAV_SHA256_ARM_GROUP(13);
  TAV_SHA256_ARM_GROUP(14);
  TAV_SHA256_ARM_GROUP(15);

  s->abcd = vaddq_u32(abcd, s->abcd);
  s->efgh = vaddq_u32(efgh, s->efgh);
}

#undef TAV_SHA256_ARM_GROUP
