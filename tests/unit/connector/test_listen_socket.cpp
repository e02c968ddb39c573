// The listening socket's three origins: systemd's hand-over (LISTEN_FDS, LISTEN_PID),
// Android init's (ANDROID_SOCKET_<name>) and the daemon's own bind; and that only the
// daemon's own socket file is removed at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connector_test_util.h"
#include "listen_socket.h"
#include "log_capture.h"
#include "temp_dir.h"

using namespace connector_test;

namespace {

constexpr char kName[] = "tav_test_sock";
constexpr char kAndroidVariable[] = "ANDROID_SOCKET_tav_test_sock";

int option(int fd, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  return getsockopt(fd, SOL_SOCKET, name, &value, &len) == 0 ? value : -1;
}

bool is_socket_file(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class ListenSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("logd_client");
    unsetenv(kAndroidVariable);
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_PID");
  }
  void TearDown() override {
    if (got_.fd >= 0) close(got_.fd);
    unsetenv(kAndroidVariable);
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_PID");
  }
  int obtain() { return listen_socket_obtain(&got_, kName, path_.c_str()); }

  LogCapture log_;
  TempDir dir_{"tav-listen"};
  std::string path_;
  listen_socket_t got_{};
};

TEST(ListenSocketAndroidFd, OnlyAWholeDecimalNumberNamesADescriptor) {
  const struct {
    const char *text;
    int fd;
  } cases[] = {{"7", 7},    {"0", 0},   {"12345", 12345}, {nullptr, -1},  {"", -1},
               {"-1", -1},  {"+7", -1}, {" 7", -1},       {"7 ", -1},     {"7x", -1},
               {"0x7", -1}, {"99999999999", -1}};
  for (const auto &c : cases) EXPECT_EQ(listen_socket_parse_android_fd(c.text), c.fd) << (c.text ? c.text : "null");
}

