// SHA-1 compression with the x86 SHA extensions; built only for x86-64 and used only when
// the CPU reports them (see tav_sha1.cpp).
#include <immintrin.h>

#include "tav_sha1_paths.h"

// One group of four rounds. `g` is the group (0 to 19), which also gives the round function
// (g / 5). The message words of group g sit in msg[g % 4]; from group 4 on they are derived
// in place from the four groups before. `e_next` folds the E value (the rotated A of four
// rounds ago) into the message words, except in the first group, whose E is a plain add.
#define SHA1_GROUP(g)                                                                        \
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

void _sha1_blocks_x86_sha(uint32_t state[5], const uint8_t *data, size_t blocks) {
  // Reverses all 16 bytes: the big-endian words land with word 0 in the top lane.
  const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);

  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1B);
  __m128i e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

  for (; blocks > 0; blocks--, data += 64) {
    const __m128i abcd_saved = abcd;
    const __m128i e_saved = e;
    __m128i msg[4];
    for (int i = 0; i < 4; i++)
      msg[i] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), byte_swap);

    __m128i prev = abcd;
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

    e = _mm_sha1nexte_epu32(prev, e_saved);
    abcd = _mm_add_epi32(abcd, abcd_saved);
  }

  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
}
