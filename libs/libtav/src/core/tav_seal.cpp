// Signed runs: each report of an info cycle or a job goes into a SHA-256 chain as it is
// sent, and the run's end sends a seal report whose signature covers the run's identity
// and that chain (the construction is in tav_sign.h and the README).
#include <stdio.h>
#include <string.h>

#include "common.h"
#include "tav_core.h"
#include "tav_core_internal.h"
#include "tav_evidence.h"

// Each assert ties a nanopb field to the constant the code relies on: seal_publish copies the
// challenge and has the signature written without a bounds check, and seal_key_text refuses a
// buffer shorter than the key text. A schema change that alters a size stops the build here.
static_assert(sizeof(((AtsCmd *)nullptr)->challenge.bytes) == TAV_CHALLENGE_MAX_SIZE, "the schema's challenge");
static_assert(sizeof(((MesCmd *)nullptr)->challenge.bytes) == TAV_CHALLENGE_MAX_SIZE, "the schema's challenge");
static_assert(sizeof(((Seal *)nullptr)->challenge.bytes) == TAV_CHALLENGE_MAX_SIZE, "the schema's challenge");
static_assert(sizeof(((Seal *)nullptr)->signature.bytes) == TAV_SIGNATURE_SIZE, "the schema's signature");
static_assert(sizeof(((DevInf *)nullptr)->key) == TAV_SIGN_KEY_TEXT_SIZE, "the schema's key text");

// Anything that is not a measure command is read as an attest command, so the caller must have
// turned other kinds away first, as the intake's switch does. A command without a challenge leaves
// length 0.
void seal_take_challenge(tav_session_t *session, const Message *command) {
  const bool measure = command->which_data == Message_mes_cmd_tag;
  const pb_size_t size = measure ? command->data.mes_cmd.challenge.size : command->data.ats_cmd.challenge.size;
  const uint8_t *bytes = measure ? command->data.mes_cmd.challenge.bytes : command->data.ats_cmd.challenge.bytes;
  session->cmd_challenge_len = size;
  memcpy(session->cmd_challenge, bytes, size);
}

// A null signing key leaves the run unsigned: seal_add, seal_key_text and seal_publish all return
// early on it. The challenge length is not checked here, so it must fit the seal's array.
void seal_start(tav_session_t *session, uint32_t code, uint64_t cmd, const uint8_t *challenge,
                 uint32_t challenge_len) {
  tav_seal_t *seal = &session->seal;
  seal->key = tav_signing_key();
  if (seal->key == nullptr) return;
  seal->code = code;
  seal->cmd = cmd;
  seal->challenge_len = challenge_len;
  if (challenge_len) memcpy(seal->challenge, challenge, challenge_len);
  // publish_message numbers a report count + 1, so three sent reports carry 1, 2 and 3 and the
  // seal then states 3.
  seal->count = 0;
  tav_evidence_chain_start(seal->chain);
}

// Runs only after a report was handed to the callback; one that failed to go out changes neither
// count nor chain, and the next takes its number.
void seal_add(tav_session_t *session, const uint8_t *report, size_t length) {
  tav_seal_t *seal = &session->seal;
  if (seal->key == nullptr) return;
  tav_evidence_chain_add(seal->chain, report, length);
  seal->count++;
}

bool seal_key_text(const tav_session_t *session, char *out, size_t size) {
  const tav_key_source_t *key = session->seal.key;
  uint8_t public_key[TAV_SIGN_PUBLIC_KEY_SIZE];
  if (key == nullptr || size < TAV_SIGN_KEY_TEXT_SIZE || key->public_key(key, public_key) != 0) return false;
  tav_sign_key_text(public_key, out);
  return true;
}

void seal_publish(tav_session_t *session) {
  tav_seal_t *seal = &session->seal;
  if (seal->key == nullptr) return;
  Message *report = &session->report;
  // Clears what the previous report left in the shared record, its seq included, so none of it is
  // encoded with the seal.
  memset(report, 0, sizeof(*report));
  report->domain = TAV_DOMAIN_REPORT;
  report->code = seal->code;
  report->time_ms = session->now_ms;
  report->which_data = Message_seal_tag;
  Seal *out = &report->data.seal;
  out->cmd = seal->cmd;
  out->challenge.size = static_cast<pb_size_t>(seal->challenge_len);
  memcpy(out->challenge.bytes, seal->challenge, seal->challenge_len);
  out->count = seal->count;
  snprintf(out->install_id, sizeof(out->install_id), "%s",
           session->settings ? session->settings->installation_id : "");

  // Points at the report's own install_id, so the signature covers the text exactly as sent, even
  // if snprintf shortened it.
  const tav_evidence_run_t run = {out->install_id, seal->code, seal->cmd, seal->challenge,
                                  seal->challenge_len, seal->count};
  uint8_t message[TAV_EVIDENCE_MESSAGE_MAX];
  const size_t length = tav_evidence_message(&run, seal->chain, message);
  // A zero length skips signing. The signature's size is set only on success and otherwise stays 0
  // from the memset, so no partly written bytes are encoded.
  if (length != 0 && seal->key->sign(seal->key, message, length, out->signature.bytes) == 0) {
    out->signature.size = TAV_SIGNATURE_SIZE;
  } else {
    // The seal still goes out: the verifier sees the run unsigned rather than cut short.
    tav_log_at(TAV_LOG_ERROR, "seal of run 0x%lx not signed by the %s key", static_cast<unsigned long>(seal->cmd),
               seal->key->name);
  }
  tav_log_to_file("seal - code: %d, cmd: 0x%lx, count: %u\n", static_cast<int>(seal->code),
                  static_cast<unsigned long>(seal->cmd), seal->count);
  // Ends the run, and must follow the last use of the key above. publish_encoded is called
  // directly because the seal itself is neither numbered nor chained.
  seal->key = nullptr;
  publish_encoded(session);
}
