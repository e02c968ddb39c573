// The SHA-1 and SHA-256 of one input, fed together (see tav_digest.h).
#include "tav_digest.h"

#include <string.h>

// A long update goes to the two digests in pieces of this size, each piece to both while it
// is still in the first-level cache, so the second digest reads no memory of its own.
#define TAV_DIGEST_PIECE_SIZE (16 * 1024)

void tav_digest_start(tav_digest_t *digest, bool with_sha256) {
  memset(digest, 0, sizeof(*digest));
  tav_sha1_start(&digest->sha1);
  digest->with_sha256 = with_sha256;
  if (with_sha256) tav_sha256_start(&digest->sha256);
}

void tav_digest_update(tav_digest_t *digest, const uint8_t *data, size_t len) {
  if (!digest->with_sha256) {
    tav_sha1_update(&digest->sha1, data, len);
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
