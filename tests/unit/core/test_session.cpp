// The session: creation over the service table, topics, wiring to a publisher, the link
// state, and the assertion that stops a call given a bad session or callback.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "core_fixture.h"
#include "eventually.h"

namespace {

using SessionTest = CoreTest;

// The topic is "/sys/", the product, "/", the device and a fixed ending that differs for the two
// directions. The test also checks that open_session wired the publisher and its token into the
// session.
TEST_F(SessionTest, TopicsJoinProductAndDevice) {
  fakes_daemon_layout();
  tav_session_t *session = open_session();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->magic, TAV_SESSION_MAGIC);
  // Compares the bytes as they lie in memory, so it fixes the byte order of the magic as well as
  // its value.
  EXPECT_EQ(memcmp(&session->magic, "tavs", 4), 0);
  EXPECT_STREQ(session->up_topic, "/sys/TAV_LINUX/TAV_LINUX_DEV/security/upstream");
  EXPECT_STREQ(session->down_topic, "/sys/TAV_LINUX/TAV_LINUX_DEV/security/downstream");
  EXPECT_EQ(session->user_data, &g_publish_token);
  EXPECT_EQ(session->publish_cb, &capture_publish);
}

TEST_F(SessionTest, InitCallsEveryInitHookOnceInTableOrder) {
  fakes_daemon_layout();
  g_fakes[ROM].init_result = -1;  // a failed init is ignored
  ASSERT_NE(tav_init("P", "D", fakes_table()), nullptr);
  // The failed ROM init neither stops the walk over the table nor is repeated.
  for (int i = 0; i < 4; i++) EXPECT_EQ(g_fakes[i].init_calls, 1) << i;
}

// Two entries over one table of hooks: each hook call gets its own entry's record.
struct TwinRecord {
  int init_calls = 0;
  std::string state;
};
// The comma operator counts the call and then returns 0 for success, whatever the count is.
int twin_init(void *self) { return ++static_cast<TwinRecord *>(self)->init_calls, 0; }
// Hands out the state of the record it was given and reports it as the last item, so one call
// finishes the entry.
int twin_info(void *self, char *state, size_t size, int *status) {
  snprintf(state, size, "%s", static_cast<TwinRecord *>(self)->state.c_str());
  *status = TAV_HOOK_LAST;
  return 0;
}

// Both entries share the same hooks, so only the record pointer can tell them apart. If the core
// passed the wrong one, a count would be off or both reports would carry the same state.
TEST_F(SessionTest, EveryHookIsGivenTheRecordOfItsEntry) {
  static const tav_service_t twin = {"TWIN", twin_init, twin_info, nullptr, nullptr};
  TwinRecord first, second;
  first.state = "first";
  second.state = "second";
  const tav_service_slot_t table[] = {{&twin, &first}, {&twin, &second}, {nullptr, nullptr}};
  session_ = tav_init("P", "D", table);
  ASSERT_NE(session_, nullptr);
  EXPECT_EQ(first.init_calls, 1);
  EXPECT_EQ(second.init_calls, 1);
  tav_connection(session_, capture_publish, &g_publish_token);
  tav_on_connected(session_);
  // Drops whatever connecting may have published, so that reports 0 and 1 are those of the two
  // entries.
  g_published.clear();
  // The limit of three steps makes a core that publishes too little fail the count below instead
  // of looping forever.
  for (int i = 0; i < 3 && g_published.size() < 2; i++) step();
  ASSERT_EQ(g_published.size(), 2u);
  EXPECT_STREQ(report(0).data.dev_inf.state, "first");
  EXPECT_STREQ(report(1).data.dev_inf.state, "second");
}

