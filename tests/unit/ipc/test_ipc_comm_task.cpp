// Tests of the communication task over a real local socket in a temporary directory,
// with its loop running on a thread of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ipc_comm_task.h"
#include "ipc_message.h"
#include "ipc_test_util.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

std::atomic<long> g_ticks{0};
std::atomic<long> g_tick_arg_sum{0};

void count_tick(long a, long b) {
  ++g_ticks;
  g_tick_arg_sum = a + b;
}

sockaddr_un address_of(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  return addr;
}

int bound_socket(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const sockaddr_un addr = address_of(path);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Only async-signal-safe calls, so a forked child may use it.
int connect_to(const sockaddr_un &addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A "req_info" frame with this payload.
std::string request(const std::string &payload) {
  char field[8];
  snprintf(field, sizeof field, "%zx", payload.size());
  return frame_of("req_info," + std::string(field) + "," + payload + std::string(1, '\0'));
}

// A server task on a socket bound in a temporary directory, its loop on a thread.
class CommTask : public ::testing::Test {
 protected:
  CommTask() : table_(daemon_entries()) {
    g_ticks = 0;
    path_ = dir_.file("s");
    const int fd = bound_socket(path_);
    EXPECT_GE(fd, 0);
    task_ = IpcCommTaskInit("test_task", IPC_COMM_TASK_SERVER, fd, table_.table());
  }
  ~CommTask() override {
    // Peers close first, so even a loop stuck in a read would get to the stop request.
    for (int fd : peers_) close(fd);
    stop();
    IpcCommTaskDestroy(task_);
  }

  void start() {
    loop_ = std::thread([this] { IpcCommTaskLoop(task_, count_tick, 0, 1000, 0, 100000); });
    // The first tick comes after the socket is listening.
    EXPECT_TRUE(eventually([] { return g_ticks > 0; }));
  }
  void stop() {
    if (!loop_.joinable()) return;
    IpcCommTaskStop(task_);
    loop_.join();
  }
  int connect_peer() {
    const int fd = connect_to(address_of(path_));
    EXPECT_GE(fd, 0);
    peers_.push_back(fd);
    return fd;
  }
  void close_peer(int fd) {
    peers_.erase(std::remove(peers_.begin(), peers_.end(), fd), peers_.end());
    close(fd);
  }
  CallRecorder &recorder() { return table_.recorder(); }

  LogCapture log_;
  TempDir dir_{"tav-ipc"};
  std::string path_;
  RecordingTable table_;
  ipc_comm_context_t *task_ = nullptr;
  std::thread loop_;
  std::vector<int> peers_;
};

TEST_F(CommTask, CreationIsLogged) {
  ASSERT_NE(task_, nullptr);
  EXPECT_STREQ(task_->name, "test_task");
  EXPECT_EQ(task_->clients, nullptr);
  EXPECT_TRUE(log_.has("create a new CommTask with name : test_task"));
}

TEST(CommTaskStart, InvalidListeningSocketReturnsAtOnceWithoutTick) {
  LogCapture log;
  g_ticks = 0;
  ipc_comm_context_t *task = IpcCommTaskInit("none", IPC_COMM_TASK_SERVER, -1, nullptr);
  ASSERT_NE(task, nullptr);
  IpcCommTaskLoop(task, count_tick, 0, 1000, 0, 0);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"create a new CommTask with name : none",
                                                      "invalid socket, failed to start unbound listener",
                                                      "Task recv loop done"}));
  EXPECT_EQ(g_ticks, 0);
  IpcCommTaskDestroy(task);
}

TEST(CommTaskStart, SocketThatCannotListenReturnsAtOnce) {
  LogCapture log;
  g_ticks = 0;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[1]);
  ipc_comm_context_t *task = IpcCommTaskInit("pipe", IPC_COMM_TASK_SERVER, p[0], nullptr);
  IpcCommTaskLoop(task, count_tick, 0, 1000, 0, 0);
  EXPECT_TRUE(log.has(std::string("listen communication socket error: ") + strerror(ENOTSOCK)));
  EXPECT_TRUE(log.has("Task recv loop done"));
  EXPECT_EQ(g_ticks, 0);
  IpcCommTaskDestroy(task);  // closes the pipe
}

TEST_F(CommTask, TickIsCalledWithItsArguments) {
  start();
  EXPECT_TRUE(eventually([] { return g_ticks > 5; }));
  EXPECT_EQ(g_tick_arg_sum, 100000);
  stop();
  EXPECT_TRUE(log_.has("Task recv loop done"));
}

