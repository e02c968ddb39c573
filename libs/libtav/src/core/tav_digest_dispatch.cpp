// The run-time choice of a digest's compression path, and the CPU checks of the paths.
#include "tav_digest_dispatch.h"

#if defined(TAV_SHA1_HAVE_X86) || defined(TAV_SHA256_HAVE_X86)
#include <cpuid.h>
#endif
#if defined(TAV_SHA1_HAVE_ARMV8) || defined(TAV_SHA256_HAVE_ARMV8)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

// Picks one compression routine from a digest's path table and keeps it in the record's atomics.
// The choice is settled by a compression through the stub or by asking for the current path, and a
// forced selection replaces it.
bool digest_runs_anywhere(void) { return true; }

#if defined(TAV_SHA1_HAVE_X86) || defined(TAV_SHA256_HAVE_X86)
bool digest_runs_x86_sha(void) {
  // The SHA routines also use SSSE3 byte shuffles and alignments and SSE4.1 extracts and
  // blends.
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  if (!(c & bit_SSSE3) || !(c & bit_SSE4_1)) return false;
  // This fails where the CPU's highest leaf is below 7, which counts as having no SHA
  // instructions.
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & bit_SHA) != 0;
}
#endif

#if defined(TAV_SHA1_HAVE_ARMV8)
bool digest_runs_armv8_sha1(void) { return (getauxval(AT_HWCAP) & HWCAP_SHA1) != 0; }
#endif
#if defined(TAV_SHA256_HAVE_ARMV8)
bool digest_runs_armv8_sha2(void) { return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0; }
#endif

namespace {

bool runs_here(const tav_digest_dispatch_t *d, int path) {
  if (path < 0 || path >= d->count) return false;
  const tav_digest_path_t &p = d->paths[path];
  // A path outside this build has a null probe, so the pointers are tested before the call.
  return p.runs_here && p.blocks && p.runs_here();
}

int best_path(const tav_digest_dispatch_t *d) {
  int best = 0;  // the portable routine runs everywhere
  // Later entries win because the table ends with the fastest: if 0, 1 and 3 run here, 3 is
  // chosen.
  for (int path = 1; path < d->count; path++)
    if (runs_here(d, path)) best = path;
  return best;
}

void use_path(tav_digest_dispatch_t *d, int path) {
  d->current.store(path, std::memory_order_relaxed);
  d->blocks.store(d->paths[path].blocks, std::memory_order_relaxed);
}

}  // namespace

size_t digest_dispatch_paths(const tav_digest_dispatch_t *d, int *out, size_t max) {
  size_t n = 0;
  for (int path = 0; path < d->count; path++) {
    if (!runs_here(d, path)) continue;
    // Counting goes on past max, but the result is capped: 3 runnable paths with a max of 2 write
    // 2 and return 2.
    if (n < max) out[n] = path;
    n++;
  }
  return n < max ? n : max;
}

int digest_dispatch_select(tav_digest_dispatch_t *d, int path) {
  if (!runs_here(d, path)) return -1;
  use_path(d, path);
  return 0;
}

int digest_dispatch_current(tav_digest_dispatch_t *d) {
  int path = d->current.load(std::memory_order_relaxed);
  // A path forced earlier is kept, as only a negative value leads to a choice.
  if (path < 0) {
    path = best_path(d);
    use_path(d, path);
  }
  return path;
}

const char *digest_dispatch_name(const tav_digest_dispatch_t *d, int path) {
  return path >= 0 && path < d->count ? d->paths[path].name : "unknown";
}

void digest_dispatch_first_call(tav_digest_dispatch_t *d, uint32_t *state, const uint8_t *data, size_t blocks) {
  // The stub must be replaced before the routine is loaded below, or the call would enter the stub
  // again.
  use_path(d, best_path(d));
  digest_dispatch_routine(d)(state, data, blocks);
}
