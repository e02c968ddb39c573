// One SHA-256 block with the x86 SHA extensions, as an inline step over the chaining words
// held in registers, for the routines that hash with them (the SHA-256 path, and the pair
// of SHA-1 and SHA-256 over the same blocks). Include it only in files built with -msha and
// -msse4.1, which are used only when the CPU reports them.
#pragma once

#include <immintrin.h>
#include <stdint.h>

#include "tav_sha256_paths.h"

// The instructions keep the state as the words A, B, E, F and C, D, G, H.
typedef struct {
  __m128i abef;
  __m128i cdgh;
} tav_sha256_x86_t;

// One group of four rounds. `g` is the group (0 to 15). The message words of group g sit in
// msg[g % 4]; from group 4 on they are derived in place from the four groups before. Each
// sha256rnds2 does two rounds: the first with the low two words of `wk`, the second with
// the high two, moved down.
#define TAV_SHA256_X86_GROUP(g)                                                             \
  do {                                                                                      \
    if ((g) >= 4)                                                                           \
      msg[(g) % 4] = _mm_sha256msg2_epu32(                                                  \
          _mm_add_epi32(_mm_sha256msg1_epu32(msg[(g) % 4], msg[((g) + 1) % 4]),             \
                        _mm_alignr_epi8(msg[((g) + 3) % 4], msg[((g) + 2) % 4], 4)),        \
          msg[((g) + 3) % 4]);                                                              \
    __m128i wk = _mm_add_epi32(                                                             \
        msg[(g) % 4], _mm_loadu_si128(reinterpret_cast<const __m128i *>(sha256_k + 4 * (g)))); \
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);                                           \
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));                  \
  } while (0)

static inline void tav_sha256_x86_load(tav_sha256_x86_t *s, const uint32_t state[8]) {
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
  const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  s->abef = _mm_alignr_epi8(cdab, efgh, 8);
  s->cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
}

static inline void tav_sha256_x86_store(const tav_sha256_x86_t *s, uint32_t state[8]) {
  const __m128i feba = _mm_shuffle_epi32(s->abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(s->cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

static inline void tav_sha256_x86_block(tav_sha256_x86_t *s, const uint8_t *data) {
  // Reverses the bytes of each 32-bit word: the big-endian message words.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i abef = s->abef;
  __m128i cdgh = s->cdgh;
  __m128i msg[4];
  for (int i = 0; i < 4; i++)
    msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), byte_swap);

  TAV_SHA256_X86_GROUP(0);
  TAV_SHA256_X86_GROUP(1);
  TAV_SHA256_X86_GROUP(2);
  TAV_SHA256_X86_GROUP(3);
  TAV_SHA256_X86_GROUP(4);
  TAV_SHA256_X86_GROUP(5);
  TAV_SHA256_X86_GROUP(6);
  TAV_SHA256_X86_GROUP(7);
  TAV_SHA256_X86_GROUP(8);
  TAV_SHA256_X86_GROUP(9);
  TAV_SHA256_X86_GROUP(10);
  TAV_SHA256_X86_GROUP(11);
  TAV_SHA256_X86_GROUP(12);
  TAV_SHA256_X86_GROUP(13);
  TAV_SHA256_X86_GROUP(14);
  TAV_SHA256_X86_GROUP(15);

  s->abef = _mm_add_epi32(abef, s->abef);
  s->cdgh = _mm_add_epi32(cdgh, s->cdgh);
}

#undef TAV_SHA256_X86_GROUP