TEST_F(CommTask, OnePeerClosesTheOtherIsStillServed) {
  start();
  const int a = connect_peer();
  const int b = connect_peer();
  ASSERT_TRUE(write_bytes(a, request("a")));
  ASSERT_TRUE(write_bytes(b, request("b")));
  ASSERT_TRUE(recorder().wait_for(2));
  close_peer(a);
  EXPECT_TRUE(eventually_logged(log_, "current client number = 1"));
  EXPECT_TRUE(log_.has("IPC socket peer disconnected"));
  ASSERT_TRUE(write_bytes(b, request("b2")));
  ASSERT_TRUE(recorder().wait_for(3));
  const std::vector<HandlerCall> calls = recorder().calls();
  EXPECT_EQ(calls[2].payload, "b2");
  const HandlerCall &first_b = calls[0].payload == "b" ? calls[0] : calls[1];
  EXPECT_EQ(calls[2].fd, first_b.fd);
}

TEST_F(CommTask, TickGoesOnAfterTheLastPeerCloses) {
  start();
  const int a = connect_peer();
  ASSERT_TRUE(write_bytes(a, request("a")));
  ASSERT_TRUE(recorder().wait_for(1));
  close_peer(a);
  EXPECT_TRUE(eventually_logged(log_, "current client number = 0"));
  const long ticks = g_ticks;
  EXPECT_TRUE(eventually([&] { return g_ticks > ticks + 10; }));
}

TEST_F(CommTask, AcceptIsLoggedAndThePeerPidRecorded) {
  start();
  const int a = connect_peer();
  ASSERT_TRUE(write_bytes(a, request("a")));
  ASSERT_TRUE(recorder().wait_for(1));
  const HandlerCall call = recorder().calls()[0];
  EXPECT_TRUE(log_.has("accept communication socket successfully : " + std::to_string(call.fd)));
  EXPECT_EQ(call.pid, getpid());
  EXPECT_EQ(CheckClientSocket(task_, call.fd, call.pid), 1);
  EXPECT_FALSE(log_.has("GetClientSocket error"));
}

// A recorded peer that never reads must not hold the sender (and, behind the send lock,
// every other sender) for ever: the send gives up after the limit and the connection goes.
TEST_F(CommTask, PeerThatStopsReadingIsCutOffAfterTheSendTimeLimit) {
  const unsigned int saved_limit = g_ipc_send_timeout_ms;
  g_ipc_send_timeout_ms = 200;
  start();
  const int a = connect_peer();
  ASSERT_TRUE(write_bytes(a, request("a")));
  ASSERT_TRUE(recorder().wait_for(1));
  const int server_fd = recorder().calls()[0].fd;

  const std::string report(60000, 'r');
  ipc_message_t msg{};
  ASSERT_EQ(CreateZepMessage(IPC_MSG_SOC_UL, &msg, report.data(), report.size()), 0);
  int rc = 0;
  for (int i = 0; i < 1000 && rc == 0; ++i) rc = SendZepMessage(server_fd, &msg);
  free(msg.data);
  g_ipc_send_timeout_ms = saved_limit;

  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(log_.has("peer of socket " + std::to_string(server_fd) + " stopped reading, connection shut down"));
  EXPECT_TRUE(eventually_logged(log_, "current client number = 0"));
}

TEST_F(CommTask, SendToWritesOnlyToTheRecordedPeer) {
  start();
  const int a = connect_peer();
  ASSERT_TRUE(write_bytes(a, request("a")));
  ASSERT_TRUE(recorder().wait_for(1));
  const HandlerCall call = recorder().calls()[0];

  ipc_message_t msg{};
  ASSERT_EQ(CreateZepMessage(IPC_MSG_SOC_UL, &msg, "\x08\x01", 2), 0);
  EXPECT_EQ(IpcCommTaskSendTo(task_, call.fd, call.pid + 1, &msg), IPC_SEND_NO_PEER);
  EXPECT_TRUE(log_.has("GetClientSocket error"));
  EXPECT_EQ(IpcCommTaskSendTo(task_, call.fd, call.pid, &msg), 0);
  free(msg.data);

  // Only the second send reached the peer: one frame, "soc_ul,2,<2 bytes>" and its zero.
  const std::string expected = frame_of(std::string("soc_ul,2,\x08\x01", 11) + std::string(1, '\0'));
  std::string got(expected.size() + 1, '\0');
  ASSERT_EQ(recv(a, &got[0], got.size(), 0), static_cast<ssize_t>(expected.size()));
  got.resize(expected.size());
  EXPECT_EQ(got, expected);
}

