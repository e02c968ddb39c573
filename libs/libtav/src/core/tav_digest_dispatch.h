// The run-time choice of a digest's compression path, shared by SHA-1 and SHA-256: each
// digest lists its paths in a table (portable first, the fastest last, indexed by the
// digest's own path numbers) and keeps the routine in use in a dispatch record.
#pragma once

#include <stddef.h>

#include <atomic>

#include "tav_digest_blocks.h"

// One compression path: its name, whether this CPU runs it (null: not in this build) and
// its routine.
typedef struct {
  const char *name;
  bool (*runs_here)(void);
  tav_digest_blocks_fn blocks;
} tav_digest_path_t;

// A digest's choice. `blocks` starts at the digest's first-call stub, which settles the
// choice on the first call (digest_dispatch_first_call), so the CPU is probed once,
// whatever the order in which static objects are constructed. Threads racing through the
// stub store the same value, which makes relaxed ordering enough.
struct tav_digest_dispatch_t {
  const tav_digest_path_t *paths;
  int count;
  std::atomic<tav_digest_blocks_fn> blocks;
  std::atomic<int> current;  // the path in use; -1 until chosen
};

// Whether this CPU runs a path of each kind, for the digests' tables.
bool digest_runs_anywhere(void);
#if defined(TAV_SHA1_HAVE_X86) || defined(TAV_SHA256_HAVE_X86)
bool digest_runs_x86_sha(void);
#endif
#if defined(TAV_SHA1_HAVE_ARMV8)
bool digest_runs_armv8_sha1(void);
#endif
#if defined(TAV_SHA256_HAVE_ARMV8)
bool digest_runs_armv8_sha2(void);
#endif

// Writes the paths this machine can run into `out` (in table order) and returns how many
// there are; at most `max` are written.
size_t digest_dispatch_paths(const tav_digest_dispatch_t *d, int *out, size_t max);
// Makes `path` the one every later call uses: 0, or -1 when the machine cannot run it.
int digest_dispatch_select(tav_digest_dispatch_t *d, int path);
// The path in use (the fastest this machine runs unless one was forced).
int digest_dispatch_current(tav_digest_dispatch_t *d);
// The path's name, "unknown" for a number outside the table.
const char *digest_dispatch_name(const tav_digest_dispatch_t *d, int path);
// The body of a digest's first-call stub: settles the choice, then compresses with it.
void digest_dispatch_first_call(tav_digest_dispatch_t *d, uint32_t *state, const uint8_t *data, size_t blocks);

static inline tav_digest_blocks_fn digest_dispatch_routine(const tav_digest_dispatch_t *d) {
  return d->blocks.load(std::memory_order_relaxed);
}