TEST_F(SessionTest, InitRefusesMissingNamesAndNamesWhoseTopicsDoNotFit) {
  fakes_daemon_layout();
  // The downstream topic takes 26 characters besides the names; 37 for both still fit.
  const std::string p18(18, 'p'), d19(19, 'd'), d20(20, 'd'), d38(38, 'd');
  struct Case {
    const char *product;
    const char *device;
    bool accepted;
  };
  // 18 + 19 characters of names give a topic of 26 + 37 = 63, which with the terminator fills 64
  // bytes; 18 + 20 give 64 and are refused. An empty product passes as a name, so its case is
  // refused for the 38 characters of the device alone.
  const Case cases[] = {
      {"P", nullptr, false},
      {nullptr, "D", false},
      {p18.c_str(), d20.c_str(), false},
      {p18.c_str(), d19.c_str(), true},
      {"", d38.c_str(), false},
  };
  for (const Case &c : cases) {
    // Each case starts with fresh counts and an empty log, or the checks below would see the calls
    // of the case before.
    fakes_reset();
    fakes_daemon_layout();
    log_.clear();
    tav_session_t *session = tav_init(c.product, c.device, fakes_table());
    EXPECT_EQ(session != nullptr, c.accepted);
    EXPECT_EQ(log_.has("invalid input args\n"), !c.accepted);
    // A refused call does not touch the table.
    EXPECT_EQ(g_fakes[SYS].init_calls, c.accepted ? 1 : 0);
    if (session != nullptr) {
      EXPECT_EQ(strlen(session->down_topic), 63u);
      EXPECT_EQ(std::string(session->down_topic),
                "/sys/" + p18 + "/" + d19 + "/security/downstream");
    }
  }
}

// Entries are checked as the table is walked, not all beforehand: SYS and ROM have had their init
// by the time the nameless entry is met, and NETFILTER after it is not reached. A null result
// therefore does not mean that no hook ran.
TEST_F(SessionTest, InitRefusesAnEntryWithoutNameAfterTheEarlierInits) {
  fakes_daemon_layout();
  g_fakes[FSCAN].name = "";
  fakes_install(4);
  EXPECT_EQ(tav_init("P", "D", fakes_table()), nullptr);
  EXPECT_TRUE(log_.has("invalid service 2\n"));
  EXPECT_EQ(g_fakes[SYS].init_calls, 1);
  EXPECT_EQ(g_fakes[ROM].init_calls, 1);
  EXPECT_EQ(g_fakes[FSCAN].init_calls, 0);
  EXPECT_EQ(g_fakes[NETFILTER].init_calls, 0);
}

TEST_F(SessionTest, InitTakesEightRecordsAndRefusesANinth) {
  fakes_install(TAV_MAX_SERVICES);
  EXPECT_NE(tav_init("P", "D", fakes_table()), nullptr);
  for (int i = 0; i < TAV_MAX_SERVICES; i++) EXPECT_EQ(g_fakes[i].init_calls, 1) << i;

  fakes_reset();
  fakes_install(TAV_MAX_SERVICES + 1);
  log_.clear();
  EXPECT_EQ(tav_init("P", "D", fakes_table()), nullptr);
  // The index counts from zero, so 8 is the ninth entry.
  EXPECT_TRUE(log_.has("invalid service 8\n"));
  EXPECT_EQ(g_fakes[TAV_MAX_SERVICES].init_calls, 0);  // never initialised
}

TEST_F(SessionTest, InitAgainReturnsTheSameRecordReset) {
  fakes_daemon_layout();
  tav_session_t *session = open_session();
  send_attest(5);
  step();
  // Makes sure that a job is under way, otherwise the idle state after the second init would prove
  // nothing.
  ASSERT_NE(session->step, TAV_STEP_IDLE);
  // A second init gives back the same pointer, so earlier holders of the session see it reset: the
  // job is dropped and the publisher unwired, and tav_connection has to be called again.
  EXPECT_EQ(tav_init("TAV_LINUX", "TAV_LINUX_DEV", fakes_table()), session);
  EXPECT_EQ(tav_job_load(session), TAV_JOB_NONE);
  EXPECT_EQ(session->step, TAV_STEP_IDLE);
  EXPECT_EQ(session->last_info_ms, 0u);
  EXPECT_EQ(session->publish_cb, nullptr);
  EXPECT_EQ(session->user_data, nullptr);
}

