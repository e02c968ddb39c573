// Streaming SHA-256 of the core: the portable compression, the run-time choice of the
// compression path, and the streaming calls over the shared block buffering.
#include "tav_sha256.h"

#include <string.h>

#include "tav_digest_blocks.h"
#include "tav_digest_dispatch.h"
#include "tav_sha256_paths.h"

// Computes SHA-256 over byte streams, compressing 64-byte blocks through whichever routine the
// shared g_sha256 slot holds. A context goes through start, any number of updates, then finish;
// update and finish fetch the routine and hand it to the shared buffering helpers with the
// context's own counters, buffer and chaining words. The slot begins as a stub that enters the
// dispatcher on first use, so the path choice belongs to the process while the hash state belongs
// to the caller. The vector headers load these constants four at a time by group, so their order
// matters.
const uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// ---- Portable compression -------------------------------------------------------------

static inline uint32_t ror32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Takes the bit of f where e is 1 and of g where e is 0: with e = 1, g ^ (f ^ g) leaves f.
#define SHA256_CH(e, f, g) ((g) ^ ((e) & ((f) ^ (g))))
#define SHA256_MAJ(a, b, c) (((a) & (b)) | ((c) & ((a) | (b))))
#define SHA256_S0(a) (ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22))
#define SHA256_S1(e) (ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25))
// Unlike S0 and S1, which differ only in letter case, s0 and s1 act on message words and end in a
// plain shift, not a rotation.
#define SHA256_s0(w) (ror32(w, 7) ^ ror32(w, 18) ^ ((w) >> 3))
#define SHA256_s1(w) (ror32(w, 17) ^ ror32(w, 19) ^ ((w) >> 10))

// The schedule is kept in a 16-word ring: word t replaces word t - 16.
#define SHA256_W0(t) (w[t])
// Updates the ring as a side effect, so it must be evaluated exactly once per round, with t
// ascending. For t = 16 it adds s1(w[14]) + w[9] + s0(w[1]) to w[0], which still holds word 0.
#define SHA256_W(t)                                                                   \
  (w[(t) & 15] += SHA256_s1(w[((t) + 14) & 15]) + w[((t) + 9) & 15] +                 \
                  SHA256_s0(w[((t) + 1) & 15]))

// One round; the callers rotate the variable names instead of moving the values.
#define SHA256_R(a, b, c, d, e, f, g, h, t, W)                                          \
  do {                                                                                \
    uint32_t t1 = h + SHA256_S1(e) + SHA256_CH(e, f, g) + sha256_k[t] + W(t);        \
    d += t1;                                                                          \
    h = t1 + SHA256_S0(a) + SHA256_MAJ(a, b, c);                                      \
  } while (0)

// Eight rounds bring the rotated names back to where they began, so calls can follow each other
// with no shuffling.
#define SHA256_R8(t, W)                              \
  SHA256_R(a, b, c, d, e, f, g, h, (t), W);          \
  SHA256_R(h, a, b, c, d, e, f, g, (t) + 1, W);      \
  SHA256_R(g, h, a, b, c, d, e, f, (t) + 2, W);      \
  SHA256_R(f, g, h, a, b, c, d, e, (t) + 3, W);      \
  SHA256_R(e, f, g, h, a, b, c, d, (t) + 4, W);      \
  SHA256_R(d, e, f, g, h, a, b, c, (t) + 5, W);      \
  SHA256_R(c, d, e, f, g, h, a, b, (t) + 6, W);      \
  SHA256_R(b, c, d, e, f, g, h, a, (t) + 7, W)

// Zero blocks leave the state unchanged.
void sha256_blocks_portable(uint32_t state[8], const uint8_t *data, size_t blocks) {
  for (; blocks > 0; blocks--, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) w[i] = digest_load_be32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];

    // The first 16 rounds only read the ring, leaving words 0 to 15 intact for the schedule from
    // round 16 on.
    SHA256_R8(0, SHA256_W0);
    SHA256_R8(8, SHA256_W0);
    SHA256_R8(16, SHA256_W);
    SHA256_R8(24, SHA256_W);
    SHA256_R8(32, SHA256_W);
    SHA256_R8(40, SHA256_W);
    SHA256_R8(48, SHA256_W);
    SHA256_R8(56, SHA256_W);

    // Adds the block's result to the chaining words modulo 2^32; these sums are the input of the
    // next block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