TEST_F(CommTask, PeerCredentialsGiveThePeersPid) {
  start();
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  const std::string frame = request("child");
  const sockaddr_un addr = address_of(path_);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    close(hold[1]);
    const int fd = connect_to(addr);
    if (fd < 0 || write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) _exit(1);
    char c;
    while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(hold[0]);
  ASSERT_TRUE(recorder().wait_for(1));
  const HandlerCall call = recorder().calls()[0];
  EXPECT_EQ(call.pid, child);
  EXPECT_EQ(CheckClientSocket(task_, call.fd, child), 1);
  EXPECT_EQ(CheckClientSocket(task_, call.fd, child + 1), 0);
  EXPECT_TRUE(log_.has("GetClientSocket error"));
  EXPECT_EQ(CheckClientSocket(task_, call.fd + 1000, child), 0);
  close(hold[1]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(eventually_logged(log_, "current client number = 0"));
  EXPECT_EQ(CheckClientSocket(task_, call.fd, child), 0);
}

TEST(PeerCredentials, FailedLookupGivesMinusOne) {
  LogCapture log;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(IpcGetPeerPid(p[0]), -1);
  EXPECT_TRUE(log.has("getsockopt error"));
  close(p[0]);
  close(p[1]);
  SocketPair sp;
  EXPECT_EQ(IpcGetPeerPid(sp.reader()), getpid());
}

TEST(CheckClient, TaskWithoutConnections) {
  LogCapture log;
  EXPECT_EQ(CheckClientSocket(nullptr, 3, 4), 0);
  EXPECT_TRUE(log.has("GetClientSocket error"));
}

TEST_F(CommTask, SilentPeerInTheMiddleOfAFrameDelaysNobody) {
  start();
  const int quiet = connect_peer();
  const std::string frame = request("quiet");
  ASSERT_TRUE(write_bytes(quiet, frame.substr(0, 2)));  // half a header
  const int other = connect_peer();
  const int third = connect_peer();
  ASSERT_TRUE(write_bytes(third, frame.substr(0, 9)));  // header and part of the body
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(write_bytes(other, request("other")));
    ASSERT_TRUE(recorder().wait_for(static_cast<size_t>(i + 1)));
  }
  const long ticks = g_ticks;
  EXPECT_TRUE(eventually([&] { return g_ticks > ticks + 10; }));
  EXPECT_EQ(recorder().count(), 3u);
  // The quiet peers finish their frames later and are served too.
  ASSERT_TRUE(write_bytes(quiet, frame.substr(2)));
  ASSERT_TRUE(write_bytes(third, frame.substr(9)));
  ASSERT_TRUE(recorder().wait_for(5));
  const std::vector<HandlerCall> calls = recorder().calls();
  EXPECT_EQ(calls[3].payload, "quiet");
  EXPECT_EQ(calls[4].payload, "quiet");
}

TEST_F(CommTask, CheckClientSocketRunsBesideConnectsAndCloses) {
  start();
  const int keep = connect_peer();
  ASSERT_TRUE(write_bytes(keep, request("keep")));
  ASSERT_TRUE(recorder().wait_for(1));
  const HandlerCall kept = recorder().calls()[0];
  std::atomic<bool> done{false};
  std::atomic<long> misses{0};
  std::thread checker([&] {
    while (!done)
      if (CheckClientSocket(task_, kept.fd, kept.pid) != 1) ++misses;
  });
  for (int i = 0; i < 50; ++i) {
    const int fd = connect_peer();
    ASSERT_TRUE(write_bytes(fd, request("x")));
    ASSERT_TRUE(recorder().wait_for(static_cast<size_t>(i + 2)));
    close_peer(fd);
  }
  EXPECT_TRUE(eventually([&] { return IpcCommTaskClientCount(task_) == 1; }));
  done = true;
  checker.join();
  EXPECT_EQ(misses, 0);
}

// More connections than a descriptor set can hold: server-side socket numbers above
// 1024 are watched and served like the others.
TEST_F(CommTask, MoreThan1024ConnectionsAreServed) {
  const size_t kPeers = 1100;
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const rlim_t need = 2 * kPeers + 256;
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < need)
    GTEST_SKIP() << "the descriptor hard limit " << saved.rlim_max << " is below " << need;
  struct rlimit raised = saved;
  if (raised.rlim_cur == RLIM_INFINITY || raised.rlim_cur < need) raised.rlim_cur = need;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  IpcCommTaskSetMaxClients(task_, static_cast<int>(kPeers) + 8);

  start();
  for (size_t i = 0; i < kPeers; ++i) ASSERT_GE(connect_peer(), 0) << i;
  for (size_t i = 0; i < kPeers; ++i) ASSERT_TRUE(write_bytes(peers_[i], request(std::to_string(i))));
  ASSERT_TRUE(recorder().wait_for(kPeers));
  const std::vector<HandlerCall> calls = recorder().calls();
  int highest = 0;
  std::vector<bool> seen(kPeers, false);
  for (const HandlerCall &c : calls) {
    highest = std::max(highest, c.fd);
    seen[std::stoul(c.payload)] = true;
  }
  EXPECT_GT(highest, 1024);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(kPeers));
  stop();
  for (int fd : peers_) close(fd);
  peers_.clear();
  IpcCommTaskDestroy(task_);
  task_ = nullptr;
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
