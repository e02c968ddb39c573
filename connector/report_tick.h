// The receive loop's tick, which keeps the report period while the security agent is
// connected, and the main thread's entry into the connector's receive loop.
#pragma once

#include <time.h>

// One wait of the receive loop, and the tick's two (unused) arguments.
#define CONNECTOR_WAIT_SEC 0
#define CONNECTOR_WAIT_USEC 1000
#define CONNECTOR_TICK_ARG1 0
#define CONNECTOR_TICK_ARG2 100000

// The tick's report period and check period, in seconds.
#define REPORT_PERIOD_SEC 1800
#define REPORT_CHECK_SEC 5

// Start of the current report period and time of the last check, in seconds. Main
// thread only.
extern time_t g_last_report_time;
extern time_t g_last_check_time;

// The tick; its clock is g_client_connector's (ClientConnector::reportNow), time() while
// there is no connector.
void reportMain(long arg1, long arg2);
// When reportMain next changes something, in milliseconds (0: now); -1 while the agent is
// not connected, when it does nothing at all.
long reportDueMs(void);
// Runs g_client_connector's receive loop on the calling thread with the tick; returns 0
// when it ends.
int mainLoop(void);
