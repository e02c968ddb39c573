// Streaming SHA-1 of every digest the daemon reports: buffering of partial blocks, the
// padding, the portable compression, and the run-time choice of the compression path.
#include "tav_sha1.h"

#include <string.h>

#include "tav_digest_blocks.h"
#include "tav_digest_dispatch.h"
#include "tav_sha1_paths.h"

// ---- Portable compression -------------------------------------------------------------

static inline uint32_t rol32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Picks c where a bit of b is 1 and d where it is 0: with b = 1, d ^ (c ^ d) gives c; with b = 0,
// d ^ 0 gives d.
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// Bitwise majority: b = 1, c = 0, d = 1 gives 0 | (1 & 1) = 1.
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

// Each round leaves its new value in the variable passed as e, which the next round takes as its
// a. After five rounds the names are back in their first order, so these groups can follow one
// another. W may write to the ring, so it must be expanded once per round and in rising order.
#define SHA1_R5(f, k, t0, W)                    \
  SHA1_R(a, b, c, d, e, f, k, W(t0));           \
  SHA1_R(e, a, b, c, d, f, k, W((t0) + 1));     \
  SHA1_R(d, e, a, b, c, f, k, W((t0) + 2));     \
  SHA1_R(c, d, e, a, b, f, k, W((t0) + 3));     \
  SHA1_R(b, c, d, e, a, f, k, W((t0) + 4))

// Rounds 0 to 14 use the loaded words as they are; SHA1_W would overwrite them.
#define SHA1_W0(t) (w[t])

void sha1_blocks_portable(uint32_t state[5], const uint8_t *data, size_t blocks) {
  static const uint32_t K1 = 0x5A827999, K2 = 0x6ED9EBA1, K3 = 0x8F1BBCDC, K4 = 0xCA62C1D6;
  for (; blocks > 0; blocks--, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) w[i] = digest_load_be32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    SHA1_R5(SHA1_F1, K1, 0, SHA1_W0);
    SHA1_R5(SHA1_F1, K1, 5, SHA1_W0);
    SHA1_R5(SHA1_F1, K1, 10, SHA1_W0);
    // Round 15 reads the last loaded word, while 16 to 19 keep the same function and constant but
    // need the schedule, so this group is written out. SHA1_W(16) mixes w[13], w[8], w[2] and w[0]
    // and stores the result in w[0].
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

    // Adds the block's result to the words it began with; the sums are the input of the next
    // block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

// ---- Choice of the path ---------------------------------------------------------------

static void sha1_blocks_first_call(uint32_t *state, const uint8_t *data, size_t blocks);

// Indexed by tav_sha1_path_t.
static const tav_digest_path_t k_sha1_paths[TAV_SHA1_PATH_COUNT] = {
    {"portable", digest_runs_anywhere, sha1_blocks_portable},
#if defined(TAV_SHA1_HAVE_X86)
    {"x86-sha", digest_runs_x86_sha, sha1_blocks_x86_sha},
#else
    {"x86-sha", nullptr, nullptr},
#endif
#if defined(TAV_SHA1_HAVE_ARMV8)
    {"armv8-sha1", digest_runs_armv8_sha1, sha1_blocks_armv8},
#else
    {"armv8-sha1", nullptr, nullptr},
#endif
};

// The routine starts as sha1_blocks_first_call, so hashing needs no set-up call before it. The -1
// is no valid index into k_sha1_paths.
static tav_digest_dispatch_t g_sha1 = {k_sha1_paths, TAV_SHA1_PATH_COUNT, {sha1_blocks_first_call}, {-1}};

// A block routine has no parameter for the dispatch record, so this wrapper supplies it and passes
// the first call's blocks along.
static void sha1_blocks_first_call(uint32_t *state, const uint8_t *data, size_t blocks) {
  digest_dispatch_first_call(&g_sha1, state, data, blocks);
}

// The limit is capped at the size of the local array, so a larger max cannot overrun it. The
// caller's array needs room for the smaller of max and TAV_SHA1_PATH_COUNT.
size_t tav_sha1_paths(tav_sha1_path_t *out, size_t max) {
  int paths[TAV_SHA1_PATH_COUNT];
  const size_t n = digest_dispatch_paths(&g_sha1, paths, max < TAV_SHA1_PATH_COUNT ? max : TAV_SHA1_PATH_COUNT);
  for (size_t i = 0; i < n; i++) out[i] = static_cast<tav_sha1_path_t>(paths[i]);
  return n;
}

int tav_sha1_select_path(tav_sha1_path_t path) { return digest_dispatch_select(&g_sha1, path); }

tav_sha1_path_t tav_sha1_current_path(void) {
  return static_cast<tav_sha1_path_t>(digest_dispatch_current(&g_sha1));
}

const char *tav_sha1_path_name(tav_sha1_path_t path) { return digest_dispatch_name(&g_sha1, path); }

// ---- Streaming ------------------------------------------------------------------------

void tav_sha1_start(tav_sha1_context_t *ctx) {
  // Zeroes the byte count and the buffer too, so a used context can be started again.
  memset(ctx, 0, sizeof(*ctx));
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xC3D2E1F0;
}

// Compresses one block straight into the state, bypassing total and buffer; the length used for
// padding does not include it.
void sha1_process(tav_sha1_context_t *ctx, const uint8_t block[64]) {
  digest_dispatch_routine(&g_sha1)(ctx->state, block, 1);
}

// The routine is fetched at each call, so a stream is not bound to one path: they all work on the
// same five chaining words.
void tav_sha1_update(tav_sha1_context_t *ctx, const uint8_t *data, size_t len) {
  digest_blocks_update(ctx->total, ctx->buffer, ctx->state,
                        digest_dispatch_routine(&g_sha1), data, len);
}

// Padding is compressed into the context's own state, so the context must be started again before
// it takes another message.
void tav_sha1_finish(tav_sha1_context_t *ctx, uint8_t digest[TAV_SHA1_DIGEST_SIZE]) {
  digest_blocks_pad(ctx->total, ctx->buffer, ctx->state,
                     digest_dispatch_routine(&g_sha1));
  // Stores each word high byte first, whatever the machine's byte order: word 1 fills bytes 4 to
  // 7, and five words make the 20 bytes.
  for (int i = 0; i < 5; i++) digest_store_be32(digest + 4 * i, ctx->state[i]);
}
