// The routines that compress the same blocks into SHA-1 and SHA-256 at once, where both
// digests take the SHA-instruction path of one CPU family (see tav_digest.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef void (*tav_digest_pair_fn)(uint32_t sha1[5], uint32_t sha256[8], const uint8_t *data, size_t blocks);

#if defined(TAV_SHA1_HAVE_X86) && defined(TAV_SHA256_HAVE_X86)
void digest_pair_blocks_x86_sha(uint32_t sha1[5], uint32_t sha256[8], const uint8_t *data, size_t blocks);
#endif
#if defined(TAV_SHA1_HAVE_ARMV8) && defined(TAV_SHA256_HAVE_ARMV8)
void digest_pair_blocks_armv8(uint32_t sha1[5], uint32_t sha256[8], const uint8_t *data, size_t blocks);
#endif
