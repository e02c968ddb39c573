// The DIGESTS setting: its syntax, its default and its text (see tav_digests.h).
#include "tav_digests.h"

#include <string.h>

#include "common.h"

namespace {

struct digest_name_t {
  const char *name;
  int32_t bit;
};

const digest_name_t kDigestNames[] = {{"sha1", TAV_DIGESTS_SHA1}, {"sha256", TAV_DIGESTS_SHA256}};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The digest named by the `len` characters at `name`, or 0.
int32_t digest_bit(const char *name, size_t len) {
  for (const digest_name_t &d : kDigestNames)
    if (strlen(d.name) == len && memcmp(d.name, name, len) == 0) return d.bit;
  return 0;
}

}  // namespace

int tav_digests_from_text(const char *text, int32_t *digests) {
  if (!text) return -1;
  const char *p = text;
  while (is_blank(*p)) p++;
  if (*p == '\0') {
    *digests = TAV_DIGESTS_DEFAULT;
    return 0;
  }
  int32_t set = 0;
  for (;;) {
    while (is_blank(*p)) p++;
    const char *name = p;
    while (*p != '\0' && *p != ',' && !is_blank(*p)) p++;
    const int32_t bit = digest_bit(name, static_cast<size_t>(p - name));
    if (bit == 0 || (set & bit) != 0) return -1;
    set |= bit;
    while (is_blank(*p)) p++;
    if (*p == '\0') break;
    if (*p != ',') return -1;
    p++;
  }
  if ((set & TAV_DIGESTS_SHA1) == 0) return -1;
  *digests = set;
  return 0;
}

const char *tav_digests_text(int32_t digests) { return tav_digests_sha256(digests) ? "sha1,sha256" : "sha1"; }