TEST_F(SessionTest, ConnectedOnlyBetweenOnConnectedAndOnDisconnected) {
  fakes_daemon_layout();
  tav_session_t *session = open_session(false);
  EXPECT_FALSE(session->connected);
  tav_on_connected(session);
  EXPECT_TRUE(session->connected);
  tav_on_disconnected(session);
  EXPECT_FALSE(session->connected);
  tav_on_connected(session);
  tav_connection(session, capture_publish, &g_publish_token);  // rewiring disconnects
  EXPECT_FALSE(session->connected);
}

TEST_F(SessionTest, SubTopicReplacesTheDownstreamTopicWhenItFits) {
  fakes_daemon_layout();
  tav_session_t *session = open_session();
  const std::string original = session->down_topic;

  EXPECT_EQ(tav_sub_topic(nullptr, "/x"), nullptr);
  EXPECT_TRUE(log_.has("invalid input args\n"));

  // A null topic is a query: it changes nothing and returns the topic in use. Both sides are char
  // pointers, so this compares addresses, and the next line compares the text.
  EXPECT_EQ(tav_sub_topic(session, nullptr), session->down_topic);
  EXPECT_EQ(original, session->down_topic);

  log_.clear();
  // 63 characters are the longest that fit with the terminator. The 64 are tried first, to show
  // that a refusal leaves the old topic whole and not cut short or half copied.
  const std::string t64(64, 't'), t63(63, 'u');
  EXPECT_EQ(tav_sub_topic(session, t64.c_str()), nullptr);
  EXPECT_EQ(original, session->down_topic);
  EXPECT_EQ(tav_sub_topic(session, t63.c_str()), session->down_topic);
  EXPECT_EQ(t63, session->down_topic);
  // Unlike null, an empty string is a topic like any other and replaces the one in use.
  EXPECT_EQ(tav_sub_topic(session, ""), session->down_topic);
  EXPECT_STREQ(session->down_topic, "");
  EXPECT_TRUE(log_.messages().empty());  // neither refusal nor change is logged
}

// Finalizing neither clears the magic nor disconnects, so it may be repeated and even takes null.
// Each call logs its text and then an empty message.
TEST_F(SessionTest, FinalOnlyLogs) {
  fakes_daemon_layout();
  tav_session_t *session = open_session();
  tav_final(session);
  tav_final(session);
  tav_final(nullptr);
  std::vector<std::string> expected;
  for (int i = 0; i < 3; i++) expected.insert(expected.end(), {"tav session finalized.", ""});
  EXPECT_EQ(log_.messages(), expected);
  EXPECT_EQ(session->magic, TAV_SESSION_MAGIC);
  EXPECT_TRUE(session->connected);
}

// ---- Assertion ------------------------------------------------------------------------

// The state letter of a process in /proc/<pid>/stat ('S' sleeping, 'R' running, ...).
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold spaces or ')', so the search runs
  // from the end. In "42 (a b) S 1" the last ')' is at 7 and the state two further on, at 9. A
  // file that cannot be read gives an empty line and '?'.
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
}

// One call that must not return. call runs in a forked child, and where is the position and
// function that the assertion logs, matched as exact text.
struct AssertCase {
  const char *name;
  std::function<void(tav_session_t *)> call;
  const char *first_line;  // logged before the assertion lines, or null
  const char *where;
};

// Found by GoogleTest through the argument type; without it a failing case would be printed as raw
// bytes.
void PrintTo(const AssertCase &c, std::ostream *out) { *out << c.name; }

class AssertionTest : public CoreTest, public ::testing::WithParamInterface<AssertCase> {};

tav_session_t g_foreign;  // a record that tav_init never made

