// The receive loop's tick: the 30-minute report period, the 5-second check and the work
// after a (re)connection; and the main thread's entry into the receive loop.
#include "report_tick.h"

#include "client_connector.h"
#include "link_state.h"

time_t g_last_report_time = 0;
time_t g_last_check_time = 0;

namespace {

// The time on the clock of the connector whose loop runs the tick.
time_t report_now(void) {
  const ClientConnector *cc = g_client_connector;
  return cc ? cc->reportNow() : time(nullptr);
}

}  // namespace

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
