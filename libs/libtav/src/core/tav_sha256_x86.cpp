// SHA-256 compression with the x86 SHA extensions; built only for x86-64 and used only when
// the CPU reports them (see tav_sha256.cpp).
#include <immintrin.h>

#include "tav_sha256_paths.h"

// One group of four rounds. `g` is the group (0 to 15). The message words of group g sit in
// msg[g % 4]; from group 4 on they are derived in place from the four groups before. Each
// sha256rnds2 does two rounds: the first with the low two words of `wk`, the second with
// the high two, moved down.
#define SHA256_GROUP(g)                                                                  \
  do {                                                                                   \
    if ((g) >= 4)                                                                        \
      msg[(g) % 4] = _mm_sha256msg2_epu32(                                               \
          _mm_add_epi32(_mm_sha256msg1_epu32(msg[(g) % 4], msg[((g) + 1) % 4]),          \
                        _mm_alignr_epi8(msg[((g) + 3) % 4], msg[((g) + 2) % 4], 4)),     \
          msg[((g) + 3) % 4]);                                                           \
    __m128i wk = _mm_add_epi32(                                                          \
        msg[(g) % 4], _mm_loadu_si128(reinterpret_cast<const __m128i *>(_sha256_k + 4 * (g)))); \
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);                                        \
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));               \
  } while (0)

void _sha256_blocks_x86_sha(uint32_t state[8], const uint8_t *data, size_t blocks) {
  // Reverses the bytes of each 32-bit word: the big-endian message words.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

  // The instructions keep the state as the words A, B, E, F and C, D, G, H.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; blocks > 0; blocks--, data += 64) {
    const __m128i abef_saved = abef;
    const __m128i cdgh_saved = cdgh;
    __m128i msg[4];
    for (int i = 0; i < 4; i++)
      msg[i] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), byte_swap);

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

    abef = _mm_add_epi32(abef, abef_saved);
    cdgh = _mm_add_epi32(cdgh, cdgh_saved);
  }

  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}
