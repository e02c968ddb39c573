// The chain over a run's reports and the message its signature covers.
#include "tav_evidence.h"

#include <string.h>

#include "tav_sha256.h"

// Builds the bytes a run's signature covers. The chain is zeroed first, takes in the reports one
// by one and then closes the message, so a changed or reordered report alters the signed bytes.
static_assert(TAV_SHA256_DIGEST_SIZE == TAV_EVIDENCE_CHAIN_SIZE, "the chain is a SHA-256");

static const char k_domain_text[] = "tavd-evidence-v1";

void tav_evidence_chain_start(uint8_t chain[TAV_EVIDENCE_CHAIN_SIZE]) { memset(chain, 0, TAV_EVIDENCE_CHAIN_SIZE); }

void tav_evidence_chain_add(uint8_t chain[TAV_EVIDENCE_CHAIN_SIZE], const uint8_t *report, size_t length) {
  tav_sha256_context_t ctx;
  tav_sha256_start(&ctx);
  // The old chain is absorbed before finish overwrites the same array, so no copy is needed.
  tav_sha256_update(&ctx, chain, TAV_EVIDENCE_CHAIN_SIZE);
  tav_sha256_update(&ctx, report, length);
  tav_sha256_finish(&ctx, chain);
}

size_t tav_evidence_message(const tav_evidence_run_t *run, const uint8_t chain[TAV_EVIDENCE_CHAIN_SIZE],
                            uint8_t *out) {
  const char *id = run->installation_id ? run->installation_id : "";
  const size_t id_len = strlen(id);
  // These bounds keep the message within its maximum size and let each length fit one byte.
  if (id_len > TAV_INSTALLATION_ID_LEN || run->challenge_len > TAV_CHALLENGE_MAX_SIZE) return 0;
  uint8_t *p = out;
  memcpy(p, k_domain_text, sizeof k_domain_text - 1);
  p += sizeof k_domain_text - 1;
  *p++ = static_cast<uint8_t>(id_len);
  memcpy(p, id, id_len);
  p += id_len;
  // Shifting fixes the byte order on any host: code 2 becomes 02 00 00 00.
  for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(run->code >> (8 * i));
  for (int i = 0; i < 8; ++i) *p++ = static_cast<uint8_t>(run->cmd >> (8 * i));
  *p++ = static_cast<uint8_t>(run->challenge_len);
  // An empty challenge may have a null pointer, which memcpy must not be given.
  if (run->challenge_len) memcpy(p, run->challenge, run->challenge_len);
  p += run->challenge_len;
  for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(run->count >> (8 * i));
  memcpy(p, chain, TAV_EVIDENCE_CHAIN_SIZE);
  p += TAV_EVIDENCE_CHAIN_SIZE;
  return static_cast<size_t>(p - out);
}
