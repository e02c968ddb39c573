// The process itself: the agent thread that owns and drives the attestation session, and
// the bridge through which every published report reaches the connector.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>

#include "client_connector.h"
#include "common.h"

// Product and device names of the session (the first two elements of both topics).
#define TAV_PRODUCT_NAME "TAV_LINUX"
#define TAV_DEVICE_NAME "TAV_LINUX_DEV"
// User data handed to the session's publisher; handed back with every publish, unread.
#define TAV_PUBLISH_USER_DATA 0x1234
// Pause of the agent loop after every pass.
#define TAV_AGENT_LOOP_PAUSE_US 200000
// The longest sleep of the agent loop with nothing in hand, after the pause. The next info
// cycle is due by the wall clock and the sleep runs on the monotonic clock, so a change of
// the wall clock is seen within this.
#define TAV_AGENT_IDLE_WAIT_MAX_MS 10000u
// In a build with TAV_TEST_STEP_PAUSE (test builds only), this environment variable may
// shorten the pause for the daemons a test suite starts.
#define TAV_TEST_STEP_PAUSE_ENV "TAV_TEST_STEP_PAUSE_US"

// The agent loop's pause in microseconds: TAV_AGENT_LOOP_PAUSE_US, or in a build with
// TAV_TEST_STEP_PAUSE the value of TAV_TEST_STEP_PAUSE_ENV when that is a whole number
// from 1 up to TAV_AGENT_LOOP_PAUSE_US.
unsigned agent_step_pause_us(void);

// The daemon's one connector; made by main before the agent thread starts.
extern ClientConnector *g_client_connector;

// The session's publisher: sends the encoded report through g_client_connector.
// 0 sent, -1 not sent (also when the connector is gone).
int on_publish(const char *topic, const uint8_t *data, unsigned long length, void *user_data);

// Destroys g_client_connector and clears it; never while on_publish is using it.
void release_client_connector(void);

// What the agent thread's set-up works with, and how it ended, for the main thread, which
// must not accept a command before the session exists.
struct agent_start_t {
  const tav_settings_t *settings = nullptr;  // the session's settings (null: built-in)
  ClientConnector *connector = nullptr;      // serves the session's commands (null: none)
  std::mutex lock;
  std::condition_variable settled_cv;
  bool settled = false;  // the set-up has ended, one way or the other
  bool ready = false;    // the session exists and publishes
};

// Records the end of the set-up and wakes the waiting thread.
void agent_start_settle(agent_start_t *start, bool ready);
// Waits until the set-up has ended; true when the session is ready.
[[nodiscard]] bool agent_start_wait(agent_start_t *start);

// The agent thread's entry: creates the session, settles arg (an agent_start_t, may be
// null) and steps the session every pass while the security agent is connected and work
// is in hand, sleeping until the next info cycle, a command or a change of the link
// otherwise. Returns (void *)-1 only when the set-up fails.
void *agent_thread_run(void *arg);
