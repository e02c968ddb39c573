// One SHA-1 block with the x86 SHA extensions, as an inline step over the chaining words
// held in registers, for the routines that hash with them (the SHA-1 path, and the pair of
// SHA-1 and SHA-256 over the same blocks). Include it only in files built with -msha and
// -msse4.1, which are used only when the CPU reports them.
#pragma once

#include <immintrin.h>
#include <stdint.h>

typedef struct {
  __m128i abcd;  // A in the top lane
  __m128i e;     // E in the top lane
} tav_sha1_x86_t;

// One group of four rounds. `g` is the group (0 to 19), which also gives the round function
// (g / 5). The message words of group g sit in msg[g % 4]; from group 4 on they are derived
// in place from the four groups before. The E of each group is derived from the A of four
// rounds before, except in the first group, whose E is a plain add.
#define TAV_SHA1_X86_GROUP(g)                                                                \
  do {                                                                                       \
    if ((g) >= 4)                                                                            \
      msg[(g) % 4] = _mm_sha1msg2_epu32(                                                     \
          _mm_xor_si128(_mm_sha1msg1_epu32(msg[(g) % 4], msg[((g) + 1) % 4]),                \
                        msg[((g) + 2) % 4]),                                                 \
          msg[((g) + 3) % 4]);                                                               \
    __m128i e_in = (g) == 0 ? _mm_add_epi32(e, msg[0]) : _mm_sha1nexte_epu32(prev, msg[(g) % 4]); \
    prev = abcd;                                                                             \
    abcd = _mm_sha1rnds4_epu32(abcd, e_in, (g) / 5);                                         \
  } while (0)

static inline void tav_sha1_x86_load(tav_sha1_x86_t *s, const uint32_t state[5]) {
  s->abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1B);
  s->e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
}

static inline void tav_sha1_x86_store(const tav_sha1_x86_t *s, uint32_t state[5]) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(s->abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(s->e, 3));
}

static inline void tav_sha1_x86_block(tav_sha1_x86_t *s, const uint8_t *data) {
  // Reverses all 16 bytes: the big-endian words land with word 0 in the top lane.
  const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = s->abcd;
  const __m128i e = s->e;
  __m128i msg[4];
  for (int i = 0; i < 4; i++)
    msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), byte_swap);

  __m128i prev = abcd;
  TAV_SHA1_X86_GROUP(0);
  TAV_SHA1_X86_GROUP(1);
  TAV_SHA1_X86_GROUP(2);
  TAV_SHA1_X86_GROUP(3);
  TAV_SHA1_X86_GROUP(4);
  TAV_SHA1_X86_GROUP(5);
  TAV_SHA1_X86_GROUP(6);
  TAV_SHA1_X86_GROUP(7);
  TAV_SHA1_X86_GROUP(8);
  TAV_SHA1_X86_GROUP(9);
  TAV_SHA1_X86_GROUP(10);
  TAV_SHA1_X86_GROUP(11);
  TAV_SHA1_X86_GROUP(12);
  TAV_SHA1_X86_GROUP(13);
  TAV_SHA1_X86_GROUP(14);
  TAV_SHA1_X86_GROUP(15);
  TAV_SHA1_X86_GROUP(16);
  TAV_SHA1_X86_GROUP(17);
  TAV_SHA1_X86_GROUP(18);
  TAV_SHA1_X86_GROUP(19);

  s->e = _mm_sha1nexte_epu32(prev, e);
  s->abcd = _mm_add_epi32(abcd, s->abcd);
}

#undef TAV_SHA1_X86_GROUP
