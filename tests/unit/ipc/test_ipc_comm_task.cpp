// Tests of the communication task over a real local socket in a temporary directory,
// with its loop running on a thread of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ostream>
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
  ASSERT_TRUE(write_all(a, request("a")));
  ASSERT_TRUE(write_all(b, request("b")));
  ASSERT_TRUE(recorder().wait_for(2));
  close_peer(a);
  EXPECT_TRUE(eventually_logged(log_, "current client number = 1"));
  EXPECT_TRUE(log_.has("IPC socket peer disconnected"));
  ASSERT_TRUE(write_all(b, request("b2")));
  ASSERT_TRUE(recorder().wait_for(3));
  const std::vector<HandlerCall> calls = recorder().calls();
  EXPECT_EQ(calls[2].payload, "b2");
  const HandlerCall &first_b = calls[0].payload == "b" ? calls[0] : calls[1];
  EXPECT_EQ(calls[2].fd, first_b.fd);
}

TEST_F(CommTask, TickGoesOnAfterTheLastPeerCloses) {
  start();
  const int a = connect_peer();
  ASSERT_TRUE(write_all(a, request("a")));
  ASSERT_TRUE(recorder().wait_for(1));
  close_peer(a);
  EXPECT_TRUE(eventually_logged(log_, "current client number = 0"));
  const long ticks = g_ticks;
  EXPECT_TRUE(eventually([&] { return g_ticks > ticks + 10; }));
}

TEST_F(CommTask, AcceptIsLoggedAndThePeerPidRecorded) {
  start();
  const int a = connect_peer();
  ASSERT_TRUE(write_all(a, request("a")));
  ASSERT_TRUE(recorder().wait_for(1));
  const HandlerCall call = recorder().calls()[0];
  EXPECT_TRUE(log_.has("accept communication socket successfully : " + std::to_string(call.fd)));
  EXPECT_EQ(call.pid, getpid());
  EXPECT_TRUE(CheckClientSocket(task_, call.fd, call.pid));
  EXPECT_FALSE(log_.has("GetClientSocket error"));
}

// A recorded peer that never reads must not hold the sender (and, behind the send lock,
// every other sender) for ever: the send gives up after the limit and the connection goes.
TEST_F(CommTask, PeerThatStopsReadingIsCutOffAfterTheSendTimeLimit) {
  IpcCommTaskSetSendTimeout(task_, 200);
  start();
  const int a = connect_peer();
  ASSERT_TRUE(write_all(a, request("a")));
  ASSERT_TRUE(recorder().wait_for(1));
  const int server_fd = recorder().calls()[0].fd;

  const std::string report(60000, 'r');
  ipc_message_t msg{};
  ASSERT_EQ(IpcMessageBuild(IPC_MSG_SOC_UL, &msg, report.data(), report.size()), IPC_OK);
  ipc_err_t rc = IPC_OK;
  for (int i = 0; i < 1000 && rc == IPC_OK; ++i) rc = IpcMessageSend(server_fd, &msg, nullptr);
  free(msg.data);

  EXPECT_EQ(rc, IPC_ERR_SEND);
  EXPECT_TRUE(log_.has("peer of socket " + std::to_string(server_fd) + " stopped reading, connection shut down"));
  EXPECT_TRUE(eventually_logged(log_, "current client number = 0"));
}

TEST_F(CommTask, SendToWritesOnlyToTheRecordedPeer) {
  start();
  const int a = connect_peer();
  ASSERT_TRUE(write_all(a, request("a")));
  ASSERT_TRUE(recorder().wait_for(1));
  const HandlerCall call = recorder().calls()[0];

  ipc_message_t msg{};
  ASSERT_EQ(IpcMessageBuild(IPC_MSG_SOC_UL, &msg, "\x08\x01", 2), IPC_OK);
  EXPECT_EQ(IpcCommTaskSendTo(task_, call.fd, call.pid + 1, &msg), IPC_ERR_NO_PEER);
  EXPECT_TRUE(log_.has("GetClientSocket error"));
  EXPECT_EQ(IpcCommTaskSendTo(task_, call.fd, call.pid, &msg), IPC_OK);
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
  EXPECT_TRUE(CheckClientSocket(task_, call.fd, child));
  EXPECT_FALSE(CheckClientSocket(task_, call.fd, child + 1));
  EXPECT_TRUE(log_.has("GetClientSocket error"));
  EXPECT_FALSE(CheckClientSocket(task_, call.fd + 1000, child));
  close(hold[1]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(eventually_logged(log_, "current client number = 0"));
  EXPECT_FALSE(CheckClientSocket(task_, call.fd, child));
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
  EXPECT_FALSE(CheckClientSocket(nullptr, 3, 4));
  EXPECT_TRUE(log.has("GetClientSocket error"));
}

TEST_F(CommTask, SilentPeerInTheMiddleOfAFrameDelaysNobody) {
  start();
  const int quiet = connect_peer();
  const std::string frame = request("quiet");
  ASSERT_TRUE(write_all(quiet, frame.substr(0, 2)));  // half a header
  const int other = connect_peer();
  const int third = connect_peer();
  ASSERT_TRUE(write_all(third, frame.substr(0, 9)));  // header and part of the body
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(write_all(other, request("other")));
    ASSERT_TRUE(recorder().wait_for(static_cast<size_t>(i + 1)));
  }
  const long ticks = g_ticks;
  EXPECT_TRUE(eventually([&] { return g_ticks > ticks + 10; }));
  EXPECT_EQ(recorder().count(), 3u);
  // The quiet peers finish their frames later and are served too.
  ASSERT_TRUE(write_all(quiet, frame.substr(2)));
  ASSERT_TRUE(write_all(third, frame.substr(9)));
  ASSERT_TRUE(recorder().wait_for(5));
  const std::vector<HandlerCall> calls = recorder().calls();
  EXPECT_EQ(calls[3].payload, "quiet");
  EXPECT_EQ(calls[4].payload, "quiet");
}

