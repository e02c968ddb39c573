// Pieces shared by the units of the attestation core and nothing else.
#pragma once

#include "tav_core.h"

// A session pointer that the core may work on: not null and carrying the magic.
static inline bool _tav_session_valid(const tav_session_t *session) {
  return session != nullptr && session->magic == TAV_SESSION_MAGIC;
}

// Entry `index` of the service table, or null past its end. The table holds at most
// TAV_MAX_SERVICES records; tav_init refuses a longer one, and nothing beyond is read.
static inline const tav_service_t *_tav_service_at(uint32_t index) {
  return index < TAV_MAX_SERVICES ? tav_service_table[index] : nullptr;
}

// Pointer values in log lines.
static inline unsigned long _tav_ptr_value(const void *pointer) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pointer));
}

// ---- Publishing (inside tav_stepping) ---------------------------------------------------
void _publish_info(tav_session_t *session, bool end);
void _publish_attest(tav_session_t *session, bool end);
void _publish_measure(tav_session_t *session, bool end);
void _publish_message(tav_session_t *session);
// The firmware version text of the device reports, read once per process.
int tav_hal_firmware_version(char *dst, size_t size);
