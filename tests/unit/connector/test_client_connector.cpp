// Tests of the connector over a real local socket in a temporary directory, its receive
// loop on a thread of its own: construction, sending reports to the recorded peer, the
// publish bridge and the main thread's loop entry.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "connector_test_util.h"
#include "encoded_command.h"
#include "tav_daemon.h"

using namespace connector_test;

namespace {

// The five encoded bytes of the frame format's first worked example.
const std::string kReport("\x08\x01\x12\x01\x41", 5);

class Connector : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    path_ = dir_.file("logd_client");
    // Listening already, as the socket from init or from the socket library is, so peers
    // can connect before the loop's first pass.
    const int fd = bound_socket(path_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(listen(fd, 8), 0);
    cc_ = new ClientConnector(fd, path_.c_str(), &settings_);
    ASSERT_TRUE(cc_->hasTask());
    log_.clear();
  }
  void TearDown() override {
    stop();
    if (agent_ >= 0) close(agent_);
    delete cc_;
    AgentFixture::TearDown();
  }

  void start() {
    loop_ = std::thread([this] { cc_->runClientLoop(); });
  }
  void stop() {
    if (!loop_.joinable()) return;
    cc_->stopClientLoop();
    loop_.join();
  }

  // Connects as the agent and sends "connected"; true once the link is up.
  bool connect_agent() {
    agent_ = connect_to(path_);
    if (agent_ < 0 || !write_all(agent_, message_frame("client_conn_status", STATUS_CONNECTED))) return false;
    return eventually([] { return sagent_connected(); });
  }

  ipc_comm_context_t *comm_task() const { return cc_->task(); }
  // The socket of the oldest connection the task holds, or -1.
  int first_client_fd() {
    std::lock_guard<std::mutex> lock(cc_->task()->clients_lock);
    return cc_->task()->clients ? cc_->task()->clients->fd : -1;
  }

  TempDir dir_{"tav-connector"};
  std::string path_;
  ClientConnector *cc_ = nullptr;
  std::thread loop_;
  int agent_ = -1;
};