// ---- Choice of the path ---------------------------------------------------------------

static void sha256_blocks_first_call(uint32_t *state, const uint8_t *data, size_t blocks);

// Indexed by tav_sha256_path_t.
static const tav_digest_path_t k_sha256_paths[TAV_SHA256_PATH_COUNT] = {
    {"portable", digest_runs_anywhere, sha256_blocks_portable},
#if defined(TAV_SHA256_HAVE_X86)
    {"x86-sha", digest_runs_x86_sha, sha256_blocks_x86_sha},
#else
    {"x86-sha", nullptr, nullptr},
#endif
#if defined(TAV_SHA256_HAVE_ARMV8)
    {"armv8-sha2", digest_runs_armv8_sha2, sha256_blocks_armv8},
#else
    {"armv8-sha2", nullptr, nullptr},
#endif
};

// The initial -1 matches no table index.
static tav_digest_dispatch_t g_sha256 = {k_sha256_paths, TAV_SHA256_PATH_COUNT, {sha256_blocks_first_call}, {-1}};

// A block routine has no dispatcher parameter, so this stub supplies g_sha256.
static void sha256_blocks_first_call(uint32_t *state, const uint8_t *data, size_t blocks) {
  digest_dispatch_first_call(&g_sha256, state, data, blocks);
}

size_t tav_sha256_paths(tav_sha256_path_t *out, size_t max) {
  int paths[TAV_SHA256_PATH_COUNT];
  // Capping the limit keeps the writes within paths: a max of 10 is passed as 3.
  const size_t n = digest_dispatch_paths(&g_sha256, paths, max < TAV_SHA256_PATH_COUNT ? max : TAV_SHA256_PATH_COUNT);
  for (size_t i = 0; i < n; i++) out[i] = static_cast<tav_sha256_path_t>(paths[i]);
  return n;
}

// Affects contexts already in progress too; they can switch between blocks because the routines
// share one layout of state.
int tav_sha256_select_path(tav_sha256_path_t path) { return digest_dispatch_select(&g_sha256, path); }

tav_sha256_path_t tav_sha256_current_path(void) {
  return static_cast<tav_sha256_path_t>(digest_dispatch_current(&g_sha256));
}

const char *tav_sha256_path_name(tav_sha256_path_t path) { return digest_dispatch_name(&g_sha256, path); }

// ---- Streaming ------------------------------------------------------------------------

void tav_sha256_start(tav_sha256_context_t *ctx) {
  static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // Clearing must come first, or it would wipe the initial chaining words.
  memset(ctx, 0, sizeof(*ctx));
  memcpy(ctx->state, initial, sizeof(initial));
}

// Bypasses total and buffer, so this block is not counted in the length that finish works from.
void sha256_process(tav_sha256_context_t *ctx, const uint8_t block[64]) {
  digest_dispatch_routine(&g_sha256)(ctx->state, block, 1);
}

void tav_sha256_update(tav_sha256_context_t *ctx, const uint8_t *data, size_t len) {
  digest_blocks_update(ctx->total, ctx->buffer, ctx->state,
                        digest_dispatch_routine(&g_sha256), data, len);
}

void tav_sha256_finish(tav_sha256_context_t *ctx, uint8_t digest[TAV_SHA256_DIGEST_SIZE]) {
  // Padding has to run before the state is read, since it still feeds the chaining words.
  digest_blocks_pad(ctx->total, ctx->buffer, ctx->state,
                     digest_dispatch_routine(&g_sha256));
  // Stores each word high byte first: 0xba7816bf becomes ba 78 16 bf.
  for (int i = 0; i < 8; i++) digest_store_be32(digest + 4 * i, ctx->state[i]);
}
