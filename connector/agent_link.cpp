// The agent link state (two flags, one lock each), the receive loop's tick and the main
// thread's entry into the receive loop, with the process-wide connector and session.
#include <time.h>

#include "client_connector.h"
#include "common.h"

ClientConnector *g_client_connector = nullptr;
std::atomic<tav_session_t *> g_tav_session{nullptr};

namespace {

// Guarded by g_sagent_mutex and g_reconnected_mutex (created by the common layer).
bool g_sagent_connected = false;
bool g_is_reconnected_work_done = true;
// Signalled after every change of g_sagent_connected, for the agent thread waiting while
// the link is down.
pthread_cond_t g_sagent_changed = PTHREAD_COND_INITIALIZER;

// Each accessor takes exactly one lock and calls nothing while it holds it.
void store_flag(pthread_mutex_t *lock, bool *flag, bool value) {
  pthread_mutex_lock(lock);
  *flag = value;
  pthread_mutex_unlock(lock);
}

bool load_flag(pthread_mutex_t *lock, const bool *flag) {
  pthread_mutex_lock(lock);
  const bool value = *flag;
  pthread_mutex_unlock(lock);
  return value;
}

}  // namespace

time_t g_last_report_time = 0;
time_t g_last_check_time = 0;

namespace {

// The time on the clock of the connector whose loop runs the tick.
time_t report_now(void) {
  const ClientConnector *cc = g_client_connector;
  return cc ? cc->reportNow() : time(nullptr);
}

}  // namespace

void set_sagent_connected(bool connected) {
  tav_log_to_file(connected ? "set client connected." : "set client disconnected.");
  store_flag(&g_sagent_mutex, &g_sagent_connected, connected);
  pthread_cond_broadcast(&g_sagent_changed);
}

bool sagent_connected(void) { return load_flag(&g_sagent_mutex, &g_sagent_connected); }

void wait_sagent_connected(void) {
  pthread_mutex_lock(&g_sagent_mutex);
  while (!g_sagent_connected) pthread_cond_wait(&g_sagent_changed, &g_sagent_mutex);
  pthread_mutex_unlock(&g_sagent_mutex);
}

void set_reconnected_work_done(bool done) { store_flag(&g_reconnected_mutex, &g_is_reconnected_work_done, done); }

bool reconnected_work_done(void) { return load_flag(&g_reconnected_mutex, &g_is_reconnected_work_done); }

// Keeps the report period: a new period starts every REPORT_PERIOD_SEC, and the first
// check at least REPORT_CHECK_SEC after the previous one that follows a (re)connection
// starts a new period and marks the reconnection's work done.
void reportMain(long, long) {
  if (!sagent_connected()) return;
  const time_t now = report_now();
  const bool due = now - g_last_report_time >= REPORT_PERIOD_SEC;
  if (due) g_last_report_time = now;
  if (now - g_last_check_time >= REPORT_CHECK_SEC) {
    if (!reconnected_work_done()) {
      if (!due) g_last_report_time = now;
      set_reconnected_work_done(true);
    }
    g_last_check_time = now;
  }
}

// The tick changes something only at a check (every REPORT_CHECK_SEC) or at the start of a
// report period, and only while the agent is connected; the times are whole seconds of the
// tick's clock, so the wait ends in the second the check falls due, never before it.
long reportDueMs(void) {
  if (!sagent_connected()) return -1;
  const time_t now = report_now();
  time_t next = g_last_check_time + REPORT_CHECK_SEC;
  if (g_last_report_time + REPORT_PERIOD_SEC < next) next = g_last_report_time + REPORT_PERIOD_SEC;
  return next <= now ? 0 : static_cast<long>(next - now) * 1000;
}

int mainLoop(void) {
  if (g_client_connector) {
    g_client_connector->runClientLoop(reportMain, CONNECTOR_WAIT_SEC, CONNECTOR_WAIT_USEC, CONNECTOR_TICK_ARG1,
                                      CONNECTOR_TICK_ARG2, reportDueMs);
  }
  return 0;
}
