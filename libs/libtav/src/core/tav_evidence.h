// What a run's signature covers, for the daemon that signs and the verifier that checks:
// the SHA-256 chain over the run's reports and the signed message (see the README).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tav_limits.h"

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
