// Signed evidence: the [attestation] SIGN setting, the device's signing key behind a small
// table of operations, and the bytes a run's signature covers (shared with the verifier).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tav_limits.h"

#define TAV_SIGN_NONE 0
#define TAV_SIGN_ED25519 1

// The signing in use; -1 until configured, which counts as none.
extern int32_t g_attest_sign;

// Reads a SIGN value: "none" (or empty) or "ed25519". 0 with the value in *sign, or -1.
[[nodiscard]] int tav_sign_from_text(const char *text, int32_t *sign);
// The setting's value for the configuration: a bad one is logged and gives none.
int32_t tav_parse_sign(const char *text);
const char *tav_sign_text(int32_t sign);

// Where signatures come from. The file key below is one source; a key held by hardware (a
// TPM, a platform keystore) is another table with the same two operations, and the
// evidence does not change with it.
typedef struct tav_key_source_s tav_key_source_t;
struct tav_key_source_s {
  const char *name;
  // The Ed25519 public key; 0, or -1 when the source has none.
  int (*public_key)(const tav_key_source_t *source, uint8_t key[TAV_SIGN_PUBLIC_KEY_SIZE]);
  // A pure Ed25519 signature over the message; 0, or -1.
  int (*sign)(const tav_key_source_t *source, const uint8_t *message, size_t length,
              uint8_t signature[TAV_SIGNATURE_SIZE]);
  void *state;
};

// The key the daemon signs with: null while signing is off or no key could be had.
const tav_key_source_t *tav_signing_key(void);
// Puts a key source in place (start-up, before the agent thread; null: runs are unsigned).
// init_signing_key puts the file key here; a hardware-held key would be put the same way.
void tav_use_signing_key(const tav_key_source_t *source);

// Start-up, after the data directories exist: with SIGN = ed25519, reads the device key
// from ".installation/key" or makes it there on the first start. Failures are logged;
// the daemon then runs unsigned.
void init_signing_key(void);

// The key file: the 32-byte Ed25519 seed, mode 0600, nothing else. Reads it without
// following a link; 0, or -1 with the reason in *why (a static text).
int tav_key_file_read(const char *path, uint8_t seed[TAV_SIGN_SEED_SIZE], const char **why);
// Writes a new seed so that no partial key is ever found under path: a private temporary
// file beside it, synced, then renamed over path. 0, or -1.
int tav_key_file_write(const char *path, const uint8_t seed[TAV_SIGN_SEED_SIZE]);

// The public key of a seed.
void tav_sign_public_of_seed(const uint8_t seed[TAV_SIGN_SEED_SIZE], uint8_t key[TAV_SIGN_PUBLIC_KEY_SIZE]);

// "ed25519:" and 64 lowercase hex digits into out (TAV_SIGN_KEY_TEXT_SIZE bytes).
void tav_sign_key_text(const uint8_t key[TAV_SIGN_PUBLIC_KEY_SIZE], char out[TAV_SIGN_KEY_TEXT_SIZE]);
// The key of such a text (surrounding blanks allowed); 0, or -1.
[[nodiscard]] int tav_sign_key_from_text(const char *text, uint8_t key[TAV_SIGN_PUBLIC_KEY_SIZE]);

// ---- What a run's signature covers -------------------------------------------------------
// The chain starts as 32 zero bytes; each report of the run, in order, makes it
// SHA-256(chain || the report's encoded bytes).
void tav_evidence_chain_start(uint8_t chain[TAV_EVIDENCE_CHAIN_SIZE]);
void tav_evidence_chain_add(uint8_t chain[TAV_EVIDENCE_CHAIN_SIZE], const uint8_t *report, size_t length);

// The identity and extent of a run, as the seal states them.
typedef struct {
  const char *installation_id;  // at most 64 characters
  uint32_t code;                // the reports' code: 0 info cycle, 1 attest, 2 measure
  uint64_t cmd;                 // the command's time_ms; an info cycle's start time
  const uint8_t *challenge;     // the command's challenge, at most 32 bytes
  size_t challenge_len;
  uint32_t count;               // reports before the seal
} tav_evidence_run_t;

// The largest signed message.
#define TAV_EVIDENCE_MESSAGE_MAX (16 + 1 + TAV_INSTALLATION_ID_LEN + 4 + 8 + 1 + TAV_CHALLENGE_MAX_SIZE + 4 + TAV_EVIDENCE_CHAIN_SIZE)

// The bytes the signature covers (see the README): the domain text "tavd-evidence-v1",
// the installation id's length (1 byte) and characters, the code (4 bytes, little-endian),
// cmd (8 bytes, little-endian), the challenge's length (1 byte) and bytes, count (4 bytes,
// little-endian) and the chain. Returns the length written into out (TAV_EVIDENCE_MESSAGE_MAX
// bytes), or 0 when a text or the challenge is too long.
size_t tav_evidence_message(const tav_evidence_run_t *run, const uint8_t chain[TAV_EVIDENCE_CHAIN_SIZE],
                            uint8_t *out);
