// Streaming SHA-1 of every digest the daemon reports: buffering of partial blocks, the
// padding, the portable compression, and the run-time choice of the compression path.
#include "tav_sha1.h"

#include <string.h>

#include <atomic>

#include "tav_digest_blocks.h"
#include "tav_sha1_paths.h"

#if defined(TAV_SHA1_HAVE_X86)
#include <cpuid.h>
#endif
#if defined(TAV_SHA1_HAVE_ARMV8)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

// ---- Portable compression -------------------------------------------------------------

static inline uint32_t rol32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

// The schedule is kept in a 16-word ring: word t replaces word t - 16.
#define SHA1_W(t) \
  (w[(t) & 15] = rol32(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))

// One round; the callers rotate the variable names instead of moving the values.
#define SHA1_R(a, b, c, d, e, f, k, x) \
  do {                                 \
    e += rol32(a, 5) + f(b, c, d) + (k) + (x); \
    b = rol32(b, 30);                  \
  } while (0)

#define SHA1_R5(f, k, t0, W)                    \
  SHA1_R(a, b, c, d, e, f, k, W(t0));           \
  SHA1_R(e, a, b, c, d, f, k, W((t0) + 1));     \
  SHA1_R(d, e, a, b, c, f, k, W((t0) + 2));     \
  SHA1_R(c, d, e, a, b, f, k, W((t0) + 3));     \
  SHA1_R(b, c, d, e, a, f, k, W((t0) + 4))

#define SHA1_W0(t) (w[t])

