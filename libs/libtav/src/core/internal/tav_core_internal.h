// Pieces shared by the units of the attestation core and nothing else.
#pragma once

#include "tav_core.h"

// A session pointer that the core may work on: not null and carrying the magic.
static inline bool tav_session_valid(const tav_session_t *session) {
  return session != nullptr && session->magic == TAV_SESSION_MAGIC;
}

// Entry `index` of the session's service table, or null at or past its end. The table
// holds at most TAV_MAX_SERVICES entries; tav_init refuses a longer one, and nothing beyond
// is read.
static inline const tav_service_slot_t *tav_service_at(const tav_session_t *session, uint32_t index) {
  if (session->services == nullptr || index >= TAV_MAX_SERVICES) return nullptr;
  const tav_service_slot_t *slot = &session->services[index];
  return slot->hooks != nullptr ? slot : nullptr;
}

// Pointer values in log lines.
static inline unsigned long tav_ptr_value(const void *pointer) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pointer));
}

// ---- Publishing (inside tav_stepping) ---------------------------------------------------
void publish_info(tav_session_t *session, bool end);
void publish_attest(tav_session_t *session, bool end);
void publish_measure(tav_session_t *session, bool end);
void publish_message(tav_session_t *session);
// The firmware version text of the device reports: the managed version of settings (null:
// the built-in one), at most 29 characters. Its length, or 0 when dst has no room for it.
int tav_hal_firmware_version(const tav_settings_t *settings, char *dst, size_t size);

// ---- Signed runs (inside tav_stepping; the challenge from the intake) ----------------------
// Keeps a command's challenge beside its cmd_id (before the intake stores the job).
void seal_take_challenge(tav_session_t *session, const Message *command);
// A run starts: signed when a signing key is at hand, with the given identity.
void seal_start(tav_session_t *session, uint32_t code, uint64_t cmd, const uint8_t *challenge,
                 uint32_t challenge_len);
// A report of the run was encoded into out_buf: the chain takes it.
void seal_add(tav_session_t *session, const uint8_t *report, size_t length);
// The run has ended: its seal report, signed over the chain.
void seal_publish(tav_session_t *session);
// The device's public key for the device information; false when the run is not signed.
bool seal_key_text(const tav_session_t *session, char *out, size_t size);
// Encodes the session's report and hands it to the publisher; the encoded length, or 0
// when nothing was sent.
size_t publish_encoded(tav_session_t *session);
