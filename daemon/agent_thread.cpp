// The agent thread: creates the one attestation session, wires it to the publisher and
// steps it every 200 ms while the security agent is connected and there is work in hand,
// sleeping until work is due otherwise.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "client_connector.h"
#include "common.h"
#include "daemon_services.h"
#include "link_state.h"
#include "tav_core.h"
#include "tav_daemon.h"

unsigned agent_step_pause_us(void) {
#ifdef TAV_TEST_STEP_PAUSE
  const char *text = getenv(TAV_TEST_STEP_PAUSE_ENV);
  if (text && *text) {
    char *end = nullptr;
    const unsigned long value = strtoul(text, &end, 10);
    if (*end == '\0' && text[0] != '-' && value >= 1 && value <= TAV_AGENT_LOOP_PAUSE_US) {
      return static_cast<unsigned>(value);
    }
  }
#endif
  return TAV_AGENT_LOOP_PAUSE_US;
}

void agent_start_settle(agent_start_t *start, bool ready) {
  if (!start) return;
  std::lock_guard<std::mutex> hold(start->lock);
  start->settled = true;
  start->ready = ready;
  start->settled_cv.notify_all();
}

bool agent_start_wait(agent_start_t *start) {
  std::unique_lock<std::mutex> hold(start->lock);
  start->settled_cv.wait(hold, [start] { return start->settled; });
  return start->ready;
}

namespace {

void *thread_failed(void) { return reinterpret_cast<void *>(static_cast<intptr_t>(-1)); }

// Makes the session over services, hands it to the connector for its commands, wires it
// to the publisher and gives it the settings and the step budget's clock. Null, with the
// reason logged, when it cannot be made or has no topic.
tav_session_t *open_agent_session(daemon_services_t *services, const agent_start_t *start) {
  daemon_services_init(services);
  tav_session_t *session = tav_init(TAV_PRODUCT_NAME, TAV_DEVICE_NAME, services->table);
  // Commands arriving on the main thread see either null or the whole session.
  if (start && start->connector) start->connector->serveSession(session);
  if (!session) {
    tav_log_at(TAV_LOG_ERROR, "_tav_rtos_init() failed");
    return nullptr;
  }
  // Without a bridge of its own the session is wired to one without a connector: every
  // report is dropped as not sent.
  static publish_bridge_t unconnected;
  tav_connection(session, on_publish, start && start->bridge ? start->bridge : &unconnected);
  if (start) tav_configure(session, start->settings);
  // A step budget is measured on the monotonic clock: a change of the wall clock neither
  // stretches nor cuts a step.
  tav_step_clock(session, tav_monotonic_us);
  tav_on_connected(session);
  // Kept only: nothing is subscribed, but a session without a topic is unusable.
  if (!tav_sub_topic(session, nullptr)) {
    tav_log_at(TAV_LOG_ERROR, "tav_get_sub_topic() failed");
    tav_on_disconnected(session);
    tav_final(session);
    return nullptr;
  }
  return session;
}

// A sleep after every pass rather than a fixed rate: a long step delays the next one.
// While the agent is not connected nothing is stepped, and the thread sleeps until the
// link comes up. With nothing in hand after the pause (no job, no cycle under way) it
// sleeps until the next info cycle is due, a command is taken in or the link changes,
// rather than looking five times a second.
[[noreturn]] void step_while_connected(tav_session_t *session) {
  const unsigned pause_us = agent_step_pause_us();
  for (;;) {
    if (!sagent_connected()) wait_sagent_connected();
    const int result = tav_stepping(session, current_time_ms());
    if (result != 0) tav_log_to_file("tav_stepping() failed, %d", result);
    usleep(pause_us);
    // Read before the session is asked: a command taken in after this ends the sleep, one
    // taken in before it is seen by the session.
    const unsigned long seen = agent_wakes();
    const uint64_t idle_ms = tav_next_step_ms(session, current_time_ms());
    if (idle_ms > 0) wait_agent_work(seen, idle_ms < TAV_AGENT_IDLE_WAIT_MAX_MS ? idle_ms : TAV_AGENT_IDLE_WAIT_MAX_MS);
  }
}

}  // namespace

void *agent_thread_run(void *arg) {
  agent_start_t *start = static_cast<agent_start_t *>(arg);
  // The daemon's services, kept for the life of the process: the capture thread the
  // network service starts works on its record, and the thread never returns after start.
  static daemon_services_t services;
  tav_session_t *session = open_agent_session(&services, start);
  agent_start_settle(start, session != nullptr);
  if (!session) return thread_failed();
  step_while_connected(session);
}