void _sha1_blocks_portable(uint32_t state[5], const uint8_t *data, size_t blocks) {
  static const uint32_t K1 = 0x5A827999, K2 = 0x6ED9EBA1, K3 = 0x8F1BBCDC, K4 = 0xCA62C1D6;
  for (; blocks > 0; blocks--, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) w[i] = _digest_load_be32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    SHA1_R5(SHA1_F1, K1, 0, SHA1_W0);
    SHA1_R5(SHA1_F1, K1, 5, SHA1_W0);
    SHA1_R5(SHA1_F1, K1, 10, SHA1_W0);
    SHA1_R(a, b, c, d, e, SHA1_F1, K1, w[15]);
    SHA1_R(e, a, b, c, d, SHA1_F1, K1, SHA1_W(16));
    SHA1_R(d, e, a, b, c, SHA1_F1, K1, SHA1_W(17));
    SHA1_R(c, d, e, a, b, SHA1_F1, K1, SHA1_W(18));
    SHA1_R(b, c, d, e, a, SHA1_F1, K1, SHA1_W(19));

    SHA1_R5(SHA1_F2, K2, 20, SHA1_W);
    SHA1_R5(SHA1_F2, K2, 25, SHA1_W);
    SHA1_R5(SHA1_F2, K2, 30, SHA1_W);
    SHA1_R5(SHA1_F2, K2, 35, SHA1_W);

    SHA1_R5(SHA1_F3, K3, 40, SHA1_W);
    SHA1_R5(SHA1_F3, K3, 45, SHA1_W);
    SHA1_R5(SHA1_F3, K3, 50, SHA1_W);
    SHA1_R5(SHA1_F3, K3, 55, SHA1_W);

    SHA1_R5(SHA1_F2, K4, 60, SHA1_W);
    SHA1_R5(SHA1_F2, K4, 65, SHA1_W);
    SHA1_R5(SHA1_F2, K4, 70, SHA1_W);
    SHA1_R5(SHA1_F2, K4, 75, SHA1_W);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

// ---- Choice of the path ---------------------------------------------------------------

static bool cpu_has_path(tav_sha1_path_t path) {
  switch (path) {
    case TAV_SHA1_PATH_PORTABLE:
      return true;
#if defined(TAV_SHA1_HAVE_X86)
    case TAV_SHA1_PATH_X86_SHA: {
      // The SHA routine also uses SSSE3 byte shuffles and an SSE4.1 extract.
      unsigned a, b, c, d;
      if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
      if (!(c & bit_SSSE3) || !(c & bit_SSE4_1)) return false;
      if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
      return (b & bit_SHA) != 0;
    }
#endif
#if defined(TAV_SHA1_HAVE_ARMV8)
    case TAV_SHA1_PATH_ARMV8:
      return (getauxval(AT_HWCAP) & HWCAP_SHA1) != 0;
#endif
    default:
      return false;
  }
}

static tav_sha1_blocks_fn path_routine(tav_sha1_path_t path) {
  switch (path) {
#if defined(TAV_SHA1_HAVE_X86)
    case TAV_SHA1_PATH_X86_SHA:
      return _sha1_blocks_x86_sha;
#endif
#if defined(TAV_SHA1_HAVE_ARMV8)
    case TAV_SHA1_PATH_ARMV8:
      return _sha1_blocks_armv8;
#endif
    default:
      return _sha1_blocks_portable;
  }
}

static void sha1_blocks_first_call(uint32_t state[5], const uint8_t *data, size_t blocks);

// The routine in use. It starts at a stub that settles the choice on the first call, so the
// CPU is probed once, whatever the order in which static objects are constructed. Threads
// racing through the stub store the same value, which makes relaxed ordering enough.
static std::atomic<tav_sha1_blocks_fn> g_sha1_blocks{sha1_blocks_first_call};
static std::atomic<int> g_sha1_path{-1};

static tav_sha1_path_t best_path(void) {
  tav_sha1_path_t paths[TAV_SHA1_PATH_COUNT];
  size_t n = tav_sha1_paths(paths, TAV_SHA1_PATH_COUNT);
  return paths[n - 1];
}

static void use_path(tav_sha1_path_t path) {
  g_sha1_path.store(path, std::memory_order_relaxed);
  g_sha1_blocks.store(path_routine(path), std::memory_order_relaxed);
}

static void sha1_blocks_first_call(uint32_t state[5], const uint8_t *data, size_t blocks) {
  use_path(best_path());
  g_sha1_blocks.load(std::memory_order_relaxed)(state, data, blocks);
}

size_t tav_sha1_paths(tav_sha1_path_t *out, size_t max) {
  static const tav_sha1_path_t order[] = {TAV_SHA1_PATH_PORTABLE, TAV_SHA1_PATH_X86_SHA,
                                          TAV_SHA1_PATH_ARMV8};
  size_t n = 0;
  for (tav_sha1_path_t path : order) {
    if (!cpu_has_path(path)) continue;
    if (n < max) out[n] = path;
    n++;
  }
  return n < max ? n : max;
}

int tav_sha1_select_path(tav_sha1_path_t path) {
  if (!cpu_has_path(path)) return -1;
  use_path(path);
  return 0;
}

tav_sha1_path_t tav_sha1_current_path(void) {
  int path = g_sha1_path.load(std::memory_order_relaxed);
  if (path < 0) {
    path = best_path();
    use_path(static_cast<tav_sha1_path_t>(path));
  }
  return static_cast<tav_sha1_path_t>(path);
}

const char *tav_sha1_path_name(tav_sha1_path_t path) {
  switch (path) {
    case TAV_SHA1_PATH_PORTABLE:
      return "portable";
    case TAV_SHA1_PATH_X86_SHA:
      return "x86-sha";
    case TAV_SHA1_PATH_ARMV8:
      return "armv8-sha1";
  }
  return "unknown";
}

// ---- Streaming ------------------------------------------------------------------------

void tav_sha1_start(tav_sha1_context_t *ctx) {
  memset(ctx, 0, sizeof(*ctx));
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xC3D2E1F0;
}

void _sha1_process(tav_sha1_context_t *ctx, const uint8_t block[64]) {
  g_sha1_blocks.load(std::memory_order_relaxed)(ctx->state, block, 1);
}

void tav_sha1_update(tav_sha1_context_t *ctx, const uint8_t *data, size_t len) {
  _digest_blocks_update(ctx->total, ctx->buffer, ctx->state,
                        g_sha1_blocks.load(std::memory_order_relaxed), data, len);
}

void tav_sha1_finish(tav_sha1_context_t *ctx, uint8_t digest[TAV_SHA1_DIGEST_SIZE]) {
  _digest_blocks_pad(ctx->total, ctx->buffer, ctx->state,
                     g_sha1_blocks.load(std::memory_order_relaxed));
  for (int i = 0; i < 5; i++) _digest_store_be32(digest + 4 * i, ctx->state[i]);
}
