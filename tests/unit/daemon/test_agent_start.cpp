// The agent thread's set-up as the main thread sees it: when the wait for it ends, the
// session exists, so a command accepted after that always finds it.
#include <gtest/gtest.h>
#include <pthread.h>

#include "client_connector.h"
#include "log_capture.h"
#include "tav_core.h"
#include "tav_daemon.h"

namespace {

TEST(AgentStart, TheWaitEndsWithTheSessionPublished) {
  LogCapture log;
  // Kept, like the thread, for the life of the test process.
  static tav_settings_t settings;
  tav_settings_default(&settings);
  static ClientConnector connector(-1, "", &settings);
  ASSERT_EQ(connector.session(), nullptr);
  static agent_start_t start;
  start.settings = &settings;
  start.connector = &connector;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, agent_thread_run, &start), 0);
  // The thread goes on for the life of the test process, waiting for the agent's link.
  pthread_detach(thread);
  ASSERT_TRUE(agent_start_wait(&start));
  tav_session_t *session = connector.session();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->magic, TAV_SESSION_MAGIC);
  EXPECT_FALSE(log.has("_tav_rtos_init() failed"));
}

TEST(AgentStart, ASetUpThatFailedEndsTheWaitToo) {
  agent_start_t start;
  agent_start_settle(&start, false);
  EXPECT_FALSE(agent_start_wait(&start));
  agent_start_settle(nullptr, true);  // a thread started without a record
}

}  // namespace