TEST_F(Connector, SocketIsOpenToEveryLocalProcess) {
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(Connector, WithoutSocketNothingIsServedAndEverySendFails) {
  delete cc_;
  log_.clear();
  cc_ = new ClientConnector(-1, path_.c_str(), &settings_);
  EXPECT_TRUE(log_.has("Get client socket -1."));
  EXPECT_TRUE(log_.has("Get client socket error."));
  EXPECT_FALSE(cc_->hasTask());
  cc_->runClientLoop();  // returns at once
  EXPECT_EQ(cc_->sendSOCMessage(kReport.data(), kReport.size()), 1);
  EXPECT_TRUE(log_.has("GetClientSocket error"));
}

// The connector says at start which uid it serves the agent as.
TEST_F(Connector, StartLogsTheUidTheAgentIsServedAs) {
  const struct {
    int64_t uid;
    std::string line;
  } cases[] = {{0, "serving the security agent " + self_exe_file() + " as uid 0"},
               {1000, "serving the security agent " + self_exe_file() + " as uid 1000"},
               {TAV_SAGENT_ANY_UID, "serving the security agent " + self_exe_file() + " of any uid"}};
  for (const auto &c : cases) {
    settings_.sagent_uid = c.uid;
    delete cc_;
    log_.clear();
    cc_ = new ClientConnector(-1, path_.c_str(), &settings_);
    EXPECT_TRUE(log_.has(c.line)) << c.line;
  }
}

TEST_F(Connector, ReportBeforeAnyPeerFailsAndLowersTheLink) {
  set_sagent_connected(true);
  log_.clear();
  EXPECT_EQ(cc_->sendSOCMessage(kReport.data(), kReport.size()), 1);
  const std::vector<std::string> expected = {"GetClientSocket error", "CheckClientSocket failed, set disconnected.",
                                             "set client disconnected.", "sendSOCMessage, get socket error, fd = -1"};
  EXPECT_EQ(log_.messages(), expected);
  EXPECT_FALSE(sagent_connected());
}

TEST_F(Connector, NullReportIsRefused) {
  EXPECT_EQ(cc_->sendSOCMessage(nullptr, 5), 1);
  EXPECT_EQ(log_.messages(), std::vector<std::string>{"sendSOCMessage, msg is nullptr"});
}

TEST_F(Connector, ReportGoesToTheAgentAsOneFrame) {
  start();
  ASSERT_TRUE(connect_agent());
  log_.clear();
  EXPECT_EQ(cc_->sendSOCMessage(kReport.data(), kReport.size()), 0);
  std::string header;
  ASSERT_TRUE(read_exact(agent_, &header, 4, 5000));
  EXPECT_EQ(header, "000f");
  std::string body;
  ASSERT_TRUE(read_exact(agent_, &body, 15, 5000));
  EXPECT_EQ(body, "soc_ul,5," + kReport + std::string(1, '\0'));
  // A sent report adds no line: the core logged it.
  EXPECT_EQ(log_.messages(), std::vector<std::string>{});
}

TEST_F(Connector, ReportsGoOnlyToTheConnectionTheAgentLastSpokeOn) {
  start();
  ASSERT_TRUE(connect_agent());
  const int second = connect_to(path_);
  ASSERT_GE(second, 0);
  // A connection on which the agent has said nothing gets nothing.
  ASSERT_EQ(cc_->sendSOCMessage(kReport.data(), kReport.size()), 0);
  std::string body;
  EXPECT_TRUE(read_frame(agent_, &body));
  EXPECT_TRUE(stays_silent(second));

  log_.clear();
  ASSERT_TRUE(write_all(second, message_frame("client_conn_status", STATUS_CONNECTED)));
  ASSERT_TRUE(eventually([&] { return log_.has("set client connected."); }));
  ASSERT_EQ(cc_->sendSOCMessage(kReport.data(), kReport.size()), 0);
  EXPECT_TRUE(read_frame(second, &body));
  // The first session was told that another took its place, and closed: no report after.
  std::string rest;
  ASSERT_TRUE(reads_end(agent_, 5000, &rest));
  EXPECT_EQ(rest, superseded_frame());
  close(second);
}

// One agent session at a time: the connection that said "connected" before is told and
// closed, the link stays up, and the later one gets every report from then on (a job under
// way goes on there). A connection that speaks again after the notice changes nothing.
TEST_F(Connector, ASecondSessionOfTheAgentEndsTheFirstWithANotice) {
  start();
  ASSERT_TRUE(connect_agent());
  const int second = connect_to(path_);
  ASSERT_GE(second, 0);
  log_.clear();
  // A command on the new connection takes the session as well as "connected" does.
  const std::string cmd = encoded_command(Message_ats_cmd_tag, 5);
  ASSERT_TRUE(write_all(second, message_frame("soc_dl", cmd)));
  std::string rest;
  ASSERT_TRUE(reads_end(agent_, 5000, &rest));
  EXPECT_EQ(rest, superseded_frame());
  EXPECT_TRUE(eventually([&] { return logged_with(log_, "the security agent's session on connection 1 is replaced by "
                                                        "connection 2 (socket ", format("pid %d); the old one is closed", getpid())); }));
  EXPECT_TRUE(eventually([&] { return IpcCommTaskClientCount(cc_->task()) == 1; }));
  EXPECT_TRUE(sagent_connected());
  ASSERT_EQ(cc_->sendSOCMessage(kReport.data(), kReport.size()), 0);
  std::string body;
  EXPECT_TRUE(read_frame(second, &body));
  EXPECT_EQ(body, "soc_ul,5," + kReport + std::string(1, '\0'));
  // The same connection speaking again is the same session: nobody is told anything.
  log_.clear();
  ASSERT_TRUE(write_all(second, message_frame("client_conn_status", STATUS_CONNECTED)));
  ASSERT_TRUE(eventually([&] { return log_.has("set client connected."); }));
  EXPECT_FALSE(logged_with(log_, "is replaced by", ""));
  EXPECT_TRUE(stays_silent(second));
  close(second);
}

// The socket may be listening before the loop runs: an agent that connects and speaks
// before the loop's first pass is still known by its frames (the kernel attaches the
// sender's credentials to what waits in a connection not yet accepted).
TEST_F(Connector, AgentThatSpeaksBeforeTheLoopRunsIsServed) {
  agent_ = connect_to(path_);
  ASSERT_GE(agent_, 0);
  ASSERT_TRUE(write_all(agent_, message_frame("client_conn_status", STATUS_CONNECTED)));
  start();
  EXPECT_TRUE(eventually([] { return sagent_connected(); }));
}

// The agent's connection closing without "disconnected" (the agent died) takes the link
// down at once and leaves no target; the next report fails.
TEST_F(Connector, AgentConnectionThatClosesLowersTheLinkAndClearsTheTarget) {
  start();
  ASSERT_TRUE(connect_agent());
  close(agent_);
  agent_ = -1;
  ASSERT_TRUE(eventually([&] { return log_.has("IPC socket peer disconnected"); }));
  EXPECT_TRUE(eventually([] { return !sagent_connected(); }));
  int fd = 0, pid = 0;
  cc_->getClientPeer(&fd, &pid);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(cc_->clientConnection(), 0u);
  EXPECT_EQ(cc_->sendSOCMessage(kReport.data(), kReport.size()), 1);
  EXPECT_TRUE(log_.has("CheckClientSocket failed, set disconnected."));
  EXPECT_FALSE(sagent_connected());
}

// A new connection that gets the socket number of the agent's closed one, from the same
// process id, has not identified itself: it is no report target.
TEST_F(Connector, ConnectionWithTheClosedTargetsSocketAndPidGetsNoReport) {
  start();
  ASSERT_TRUE(connect_agent());
  int old_fd = -1, old_pid = -1;
  cc_->getClientPeer(&old_fd, &old_pid);
  close(agent_);
  agent_ = -1;
  ASSERT_TRUE(eventually([&] { return log_.has("current client number = 0"); }));
  agent_ = connect_to(path_);
  ASSERT_GE(agent_, 0);
  // The daemon reuses the lowest free number: the newcomer's socket is the old one's.
  ASSERT_TRUE(eventually([&] { return IpcCommTaskClientCount(comm_task()) == 1; }));
  ASSERT_EQ(first_client_fd(), old_fd);
  set_sagent_connected(true);
  EXPECT_EQ(cc_->sendSOCMessage(kReport.data(), kReport.size()), 1);
  EXPECT_TRUE(stays_silent(agent_));
  EXPECT_FALSE(sagent_connected());
}

TEST_F(Connector, DeviceInformationIsAnsweredOnTheRequestingConnection) {
  start();
  agent_ = connect_to(path_);
  ASSERT_GE(agent_, 0);
  ASSERT_TRUE(write_all(agent_, message_frame("req_info", REQ_DEVINFO)));
  std::string body;
  ASSERT_TRUE(read_frame(agent_, &body));
  EXPECT_EQ(body.compare(0, 10, "resp_info,"), 0) << body;
  EXPECT_NE(body.find("managed_id:"), std::string::npos) << body;
  EXPECT_FALSE(sagent_connected());
}

TEST_F(Connector, DeviceInformationIsNotGivenToAnotherExecutable) {
  use_agent_path("/system/bin/sagent");
  start();
  agent_ = connect_to(path_);
  ASSERT_GE(agent_, 0);
  ASSERT_TRUE(write_all(agent_, message_frame("req_info", REQ_DEVINFO)));
  ASSERT_TRUE(eventually([&] { return log_.has(format("peer %d is not the security agent: %s", getpid(), self_exe().c_str())); }));
  // Told at once: the end of the stream, and nothing before it.
  EXPECT_TRUE(reads_end(agent_));
  EXPECT_FALSE(log_.has("reply device info"));
}

// A process that connects and forks: the child keeps the socket and speaks on it. The
// frames are the child's, not the connecting process's, and are refused; the link stays
// down until the connecting process itself says "connected".
TEST_F(Connector, FramesOfAChildHoldingTheAgentsConnectionAreRefused) {
  start();
  agent_ = connect_to(path_);
  ASSERT_GE(agent_, 0);
  const std::string connected = message_frame("client_conn_status", STATUS_CONNECTED);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(write(agent_, connected.data(), connected.size()) == static_cast<ssize_t>(connected.size()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(eventually([&] { return log_.has(format("peer %d is not the security agent: %s", getpid(), self_exe().c_str())); }));
  EXPECT_FALSE(sagent_connected());
  EXPECT_FALSE(log_.has("client informs connect"));
  ASSERT_TRUE(write_all(agent_, connected));
  EXPECT_TRUE(eventually([] { return sagent_connected(); }));
}

// A recorded peer that never reads blocks the agent thread in its report; the loop goes on
// accepting and answering on other connections meanwhile.
TEST_F(Connector, ReportBlockedOnOneConnectionHoldsUpNoOther) {
  IpcCommTaskSetSendTimeout(cc_->task(), 60000);
  start();
  ASSERT_TRUE(connect_agent());
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::thread reporter([&] {
    const std::string report(1000, 'r');
    while (!stop && cc_->sendSOCMessage(report.data(), report.size()) == 0) ++sent;
  });
  // Wait until the reports stop getting through: the agent's socket buffer is full.
  long last = -1;
  ASSERT_TRUE(eventually([&] {
    const long now = sent;
    const bool still = now > 0 && now == last;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return still;
  }));
  const int other = connect_to(path_);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(write_all(other, message_frame("req_info", REQ_DEVINFO)));
  std::string body;
  const bool answered = read_frame(other, &body, 5000);
  stop = true;
  close(agent_);  // the blocked report fails now
  agent_ = -1;
  reporter.join();
  close(other);
  ASSERT_TRUE(answered);
  EXPECT_EQ(body.compare(0, 10, "resp_info,"), 0) << body;
}

// ---- The publish bridge -----------------------------------------------------------------

class Publish : public Connector {
 protected:
  void SetUp() override {
    Connector::SetUp();
    bridge_.connector = cc_;
  }
  void TearDown() override {
    if (bridge_.connector) {
      stop();
      release_client_connector(&bridge_);
      cc_ = nullptr;
    }
    Connector::TearDown();
  }
  // What the session is wired to: handed back with every publish.
  void *user_data() { return &bridge_; }
  publish_bridge_t bridge_;
};

TEST_F(Publish, SentReportCountsAsPublished) {
  start();
  ASSERT_TRUE(connect_agent());
  log_.clear();
  EXPECT_EQ(on_publish("topic", reinterpret_cast<const uint8_t *>(kReport.data()), kReport.size(), user_data()), 0);
  std::string body;
  EXPECT_TRUE(read_frame(agent_, &body));
  EXPECT_EQ(log_.messages(), std::vector<std::string>{});
}

TEST_F(Publish, ReportWithoutPeerIsAnError) {
  EXPECT_EQ(on_publish("topic", reinterpret_cast<const uint8_t *>(kReport.data()), kReport.size(), user_data()), -1);
  EXPECT_TRUE(log_.has("on_publish report error"));
}

TEST_F(Publish, ReportOfASessionWiredToNoBridgeIsAnError) {
  start();
  ASSERT_TRUE(connect_agent());
  log_.clear();
  EXPECT_EQ(on_publish("topic", reinterpret_cast<const uint8_t *>(kReport.data()), kReport.size(), nullptr), -1);
  EXPECT_EQ(log_.messages(), std::vector<std::string>{"on_publish report error"});
}

TEST_F(Publish, ReportAfterTheConnectorIsDestroyedIsAnError) {
  start();
  ASSERT_TRUE(connect_agent());
  stop();
  release_client_connector(&bridge_);
  cc_ = nullptr;
  EXPECT_EQ(bridge_.connector, nullptr);
  log_.clear();
  EXPECT_EQ(on_publish("topic", reinterpret_cast<const uint8_t *>(kReport.data()), kReport.size(), user_data()), -1);
  EXPECT_EQ(log_.messages(), std::vector<std::string>{"on_publish report error"});
}

TEST_F(Publish, DestructionWaitsForAPublishUnderWay) {
  start();
  ASSERT_TRUE(connect_agent());
  // The agent keeps reading, so no send waits for room; its end sees the close.
  const int agent = agent_;
  std::thread drain([agent] {
    char buf[4096];
    while (recv(agent, buf, sizeof buf, 0) > 0) {
    }
  });
  // Publishes race the destruction; each one either went out whole or found no connector.
  std::thread publisher([this] {
    for (int i = 0; i < 200; ++i) {
      on_publish("topic", reinterpret_cast<const uint8_t *>(kReport.data()), kReport.size(), user_data());
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop();
  release_client_connector(&bridge_);
  cc_ = nullptr;
  publisher.join();
  drain.join();
  EXPECT_EQ(on_publish("topic", reinterpret_cast<const uint8_t *>(kReport.data()), kReport.size(), user_data()), -1);
}

// ---- The receive loop's sleep -----------------------------------------------------------

// The connector has no timed work of its own: with the agent connected and identified, and
// nothing else open, the loop's next wait has no limit (it wakes for a peer, not a clock).
TEST_F(Connector, TheLoopSleepsWithoutLimitWhileTheAgentIsConnected) {
  ipc_comm_context_t *task = comm_task();
  ASSERT_EQ(IpcCommTaskStart(task), 0);
  agent_ = connect_to(path_);
  ASSERT_TRUE(write_all(agent_, message_frame("client_conn_status", STATUS_CONNECTED)));
  for (int pass = 0; pass < 100 && !sagent_connected(); ++pass) IpcCommTaskPass(task, 100);
  ASSERT_TRUE(sagent_connected());
  EXPECT_EQ(IpcCommTaskNextWait(task), -1);
}

}  // namespace