TEST_F(CommTask, CheckClientSocketRunsBesideConnectsAndCloses) {
  start();
  const int keep = connect_peer();
  ASSERT_TRUE(write_all(keep, request("keep")));
  ASSERT_TRUE(recorder().wait_for(1));
  const HandlerCall kept = recorder().calls()[0];
  std::atomic<bool> done{false};
  std::atomic<long> misses{0};
  std::thread checker([&] {
    while (!done)
      if (!CheckClientSocket(task_, kept.fd, kept.pid)) ++misses;
  });
  for (int i = 0; i < 50; ++i) {
    const int fd = connect_peer();
    ASSERT_TRUE(write_all(fd, request("x")));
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
  for (size_t i = 0; i < kPeers; ++i) ASSERT_TRUE(write_all(peers_[i], request(std::to_string(i))));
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

// ---- Bounds on what peers can make the task hold, driven pass by pass -------------------

uint64_t g_fake_ms = 1000;
uint64_t fake_clock() { return g_fake_ms; }

// A started task whose passes the test runs itself, on its own thread, with a clock it sets.
class TaskPasses : public CommTask {
 protected:
  TaskPasses() {
    IpcCommTaskSetClock(task_, fake_clock);
    g_fake_ms = 1000;
    EXPECT_EQ(IpcCommTaskStart(task_), IPC_OK);
  }

  // Runs passes until pred holds; false after a bounded number of them.
  template <typename Pred>
  bool passes_until(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      IpcCommTaskPass(task_, 5);
    }
    return pred();
  }
  bool accepted(int n) {
    return passes_until([&] { return IpcCommTaskClientCount(task_) == n; });
  }
  // The record of the i-th listed connection.
  client_info *record(int i) {
    client_info *c = task_->clients;
    while (c && i-- > 0) c = c->next;
    return c;
  }
};

// True when the daemon has closed fd's connection (end of stream, or reset).
bool closed_by_daemon(int fd) {
  char c;
  const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST_F(TaskPasses, ClosedPeersAreAllRemovedInOnePass) {
  const int kPeers = 20;
  // One at a time: the listen queue holds only a few connections.
  for (int i = 0; i < kPeers; ++i) {
    connect_peer();
    ASSERT_TRUE(accepted(i + 1));
  }
  for (int fd : std::vector<int>(peers_)) close_peer(fd);
  IpcCommTaskPass(task_, 100);
  EXPECT_EQ(IpcCommTaskClientCount(task_), 0);
  EXPECT_EQ(task_->clients, nullptr);
}

TEST_F(TaskPasses, BadHeaderClosesOnlyItsConnection) {
  const int bad = connect_peer();
  const int good = connect_peer();
  ASSERT_TRUE(accepted(2));
  ASSERT_TRUE(write_all(bad, "00A0" + request("after")));
  ASSERT_TRUE(write_all(good, request("good")));
  ASSERT_TRUE(passes_until([&] { return recorder().count() == 1 && IpcCommTaskClientCount(task_) == 1; }));
  EXPECT_EQ(recorder().calls()[0].payload, "good");
  EXPECT_TRUE(log_.has("header is not valid"));
  EXPECT_TRUE(log_.has("read error from ZEP message socket"));
  EXPECT_TRUE(closed_by_daemon(bad));
  EXPECT_FALSE(closed_by_daemon(good));
}

// The limit of open connections: a new peer at the limit closes the oldest connection that
// is not the identified one.
TEST_F(TaskPasses, NewPeerAtTheLimitClosesTheOldestUnidentifiedConnection) {
  IpcCommTaskSetMaxClients(task_, 3);
  const int first = connect_peer();
  const int second = connect_peer();
  const int third = connect_peer();
  ASSERT_TRUE(accepted(3));
  record(0)->peer.identified = true;  // the first is the trusted peer
  const int second_socket = record(1)->fd;
  const int fourth = connect_peer();
  ASSERT_TRUE(passes_until([&] { return closed_by_daemon(second); }));
  EXPECT_EQ(IpcCommTaskClientCount(task_), 3);
  EXPECT_TRUE(log_.has("connection limit 3 reached, closing socket " + std::to_string(second_socket)));
  for (int fd : {first, third, fourth}) EXPECT_FALSE(closed_by_daemon(fd));
  // The trusted peer is still served.
  ASSERT_TRUE(write_all(first, request("trusted")));
  ASSERT_TRUE(passes_until([&] { return recorder().count() == 1; }));
  EXPECT_EQ(recorder().calls()[0].payload, "trusted");
}

struct ExpiryCase {
  const char *name;
  const char *sent;      // what the peer sends before going quiet
  bool identified;       // the peer is the identified one
  uint64_t quiet_ms;     // how long it stays quiet
  bool closed;
  const char *line;      // the line that says why, when closed
};

void PrintTo(const ExpiryCase &c, std::ostream *os) { *os << c.name; }

class Expiry : public TaskPasses, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(Expiry, ConnectionsThatHoldTooLongAreClosed) {
  const ExpiryCase &c = GetParam();
  const int fd = connect_peer();
  ASSERT_TRUE(accepted(1));
  record(0)->peer.identified = c.identified;
  if (*c.sent) {
    ASSERT_TRUE(write_all(fd, c.sent));
    IpcCommTaskPass(task_, 100);
  }
  g_fake_ms += c.quiet_ms;
  IpcCommTaskPass(task_, 0);
  EXPECT_EQ(closed_by_daemon(fd), c.closed);
  EXPECT_EQ(IpcCommTaskClientCount(task_), c.closed ? 0 : 1);
  if (c.closed) {
    EXPECT_NE(log_.text().find(c.line), std::string::npos) << log_.text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Expiry,
    ::testing::Values(
        ExpiryCase{"HalfHeaderPastTheFrameLimit", "00", false, 5000, true, "left a frame unfinished for 5000 ms"},
        ExpiryCase{"BigHeaderAndOneBytePastTheFrameLimit", "ffffx", false, 5000, true,
                   "left a frame unfinished for 5000 ms"},
        ExpiryCase{"IdentifiedPeerHoldsNoFrameEither", "0010req", true, 5000, true, "left a frame unfinished"},
        ExpiryCase{"HalfHeaderWithinTheFrameLimit", "00", false, 4999, false, ""},
        ExpiryCase{"SilentPastTheIdleLimit", "", false, 60000, true, "sent nothing for 60 s, connection closed"},
        ExpiryCase{"SilentWithinTheIdleLimit", "", false, 59999, false, ""},
        ExpiryCase{"IdentifiedPeerMayStaySilent", "", true, 600000, false, ""}),
    [](const ::testing::TestParamInfo<ExpiryCase> &p) { return p.param.name; });

// The limits a task is given are the ones its connections are held to; a limit of 0,
// which would close every connection at its first pass, leaves the limit as it was.
struct TaskLimitCase {
  const char *name;
  unsigned int frame_ms;  // given to the task
  unsigned int idle_ms;
  const char *sent;
  uint64_t quiet_ms;
  bool closed;
  const char *line;
};

void PrintTo(const TaskLimitCase &c, std::ostream *os) { *os << c.name; }

class TaskLimits : public TaskPasses, public ::testing::WithParamInterface<TaskLimitCase> {};

TEST_P(TaskLimits, ConnectionsAreHeldToTheTasksOwnLimits) {
  const TaskLimitCase &c = GetParam();
  IpcCommTaskSetFrameTimeout(task_, c.frame_ms);
  IpcCommTaskSetIdleTimeout(task_, c.idle_ms);
  const int fd = connect_peer();
  ASSERT_TRUE(accepted(1));
  if (*c.sent) {
    ASSERT_TRUE(write_all(fd, c.sent));
    IpcCommTaskPass(task_, 100);
  }
  g_fake_ms += c.quiet_ms;
  IpcCommTaskPass(task_, 0);
  EXPECT_EQ(closed_by_daemon(fd), c.closed);
  EXPECT_EQ(IpcCommTaskClientCount(task_), c.closed ? 0 : 1);
  if (c.closed) {
    EXPECT_NE(log_.text().find(c.line), std::string::npos) << log_.text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TaskLimits,
    ::testing::Values(
        TaskLimitCase{"HalfHeaderAtAShortFrameLimit", 300, 0, "00", 300, true, "left a frame unfinished for 300 ms"},
        TaskLimitCase{"HalfHeaderWithinAShortFrameLimit", 300, 0, "00", 299, false, ""},
        TaskLimitCase{"SilentAtAShortIdleLimit", 0, 2000, "", 2000, true, "sent nothing for 2 s, connection closed"},
        TaskLimitCase{"SilentWithinAShortIdleLimit", 0, 2000, "", 1999, false, ""},
        TaskLimitCase{"ZeroFrameLimitKeepsTheDefault", 0, 0, "00", IPC_DEFAULT_FRAME_TIMEOUT_MS - 1, false, ""},
        TaskLimitCase{"ZeroIdleLimitKeepsTheDefault", 0, 0, "", IPC_DEFAULT_IDLE_TIMEOUT_MS - 1, false, ""}),
    [](const ::testing::TestParamInfo<TaskLimitCase> &p) { return p.param.name; });

// Two tasks keep apart what each was given: a short limit and a clock of its own on one
// leave the other's connections alone.
TEST_F(TaskPasses, AnotherTasksLimitsAndClockAreItsOwn) {
  TempDir other_dir{"tav-ipc-other"};
  const std::string other_path = other_dir.file("s");
  const int listen_fd = bound_socket(other_path);
  ASSERT_GE(listen_fd, 0);
  ipc_comm_context_t *other = IpcCommTaskInit("other_task", IPC_COMM_TASK_SERVER, listen_fd, table_.table());
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(IpcCommTaskStart(other), IPC_OK);
  IpcCommTaskSetIdleTimeout(task_, 1000);
  const int mine = connect_peer();
  ASSERT_TRUE(accepted(1));
  const int theirs = connect_to(address_of(other_path));
  ASSERT_GE(theirs, 0);
  for (int i = 0; i < 2000 && IpcCommTaskClientCount(other) == 0; ++i) IpcCommTaskPass(other, 5);
  ASSERT_EQ(IpcCommTaskClientCount(other), 1);
  // The fake clock moves for this task only; the other's runs on the monotonic clock.
  g_fake_ms += 1000;
  IpcCommTaskPass(task_, 0);
  IpcCommTaskPass(other, 0);
  EXPECT_TRUE(closed_by_daemon(mine));
  EXPECT_EQ(IpcCommTaskClientCount(other), 1);
  EXPECT_FALSE(closed_by_daemon(theirs));
  EXPECT_EQ(other->idle_timeout_ms, static_cast<unsigned int>(IPC_DEFAULT_IDLE_TIMEOUT_MS));
  close(theirs);
  IpcCommTaskDestroy(other);
}

// Out of descriptors, the waiting peer is accepted on the reserved descriptor and closed
// at once; the loop neither spins nor sleeps on it and serves the connection it has.
TEST_F(TaskPasses, OutOfDescriptorsTheWaitingPeerIsClosedAndTheOthersServed) {
  const int served = connect_peer();
  ASSERT_TRUE(accepted(1));
  // The late peer's socket exists before the descriptors run out; it connects after.
  const int late = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(late, 0);
  peers_.push_back(late);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(fillers.back() + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

  const sockaddr_un addr = address_of(path_);
  ASSERT_EQ(connect(late, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_TRUE(write_all(served, request("still served")));
  const bool ok = passes_until([&] { return recorder().count() == 1 && closed_by_daemon(late); });

  setrlimit(RLIMIT_NOFILE, &saved);
  for (int fd : fillers) close(fd);
  // (The log file could not be opened meanwhile either, so the lines are not looked for.)
  ASSERT_TRUE(ok);
  EXPECT_EQ(IpcCommTaskClientCount(task_), 1);
  // With descriptors back, new peers get in again.
  const int again = connect_peer();
  ASSERT_TRUE(accepted(2));
  ASSERT_TRUE(write_all(again, request("again")));
  ASSERT_TRUE(passes_until([&] { return recorder().count() == 2; }));
}

// A reserve lost while descriptors ran out (another thread took the one it gave up) is
// opened again by the next pass once a descriptor is free.
TEST_F(TaskPasses, AReserveLostWhileOutOfDescriptorsComesBack) {
  ASSERT_GE(task_->reserve_fd, 0);
  close(task_->reserve_fd);
  task_->reserve_fd = -1;
  IpcCommTaskPass(task_, 0);
  EXPECT_GE(task_->reserve_fd, 0);
}

// Lines per new connection are limited for the listener as a whole.
TEST_F(TaskPasses, ACrowdOfConnectionsCannotFloodTheLog) {
  const int kPeers = 100;
  IpcCommTaskSetMaxClients(task_, kPeers + 8);
  for (int i = 0; i < kPeers; ++i) {
    connect_peer();
    ASSERT_TRUE(accepted(i + 1));
  }
  const std::vector<std::string> lines = log_.messages();
  const long accepts = std::count_if(lines.begin(), lines.end(), [](const std::string &m) {
    return m.rfind("accept communication socket successfully : ", 0) == 0;
  });
  EXPECT_LT(accepts, kPeers);
  EXPECT_GE(accepts, TAV_LOG_LIMIT_LINES);
}

// ---- The sender of each frame --------------------------------------------------------------

// A reader with credentials passed, as the task sets up every accepted connection.
class FrameSender : public ::testing::Test {
 protected:
  FrameSender() : table_(daemon_entries()) {
    const int on = 1;
    EXPECT_EQ(setsockopt(sp_.reader(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    ClientInfoInit(&client_, sp_.reader(), getpid());
  }
  ~FrameSender() override { ClientInfoClear(&client_); }

  // Writes data from a child process that holds the same socket, and waits for it.
  void write_from_child(const std::string &data) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(write(sp_.writer(), data.data(), data.size()) == static_cast<ssize_t>(data.size()) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    child_ = child;
  }
  void receive() {
    int waiting = 0;
    while (ioctl(sp_.reader(), FIONREAD, &waiting) == 0 && waiting > 0) comm_recv(table_.table(), &client_);
  }

  LogCapture log_;
  SocketPair sp_;
  RecordingTable table_;
  client_info client_;
  pid_t child_ = -1;
};

TEST_F(FrameSender, FrameOfTheConnectingProcessIsItsOwn) {
  ASSERT_TRUE(write_all(sp_.writer(), request("mine")));
  receive();
  ASSERT_EQ(table_.recorder().count(), 1u);
  EXPECT_EQ(table_.recorder().calls()[0].sender_pid, getpid());
  EXPECT_TRUE(ClientInfoFrameFromPeer(&client_));
}

TEST_F(FrameSender, FrameOfAChildHoldingTheSocketIsNot) {
  write_from_child(request("child"));
  receive();
  ASSERT_EQ(table_.recorder().count(), 1u);
  EXPECT_EQ(table_.recorder().calls()[0].sender_pid, child_);
  EXPECT_FALSE(ClientInfoFrameFromPeer(&client_));
}

TEST_F(FrameSender, FrameOfTwoSendersHasNone) {
  const std::string frame = request("mixed");
  ASSERT_TRUE(write_all(sp_.writer(), frame.substr(0, 6)));
  receive();
  write_from_child(frame.substr(6));
  receive();
  ASSERT_EQ(table_.recorder().count(), 1u);
  EXPECT_EQ(table_.recorder().calls()[0].sender_pid, -1);
  EXPECT_FALSE(ClientInfoFrameFromPeer(&client_));
  // The next frame is judged on its own.
  ASSERT_TRUE(write_all(sp_.writer(), request("again")));
  receive();
  EXPECT_TRUE(ClientInfoFrameFromPeer(&client_));
}

TEST(FrameSenderWithoutCredentials, IsUnknown) {
  LogCapture log;
  RecordingTable t(daemon_entries());
  SocketPair sp;
  client_info c;
  ClientInfoInit(&c, sp.reader(), getpid());
  ASSERT_TRUE(write_all(sp.writer(), request("x")));
  comm_recv(t.table(), &c);
  ASSERT_EQ(t.recorder().count(), 1u);
  EXPECT_FALSE(ClientInfoFrameFromPeer(&c));
  ClientInfoClear(&c);
}

// Lines a connection outside a task causes are limited by the budget it is given; what
// was held back is summed up by the budget's flush, so every line is written or counted.
TEST(ConnectionLogLimit, ManyBadFramesWriteAtMostTheLimitAndASummary) {
  LogCapture log;
  RecordingTable t(daemon_entries());
  SocketPair sp;
  client_info c;
  ClientInfoInit(&c, sp.reader(), getpid());
  IpcPeerFromSocket(&c.peer, sp.reader());
  ipc_log_budget_t *budget = new ipc_log_budget_t;
  IpcLogBudgetInit(budget);
  ClientInfoSetLog(&c, budget);
  const int kFrames = 100;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(write_all(sp.writer(), frame_of(bytes("hello,1,x\0", 10))));
    comm_recv(t.table(), &c);
  }
  ClientInfoClear(&c);
  IpcLogBudgetFlush(budget);
  delete budget;
  long written = 0, suppressed = 0;
  for (const std::string &m : log.messages()) {
    if (m.rfind("no valid message found in receive buffer : ", 0) == 0) ++written;
    int n = 0;
    if (sscanf(m.c_str(), "suppressed %d similar lines", &n) == 1) suppressed += n;
  }
  EXPECT_LT(written, kFrames);
  EXPECT_GT(suppressed, 0);
  // The frame reader's lines are a kind of their own, limited apart: the summaries cover
  // both kinds, so together they account for at least every frame of this one.
  EXPECT_GE(written + suppressed, kFrames);
}

// The first refusal of every distinct peer is written however many refusals another
// peer of the same uid has caused; that peer's own beyond the limit are counted.
TEST(RefusalLog, DecoyOfTheSameUidHidesNoOtherPeersFirstRefusal) {
  LogCapture log;
  ipc_log_budget_t *budget = new ipc_log_budget_t;
  IpcLogBudgetInit(budget);
  ipc_peer_t decoy, other;
  IpcPeerInit(&decoy, 4000);
  IpcPeerInit(&other, 4001);
  decoy.uid = other.uid = 65534;
  const ipc_peer_log_t decoy_log = {budget, &decoy};
  const ipc_peer_log_t other_log = {budget, &other};
  for (int i = 0; i < 3 * TAV_LOG_LIMIT_LINES; ++i) IpcLogRefusal(&decoy_log, false, "peer %d is not the agent", decoy.pid);
  IpcLogRefusal(&other_log, false, "peer %d is not the agent", other.pid);
  EXPECT_TRUE(log.has("peer 4001 is not the agent"));
  long decoys = 0;
  for (const std::string &m : log.messages()) decoys += m == "peer 4000 is not the agent";
  EXPECT_EQ(decoys, TAV_LOG_LIMIT_LINES + 1);  // its first refusal and its uid's limit
  IpcLogBudgetFlush(budget);
  EXPECT_TRUE(log.has("suppressed " + std::to_string(2 * TAV_LOG_LIMIT_LINES - 1) +
                      " similar lines of \"peer %d is not the agent\" from pid 4000 uid 65534"))
      << log.text();
  delete budget;
}

// Refusals of new peers are limited per uid: one uid's pid churn hides no other uid's
// first refusal. An impostor's first refusal is limited apart from everything else, and it
// and each uid's first refusal go into the day's evidence file.
TEST(RefusalLog, PidChurnOfOneUidHidesNeitherAnotherUidNorAnImpostor) {
  LogCapture log;
  ipc_log_budget_t *budget = new ipc_log_budget_t;
  IpcLogBudgetInit(budget);
  ipc_peer_t peer;
  const ipc_peer_log_t peer_log = {budget, &peer};
  for (int pid = 5000; pid < 5000 + 5 * IPC_LOG_NEW_REFUSALS_LINES; ++pid) {
    IpcPeerInit(&peer, pid);
    peer.uid = 65534;
    IpcLogRefusal(&peer_log, false, "peer %d is not the agent", pid);
  }
  for (int pid = 6000; pid < 6003; ++pid) {
    IpcPeerInit(&peer, pid);
    peer.uid = 65534;
    IpcLogRefusal(&peer_log, true, "impostor %d", pid);
  }
  IpcPeerInit(&peer, 7000);
  peer.uid = 1000;
  IpcLogRefusal(&peer_log, false, "peer %d is not the agent", 7000);
  for (const char *line : {"impostor 6000", "impostor 6001", "impostor 6002", "peer 7000 is not the agent"})
    EXPECT_TRUE(log.has(line)) << line;
  EXPECT_FALSE(log.has("peer " + std::to_string(5000 + IPC_LOG_NEW_REFUSALS_LINES) + " is not the agent"));
  EXPECT_EQ(log.evidence(), (std::vector<std::string>{"peer 5000 is not the agent", "impostor 6000", "impostor 6001",
                                                      "impostor 6002", "peer 7000 is not the agent"}));
  IpcLogBudgetFlush(budget);
  EXPECT_TRUE(log.has("suppressed " + std::to_string(4 * IPC_LOG_NEW_REFUSALS_LINES) +
                      " similar lines of \"refusals of new peers\" from more than 16 sources"))
      << log.text();
  delete budget;
}

// Refusals are evidence, written with the trace switched off; a peer's other lines are
// trace.
TEST(RefusalLog, RefusalsAreWrittenWithTheTraceOff) {
  LogCapture log;
  g_tav_debug = 0;
  ipc_log_budget_t *budget = new ipc_log_budget_t;
  IpcLogBudgetInit(budget);
  ipc_peer_t peer;
  IpcPeerInit(&peer, 4000);
  peer.uid = 65534;
  const ipc_peer_log_t peer_log = {budget, &peer};
  IpcLogPeer(&peer_log, "junk from %d", peer.pid);
  IpcLogRefusal(&peer_log, false, "peer %d is not the agent", peer.pid);
  IpcLogRefusal(&peer_log, false, "peer %d is not the agent", peer.pid);  // refused before
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"peer 4000 is not the agent", "peer 4000 is not the agent"}));
  delete budget;
}

// The log lines that contain text, in order.
std::vector<std::string> containing(const LogCapture &log, const std::string &text) {
  std::vector<std::string> out;
  for (const std::string &m : log.messages())
    if (m.find(text) != std::string::npos) out.push_back(m);
  return out;
}

// The budget of a uid outlasts its connections: a peer that reconnects for every few
// frames gets no more lines than one that keeps its connection, and the summary names
// the kind of line and the process.
TEST_F(TaskPasses, LinesOfOneUidAreLimitedAcrossItsConnections) {
  const int kConnections = 12;
  const int kFramesEach = 5;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = connect_peer();
    ASSERT_TRUE(accepted(1));
    for (int f = 0; f < kFramesEach; ++f) ASSERT_TRUE(write_all(fd, frame_of(std::string(1000, 'z'))));
    close_peer(fd);
    ASSERT_TRUE(accepted(0));
  }
  const std::string kind = "no valid message found in receive buffer : ";
  long written = 0;
  for (const std::string &m : log_.messages())
    if (m.rfind(kind, 0) == 0) ++written;
  // The uid's limit of this kind, where a limit per connection would have let every one
  // through.
  EXPECT_EQ(written, TAV_LOG_LIMIT_LINES);
  g_fake_ms += TAV_LOG_LIMIT_WINDOW_MS;
  IpcCommTaskPass(task_, 0);
  const std::string summary = "suppressed " + std::to_string(kConnections * kFramesEach - TAV_LOG_LIMIT_LINES) +
                              " similar lines of \"" + kind;
  const std::vector<std::string> found = containing(log_, summary);
  ASSERT_EQ(found.size(), 1u) << log_.text();
  EXPECT_NE(found[0].find("from pid " + std::to_string(getpid()) + " uid " + std::to_string(getuid())),
            std::string::npos)
      << found[0];
}

// Peers of many uids together are held to the total of all peers; the identified peer's
// lines are not limited at all.
TEST(PeerLog, ManyUidsAreHeldToTheTotalAndTheIdentifiedPeerToNothing) {
  LogCapture log;
  ipc_log_budget_t *budget = new ipc_log_budget_t;
  IpcLogBudgetInit(budget);
  const int kUids = IPC_LOG_ALL_PEERS_LINES / TAV_LOG_LIMIT_LINES + 5;
  for (int u = 0; u < kUids; ++u) {
    ipc_peer_t peer;
    IpcPeerInit(&peer, 5000 + u);
    peer.uid = 20000 + u;
    const ipc_peer_log_t peer_log = {budget, &peer};
    for (int i = 0; i < TAV_LOG_LIMIT_LINES; ++i) IpcLogPeer(&peer_log, "a line");
  }
  ipc_peer_t agent;
  IpcPeerInit(&agent, 6000);
  agent.uid = 0;
  agent.identified = true;
  const ipc_peer_log_t agent_log = {budget, &agent};
  for (int i = 0; i < 3 * IPC_LOG_ALL_PEERS_LINES; ++i) IpcLogPeer(&agent_log, "the agent's line");
  long lines = 0, agents = 0;
  for (const std::string &m : log.messages()) {
    lines += m == "a line";
    agents += m == "the agent's line";
  }
  EXPECT_EQ(lines, IPC_LOG_ALL_PEERS_LINES);
  EXPECT_EQ(agents, 3 * IPC_LOG_ALL_PEERS_LINES);
  IpcLogBudgetFlush(budget);
  EXPECT_TRUE(log.has("suppressed 100 similar lines of \"lines of all peers\" from 5 sources")) << log.text();
  delete budget;
}

// A peer's bytes quoted in a line are cut to a short excerpt with their full length.
TEST_F(TaskPasses, QuotedPeerBytesAreCutToAnExcerpt) {
  const int fd = connect_peer();
  ASSERT_TRUE(accepted(1));
  ASSERT_TRUE(write_all(fd, frame_of(std::string(1000, 'z'))));
  ASSERT_TRUE(passes_until([&] { return !containing(log_, "no valid message found in receive buffer : ").empty(); }));
  EXPECT_TRUE(log_.has("no valid message found in receive buffer : " + std::string(IPC_LOG_EXCERPT, 'z') +
                       "... (1000 bytes)"))
      << log_.text();
}

// A burst of connections whose count lines were cut: the summary ends with the latest
// count, so the last count in the log is the true one.
TEST_F(TaskPasses, CountSummaryEndsWithTheLatestCount) {
  const int kept = connect_peer();
  ASSERT_TRUE(accepted(1));
  const int kBurst = 3 * TAV_LOG_LIMIT_LINES;
  for (int i = 0; i < kBurst; ++i) {
    const int fd = connect_peer();
    ASSERT_TRUE(accepted(2));
    close_peer(fd);
    ASSERT_TRUE(accepted(1));
  }
  g_fake_ms += TAV_LOG_LIMIT_WINDOW_MS;
  IpcCommTaskPass(task_, 0);
  const std::vector<std::string> counts = containing(log_, "current client number = ");
  ASSERT_FALSE(counts.empty());
  const std::string latest = ", latest: current client number = 1";
  ASSERT_GE(counts.back().size(), latest.size());
  EXPECT_EQ(counts.back().substr(counts.back().size() - latest.size()), latest) << counts.back();
  EXPECT_FALSE(closed_by_daemon(kept));
}

// ---- Peers and their processes ---------------------------------------------------------------

TEST(Peer, FromSocketGivesTheProcessAndTheFileItRuns) {
  LogCapture log;
  SocketPair sp;
  ipc_peer_t peer;
  IpcPeerFromSocket(&peer, sp.reader());
  EXPECT_EQ(peer.pid, getpid());
  EXPECT_EQ(peer.uid, static_cast<int64_t>(getuid()));
  EXPECT_TRUE(peer.pidfd >= 0 || peer.start_time != 0);
  struct stat self;
  ASSERT_EQ(stat("/proc/self/exe", &self), 0);
  ASSERT_TRUE(peer.exe_known);
  EXPECT_EQ(peer.exe_dev, self.st_dev);
  EXPECT_EQ(peer.exe_ino, self.st_ino);
  struct stat now;
  EXPECT_TRUE(IpcPeerExe(&peer, &now));
  EXPECT_EQ(now.st_ino, self.st_ino);
  IpcPeerRelease(&peer);
}

// A peer whose process has gone is noticed, by its handle or by its start time, also when
// its pid belongs to another process by now.
TEST(Peer, ProcessThatHasGoneIsNoticed) {
  for (bool with_pidfd : {true, false}) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Waits to be told to go.
      close(go[1]);
      char c;
      while (read(go[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    ipc_peer_t peer;
    IpcPeerInit(&peer, child);
    if (with_pidfd) {
      peer.pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
      if (peer.pidfd < 0) continue;  // no pidfds here: the start time case covers it
    } else {
      peer.start_time = IpcProcessStartTime(child);
      ASSERT_NE(peer.start_time, 0u);
    }
    struct stat st;
    EXPECT_TRUE(IpcPeerExe(&peer, &st)) << with_pidfd;
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(go[0]);
    EXPECT_FALSE(IpcPeerExe(&peer, &st)) << with_pidfd;
    // The pid taken by another, older process (init) is not the peer either.
    peer.pid = 1;
    EXPECT_FALSE(IpcPeerExe(&peer, &st)) << with_pidfd;
    IpcPeerRelease(&peer);
  }
}

// ---- A loop that sleeps until there is work -----------------------------------------------

long g_tick_due = -1;
long tick_due() { return g_tick_due; }

TEST_F(TaskPasses, NextWaitIsTheEarliestDeadline) {
  IpcCommTaskSetTickDue(task_, tick_due);
  g_tick_due = -1;
  EXPECT_EQ(IpcCommTaskNextWait(task_), -1);  // nothing to wait for: no timer at all
  g_tick_due = 4000;
  EXPECT_EQ(IpcCommTaskNextWait(task_), 4000);
  g_tick_due = -1;
  const int fd = connect_peer();
  ASSERT_TRUE(accepted(1));
  // A peer that is not the identified one has until its idle limit.
  g_fake_ms += 1000;
  EXPECT_EQ(IpcCommTaskNextWait(task_), static_cast<int>(IPC_DEFAULT_IDLE_TIMEOUT_MS) - 1000);
  record(0)->peer.identified = true;
  EXPECT_EQ(IpcCommTaskNextWait(task_), -1);
  // Half a frame has until the frame limit.
  ASSERT_TRUE(write_all(fd, "00"));
  IpcCommTaskPass(task_, 100);
  g_fake_ms += 2000;
  EXPECT_EQ(IpcCommTaskNextWait(task_), static_cast<int>(IPC_DEFAULT_FRAME_TIMEOUT_MS) - 2000);
  g_tick_due = 10;
  EXPECT_EQ(IpcCommTaskNextWait(task_), 10);
}

TEST_F(CommTask, LoopWithoutTimerServesAndStops) {
  g_tick_due = -1;
  IpcCommTaskSetTickDue(task_, tick_due);
  start();
  const int a = connect_peer();
  ASSERT_TRUE(write_all(a, request("asleep")));
  ASSERT_TRUE(recorder().wait_for(1));
  EXPECT_EQ(recorder().calls()[0].payload, "asleep");
  stop();  // returns although the loop waits without a time limit
  EXPECT_TRUE(log_.has("Task recv loop done"));
}