TEST_P(AssertionTest, LogsTheSourceLineAndStopsTheCallerForGood) {
  fakes_daemon_layout();
  tav_session_t *session = open_session();
  memset(&g_foreign, 0, sizeof g_foreign);
  g_foreign.magic = 0x12345678;
  // Output still buffered at the fork would be in both processes and could be printed twice.
  fflush(nullptr);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    GetParam().call(session);
    // _exit skips the exit handlers and buffers inherited from the test program, which belong to
    // the parent.
    _exit(0);  // returning is the fault under test
  }

  const std::string where = std::string("system/core/tav/libs/libtav/src/core/tav_core ") +
                            GetParam().where;
  bool logged = eventually([&] { return log_.has(where); }, std::chrono::seconds(30));
  int status = 0;
  // With WNOHANG the result is 0 while the child still runs and its pid once it has exited, which
  // would mean that the call returned. It is asked only after the wait for the log, so the child
  // has had time to reach the assertion.
  pid_t gone = waitpid(child, &status, WNOHANG);
  // Blocked, not spinning: the thread sleeps once it has logged.
  char state = '?';
  bool sleeping = gone == 0 && eventually([&] { return (state = process_state(child)) == 'S'; }, std::chrono::seconds(30));
  // A blocked child never ends by itself. It is killed and reaped before the checks, so no outcome
  // of them leaves a process behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  EXPECT_TRUE(logged) << log_.text();
  EXPECT_EQ(gone, 0) << "the call returned";
  EXPECT_TRUE(sleeping) << "state " << state;
  std::vector<std::string> expected;
  if (GetParam().first_line) expected.insert(expected.end(), {GetParam().first_line, ""});
  expected.insert(expected.end(), {"ASSERT FAILURE:", "", where, ""});
  EXPECT_EQ(log_.messages(), expected);
}

int other_publish(const char *, const uint8_t *, unsigned long, void *) { return 0; }

// tav_connection logs a reason before it asserts, and asserts at one place for missing arguments
// and at another for a wrong magic. The two link-state calls log no reason and use one place for
// both a null and a foreign session.
const AssertCase kAssertCases[] = {
    {"ConnectionWithoutSession",
     [](tav_session_t *) { tav_connection(nullptr, other_publish, &g_publish_token); },
     "invalid input args", "(294): tav_connection"},
    {"ConnectionWithoutCallback",
     [](tav_session_t *s) { tav_connection(s, nullptr, &g_publish_token); }, "invalid input args",
     "(294): tav_connection"},
    {"ConnectionWithoutUserData", [](tav_session_t *s) { tav_connection(s, other_publish, nullptr); },
     "invalid input args", "(294): tav_connection"},
    {"ConnectionWithForeignSession",
     [](tav_session_t *) { tav_connection(&g_foreign, other_publish, &g_publish_token); },
     "invalid session magic, 0x12345678", "(300): tav_connection"},
    {"OnConnectedWithoutSession", [](tav_session_t *) { tav_on_connected(nullptr); }, nullptr,
     "(315): tav_on_connected"},
    {"OnConnectedWithForeignSession", [](tav_session_t *) { tav_on_connected(&g_foreign); },
     nullptr, "(315): tav_on_connected"},
    {"OnDisconnectedWithoutSession", [](tav_session_t *) { tav_on_disconnected(nullptr); },
     nullptr, "(326): tav_on_disconnected"},
    {"OnDisconnectedWithForeignSession", [](tav_session_t *) { tav_on_disconnected(&g_foreign); },
     nullptr, "(326): tav_on_disconnected"},
};

INSTANTIATE_TEST_SUITE_P(Calls, AssertionTest, ::testing::ValuesIn(kAssertCases),
                         [](const ::testing::TestParamInfo<AssertCase> &p) {
                           // The name becomes part of the test name, so it must be unique in the
                           // table and hold only letters, digits and underscores.
                           return std::string(p.param.name);
                         });

}  // namespace
