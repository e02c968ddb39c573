// The digests the core keeps of one input (an item's bytes, a job's item digests, a MAC's
// bytes): always the SHA-1 that every report carries and, where the deployment turns it
// on, a SHA-256 of the same bytes. Services feed both through one call, so one read of a
// file serves both digests.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tav_sha1.h"
#include "tav_sha256.h"

typedef struct {
  tav_sha1_context_t sha1;
  tav_sha256_context_t sha256;
  bool with_sha256;  // SHA-256 is kept beside SHA-1
} tav_digest_t;

// Starts both digests afresh; SHA-256 is kept only when `with_sha256` is true.
void tav_digest_start(tav_digest_t *digest, bool with_sha256);

// Feeds the bytes to SHA-1 and, when it is kept, to SHA-256. A length of 0 does nothing.
void tav_digest_update(tav_digest_t *digest, const uint8_t *data, size_t len);

// Completes the digests: the SHA-1 into `sha1` and, when SHA-256 is kept, the SHA-256 into
// `sha256` (left untouched otherwise, and then it may be null). The record must be started
// again before reuse.
void tav_digest_finish(tav_digest_t *digest, uint8_t sha1[TAV_SHA1_DIGEST_SIZE],
                       uint8_t sha256[TAV_SHA256_DIGEST_SIZE]);

// Feeds one item's digests into a sum over item digests: its SHA-1 into the SHA-1 and, when
// SHA-256 is kept, its SHA-256 into the SHA-256, so each sum covers digests of its own kind.
void tav_digest_fold(tav_digest_t *sum, const uint8_t sha1[TAV_SHA1_DIGEST_SIZE],
                     const uint8_t sha256[TAV_SHA256_DIGEST_SIZE]);

// The number of bytes fed since the start.
uint64_t tav_digest_bytes(const tav_digest_t *digest);
