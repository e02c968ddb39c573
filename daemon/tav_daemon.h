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

// The bridge from the session's publisher to the connector, and the one place where the
// connector is destroyed, so that no report can reach a destroyed connector. main owns the
// daemon's one bridge and puts its connector in before the agent thread starts.
struct publish_bridge_t {
  // Held around every send through connector and around its destruction. It is taken
  // before any lock the send takes, and never while one of them is held.
  std::mutex use;
  ClientConnector *connector = nullptr;  // owned; null once released
};

// The session's publisher; user_data is the publish_bridge_t the session was wired to
// (tav_connection). Sends the encoded report through its connector: 0 sent, -1 not sent
// (also when the connector is gone or there is no bridge).
int on_publish(const char *topic, const uint8_t *data, unsigned long length, void *user_data);

// Destroys the bridge's connector and clears it; never while on_publish is using it.
void release_client_connector(publish_bridge_t *bridge);

// What the agent thread's set-up works with, and how it ended, for the main thread, which
// must not accept a command before the session exists.
struct agent_start_t {
  const tav_settings_t *settings = nullptr;  // the session's settings (null: built-in)
  ClientConnector *connector = nullptr;      // serves the session's commands (null: none)
  publish_bridge_t *bridge = nullptr;        // where the session publishes (null: nowhere)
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
