// Signed evidence: the [attestation] SIGN setting and the device's signing key behind a
// small table of operations (what a run's signature covers is in tav_evidence.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tav_limits.h"

#define TAV_SIGN_NONE 0
#define TAV_SIGN_ED25519 1

// Reads a SIGN value: "none" (or empty) or "ed25519". 0 with the value in *sign, or -1.
[[nodiscard]] int tav_sign_from_text(const char *text, int32_t *sign);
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

// Start-up, after the data directories exist: with `sign` TAV_SIGN_ED25519 (the SIGN
// setting), reads the device key
// from ".installation/key" or makes it there on the first start. Failures are logged;
// the daemon then runs unsigned.
void init_signing_key(int32_t sign);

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
