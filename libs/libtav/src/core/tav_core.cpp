// The attestation session: creating it over the service table it is given, wiring it to a
// publisher, the link state, the topics, and the assertion that guards these calls.
#include "tav_core.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common.h"
#include "tav_core_internal.h"

// The one session, zero at process start.
static tav_session_t g_tav_session_record;

static const char k_topic_prefix[] = "/sys/";
static const char k_up_suffix[] = "/security/upstream";
static const char k_down_suffix[] = "/security/downstream";

// Source position reported by a failed assertion; fixed so that log readers can find it.
static const char k_assert_source[] = "system/core/tav/libs/libtav/src/core/tav_core";
enum {
  ASSERT_LINE_CONNECTION_ARGS = 294,
  ASSERT_LINE_CONNECTION_MAGIC = 300,
  ASSERT_LINE_ON_CONNECTED = 315,
  ASSERT_LINE_ON_DISCONNECTED = 326,
};

// Only a programming error of the daemon gets here. The calling thread stops for good,
// waiting in pause() rather than spinning, so the fault stays visible without using a core.
[[noreturn]] static void tav_assert_failure(int line, const char *call) {
  tav_log_at(TAV_LOG_ERROR, "ASSERT FAILURE:\n");
  tav_log_at(TAV_LOG_ERROR, "%s (%d): %s\n", k_assert_source, line, call);
  for (;;) pause();
}

// Both topics, the longer downstream one included, must fit their fields with the NUL.
static bool topics_fit(const char *product, const char *device) {
  size_t fixed = sizeof(k_topic_prefix) - 1 + 1 + sizeof(k_down_suffix) - 1;
  size_t room = TAV_TOPIC_SIZE - 1 - fixed;
  size_t product_len = strnlen(product, room + 1);
  if (product_len > room) return false;
  return strnlen(device, room + 1) <= room - product_len;
}

tav_session_t *tav_init(const char *product, const char *device, const tav_service_slot_t *services) {
  if (product == nullptr || device == nullptr || !topics_fit(product, device)) {
    tav_log_to_file("invalid input args\n");
    return nullptr;
  }
  tav_session_t *session = &g_tav_session_record;
  session->magic = TAV_SESSION_MAGIC;
  snprintf(session->up_topic, sizeof(session->up_topic), "%s%s/%s%s", k_topic_prefix, product,
           device, k_up_suffix);
  snprintf(session->down_topic, sizeof(session->down_topic), "%s%s/%s%s", k_topic_prefix,
           product, device, k_down_suffix);

  // One entry past the limit is looked at, so that a table too long is refused rather
  // than cut short. A refused table is not kept.
  session->services = nullptr;
  for (uint32_t i = 0; services != nullptr && i <= TAV_MAX_SERVICES; i++) {
    const tav_service_slot_t *slot = &services[i];
    if (slot->hooks == nullptr) break;
    if (i == TAV_MAX_SERVICES || slot->hooks->name == nullptr) {
      tav_log_to_file("invalid service %d\n", static_cast<int>(i));
      return nullptr;
    }
    if (slot->hooks->init != nullptr) slot->hooks->init(slot->self);
  }
  session->services = services;

  session->user_data = nullptr;
  session->publish_cb = nullptr;
  session->settings = nullptr;
  session->step_clock = nullptr;
  tav_job_store(session, TAV_JOB_NONE);
  session->last_info_ms = 0;
  session->step = TAV_STEP_IDLE;
  session->failed_runs = 0;
  __atomic_store_n(&session->job_done, 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&session->cancel_requested, false, __ATOMIC_RELAXED);
  return session;
}

void tav_connection(tav_session_t *session, tav_publish_cb publish_cb, void *user_data) {
  if (session == nullptr || publish_cb == nullptr || user_data == nullptr) {
    tav_log_to_file("invalid input args\n");
    tav_assert_failure(ASSERT_LINE_CONNECTION_ARGS, "tav_connection");
  }
  if (session->magic != TAV_SESSION_MAGIC) {
    tav_log_to_file("invalid session magic, 0x%x\n", session->magic);
    tav_assert_failure(ASSERT_LINE_CONNECTION_MAGIC, "tav_connection");
  }
  session->user_data = user_data;
  session->publish_cb = publish_cb;
  session->connected = false;
}

void tav_configure(tav_session_t *session, const tav_settings_t *settings) {
  if (!tav_session_valid(session)) {
    tav_log_to_file("tav_configure: invalid session\n");
    return;
  }
  session->settings = settings;
}

void tav_step_clock(tav_session_t *session, tav_clock_us_t monotonic_us) {
  if (!tav_session_valid(session)) {
    tav_log_to_file("tav_step_clock: invalid session\n");
    return;
  }
  session->step_clock = monotonic_us;
}

void tav_on_connected(tav_session_t *session) {
  if (!tav_session_valid(session)) tav_assert_failure(ASSERT_LINE_ON_CONNECTED, "tav_on_connected");
  session->connected = true;
}

void tav_on_disconnected(tav_session_t *session) {
  if (!tav_session_valid(session))
    tav_assert_failure(ASSERT_LINE_ON_DISCONNECTED, "tav_on_disconnected");
  session->connected = false;
}

const char *tav_sub_topic(tav_session_t *session, const char *topic) {
  if (session == nullptr) {
    tav_log_to_file("invalid input args\n");
    return nullptr;
  }
  if (topic == nullptr) return session->down_topic;
  size_t len = strnlen(topic, TAV_TOPIC_SIZE);
  if (len >= TAV_TOPIC_SIZE) return nullptr;
  memcpy(session->down_topic, topic, len + 1);
  return session->down_topic;
}

void tav_final(tav_session_t *session) {
  (void)session;
  tav_log_to_file("tav session finalized.\n");
}