TEST_F(ListenSocket, WithoutAHandOverTheDaemonBindsAListeningSocketThatPassesCredentials) {
  // A file left at the path by an earlier run is replaced.
  ASSERT_TRUE(write_file(path_, "stale"));
  ASSERT_EQ(obtain(), 0);
  EXPECT_EQ(got_.origin, LISTEN_SOCKET_OWN);
  EXPECT_EQ(option(got_.fd, SO_ACCEPTCONN), 1);
  EXPECT_EQ(option(got_.fd, SO_PASSCRED), 1);
  EXPECT_TRUE(fcntl(got_.fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(is_socket_file(path_));
  EXPECT_STREQ(got_.path, path_.c_str());

  listen_socket_remove_own(&got_);
  EXPECT_FALSE(path_exists(path_));
  listen_socket_remove_own(&got_);  // twice is harmless
}

TEST_F(ListenSocket, AFileThatReplacedTheDaemonsSocketIsNotRemoved) {
  ASSERT_EQ(obtain(), 0);
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_TRUE(write_file(path_, "another program's file"));
  listen_socket_remove_own(&got_);
  EXPECT_EQ(read_file(path_), "another program's file");
}

// A second daemon neither binds over nor removes a socket another process serves, even
// with a full backlog; a socket file nobody listens on any more (a run that was killed) is
// replaced.
TEST_F(ListenSocket, ASocketAnotherProcessServesIsLeftAlone) {
  listen_socket_t first{};
  ASSERT_EQ(listen_socket_obtain(&first, kName, path_.c_str()), 0);
  struct stat before;
  ASSERT_EQ(lstat(path_.c_str(), &before), 0);
  auto left_alone = [&](const char *when) {
    EXPECT_EQ(obtain(), LISTEN_SOCKET_IN_USE) << when;
    EXPECT_EQ(got_.fd, -1) << when;
    listen_socket_remove_own(&got_);
    struct stat after;
    ASSERT_EQ(lstat(path_.c_str(), &after), 0) << when;
    EXPECT_EQ(after.st_ino, before.st_ino) << when;
  };
  left_alone("served");
  // Connections that fill the first one's backlog, never accepted: the probe must not wait.
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  std::vector<int> waiting;
  for (int i = 0; i < LISTEN_SOCKET_BACKLOG + 4; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    waiting.push_back(fd);
    connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
  }
  left_alone("backlog full");
  for (int fd : waiting) close(fd);
  EXPECT_TRUE(log_.has("socket " + path_ + " is served by another process; it is left alone"));

  // Once nobody listens there, the file is stale and is replaced.
  close(first.fd);
  ASSERT_EQ(obtain(), 0);
  EXPECT_EQ(got_.origin, LISTEN_SOCKET_OWN);
}

TEST_F(ListenSocket, ASocketOfAndroidInitIsTakenAndLeftInPlace) {
  const int bound = bound_socket(path_);
  ASSERT_GE(bound, 0);
  ASSERT_EQ(setenv(kAndroidVariable, std::to_string(bound).c_str(), 1), 0);
  ASSERT_EQ(obtain(), 0);
  EXPECT_EQ(got_.origin, LISTEN_SOCKET_ANDROID);
  EXPECT_EQ(got_.fd, bound);
  EXPECT_EQ(option(got_.fd, SO_PASSCRED), 1);
  EXPECT_STREQ(got_.path, path_.c_str());
  listen_socket_remove_own(&got_);
  EXPECT_TRUE(is_socket_file(path_));
}

TEST_F(ListenSocket, AnAndroidVariableThatNamesNoSocketLeavesTheDaemonToBindItsOwn) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const std::string values[] = {std::to_string(pipe_fds[0]), "999999", "socket"};
  for (const std::string &value : values) {
    ASSERT_EQ(setenv(kAndroidVariable, value.c_str(), 1), 0);
    ASSERT_EQ(obtain(), 0) << value;
    EXPECT_EQ(got_.origin, LISTEN_SOCKET_OWN) << value;
    EXPECT_TRUE(log_.has(std::string(kAndroidVariable) + " does not name a local stream socket")) << value;
    close(got_.fd);
    got_.fd = -1;
    log_.clear();
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

#ifdef TAV_HAVE_LIBSYSTEMD
// systemd passes its sockets from descriptor 3 on; whatever the test process has there is
// kept aside and put back.
class SystemdHandOver : public ListenSocket {
 protected:
  void SetUp() override {
    ListenSocket::SetUp();
    saved_ = fcntl(3, F_DUPFD_CLOEXEC, 10);
  }
  void TearDown() override {
    if (got_.fd == 3) got_.fd = -1;
    close(3);
    if (saved_ >= 0) {
      dup2(saved_, 3);
      close(saved_);
    }
    ListenSocket::TearDown();
  }
  void hand_over(int fd, const char *pid) {
    // The socket may already be descriptor 3 (a process started with 3 free).
    if (fd != 3) {
      ASSERT_EQ(dup2(fd, 3), 3);
      close(fd);
    }
    setenv("LISTEN_FDS", "1", 1);
    setenv("LISTEN_PID", pid, 1);
  }
  int saved_ = -1;
};

TEST_F(SystemdHandOver, TheListeningSocketOfTheSocketUnitIsServedAndLeftInPlace) {
  const int bound = bound_socket(path_);
  ASSERT_GE(bound, 0);
  ASSERT_EQ(listen(bound, 4), 0);
  hand_over(bound, std::to_string(getpid()).c_str());
  ASSERT_EQ(obtain(), 0);
  EXPECT_EQ(got_.origin, LISTEN_SOCKET_SYSTEMD);
  EXPECT_EQ(got_.fd, 3);
  EXPECT_EQ(option(3, SO_PASSCRED), 1);
  EXPECT_STREQ(got_.path, path_.c_str());
  // The variables are the daemon's alone: nothing it starts sees them.
  EXPECT_EQ(getenv("LISTEN_FDS"), nullptr);
  listen_socket_remove_own(&got_);
  EXPECT_TRUE(is_socket_file(path_));
}

TEST_F(SystemdHandOver, SocketsMeantForAnotherProcessOrNotListeningAreNotServed) {
  const struct {
    const char *pid;
    bool listening;
  } cases[] = {{"1", true}, {nullptr, false}};
  for (const auto &c : cases) {
    TempDir other{"tav-listen-other"};
    const int bound = bound_socket(other.file("s"));
    ASSERT_GE(bound, 0);
    if (c.listening) {
      ASSERT_EQ(listen(bound, 4), 0);
    }
    hand_over(bound, c.pid ? c.pid : std::to_string(getpid()).c_str());
    ASSERT_EQ(obtain(), 0);
    EXPECT_EQ(got_.origin, LISTEN_SOCKET_OWN);
    EXPECT_STREQ(got_.path, path_.c_str());
    close(got_.fd);
    got_.fd = -1;
    unlink(path_.c_str());
  }
}
#endif

}  // namespace
