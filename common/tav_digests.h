// Which digests attest and measure jobs keep: the [attestation] DIGESTS setting. SHA-1 is
// always kept (every report carries it); SHA-256 of the same bytes is kept beside it when
// the setting names it.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define TAV_DIGESTS_SHA1 1
#define TAV_DIGESTS_SHA256 2
#define TAV_DIGESTS_DEFAULT TAV_DIGESTS_SHA1

// Reads a DIGESTS value: names separated by commas, each "sha1" or "sha256" at most once,
// blanks around a name ignored, "sha1" among them. An empty value is the default. 0 with
// the set in *digests, or -1 (*digests untouched) for anything else.
[[nodiscard]] int tav_digests_from_text(const char *text, int32_t *digests);

// The set as the setting writes it: "sha1" or "sha1,sha256".
const char *tav_digests_text(int32_t digests);

// Whether SHA-256 is kept with the set `digests` (-1, none given, keeps SHA-1 only).
static inline bool tav_digests_sha256(int32_t digests) {
  return digests > 0 && (digests & TAV_DIGESTS_SHA256) != 0;
}
