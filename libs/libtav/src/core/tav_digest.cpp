// The SHA-1 and SHA-256 of one input, fed together (see tav_digest.h).
#include "tav_digest.h"

#include <string.h>

#include "tav_digest_blocks.h"
#include "tav_digest_paths.h"
#include "tav_sha1_paths.h"
#include "tav_sha256_paths.h"

// Without a pair routine, a long update goes to the two digests in pieces of this size, each
// piece to both while it is still in the first-level cache, so the second digest reads no
// memory of its own.
#define TAV_DIGEST_PIECE_SIZE (16 * 1024)

void tav_digest_start(tav_digest_t *digest, bool with_sha256) {
  memset(digest, 0, sizeof(*digest));
  tav_sha1_start(&digest->sha1);
  digest->with_sha256 = with_sha256;
  if (with_sha256) tav_sha256_start(&digest->sha256);
}

// The routine that compresses blocks into both digests at once, when both take the
// SHA-instruction path of this CPU (as chosen at run time, or forced); null otherwise.
static tav_digest_pair_fn pair_routine(void) {
#if defined(TAV_SHA1_HAVE_X86) && defined(TAV_SHA256_HAVE_X86)
  if (tav_sha1_current_path() == TAV_SHA1_PATH_X86_SHA && tav_sha256_current_path() == TAV_SHA256_PATH_X86_SHA)
    return digest_pair_blocks_x86_sha;
#endif
#if defined(TAV_SHA1_HAVE_ARMV8) && defined(TAV_SHA256_HAVE_ARMV8)
  if (tav_sha1_current_path() == TAV_SHA1_PATH_ARMV8 && tav_sha256_current_path() == TAV_SHA256_PATH_ARMV8)
    return digest_pair_blocks_armv8;
#endif
  return nullptr;
}

// Both digests have been fed the same bytes from their start, so their partial blocks are
// the same: the bytes that complete it and those after the last whole block go to each
// digest's own buffer; the whole blocks between go through the pair routine once.
static void update_pair(tav_digest_t *digest, tav_digest_pair_fn pair, const uint8_t *data, size_t len) {
  const size_t left = digest->sha1.total[0] & 63;
  if (left != 0) {
    const size_t fill = len < 64 - left ? len : 64 - left;
    tav_sha1_update(&digest->sha1, data, fill);
    tav_sha256_update(&digest->sha256, data, fill);
    data += fill;
    len -= fill;
  }
  const size_t blocks = len / 64;
  if (blocks > 0) {
    pair(digest->sha1.state, digest->sha256.state, data, blocks);
    digest_blocks_count(digest->sha1.total, blocks * 64);
    digest_blocks_count(digest->sha256.total, blocks * 64);
    data += blocks * 64;
    len -= blocks * 64;
  }
  if (len > 0) {
    tav_sha1_update(&digest->sha1, data, len);
    tav_sha256_update(&digest->sha256, data, len);
  }
}

void tav_digest_update(tav_digest_t *digest, const uint8_t *data, size_t len) {
  if (!digest->with_sha256) {
    tav_sha1_update(&digest->sha1, data, len);
    return;
  }
  const tav_digest_pair_fn pair = pair_routine();
  if (pair != nullptr && digest->sha1.total[0] == digest->sha256.total[0] &&
      digest->sha1.total[1] == digest->sha256.total[1]) {
    update_pair(digest, pair, data, len);
    return;
  }
  while (len > 0) {
    const size_t n = len < TAV_DIGEST_PIECE_SIZE ? len : TAV_DIGEST_PIECE_SIZE;
    tav_sha1_update(&digest->sha1, data, n);
    tav_sha256_update(&digest->sha256, data, n);
    data += n;
    len -= n;
  }
}

void tav_digest_finish(tav_digest_t *digest, uint8_t sha1[TAV_SHA1_DIGEST_SIZE],
                       uint8_t sha256[TAV_SHA256_DIGEST_SIZE]) {
  tav_sha1_finish(&digest->sha1, sha1);
  if (digest->with_sha256) tav_sha256_finish(&digest->sha256, sha256);
}

void tav_digest_fold(tav_digest_t *sum, const uint8_t sha1[TAV_SHA1_DIGEST_SIZE],
                     const uint8_t sha256[TAV_SHA256_DIGEST_SIZE]) {
  tav_sha1_update(&sum->sha1, sha1, TAV_SHA1_DIGEST_SIZE);
  if (sum->with_sha256) tav_sha256_update(&sum->sha256, sha256, TAV_SHA256_DIGEST_SIZE);
}

uint64_t tav_digest_bytes(const tav_digest_t *digest) {
  return static_cast<uint64_t>(digest->sha1.total[1]) << 32 | digest->sha1.total[0];
}
