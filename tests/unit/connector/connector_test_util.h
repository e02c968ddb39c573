// Helpers for the connector's tests (frames are written and read with frames.h): a
// fixture that makes this test program the configured security agent and gives every
// test clean link state and a log capture.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client_connector.h"
#include "common.h"
#include "eventually.h"
#include "frames.h"
#include "link_state.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace connector_test {

// The frame that tells a session of the agent that another has taken its place.
inline std::string superseded_frame() {
  tav_reply_t notice;
  tav_session_end_notice(SESSION_END_SUPERSEDED, &notice);
  return message_frame("soc_ul", std::string(reinterpret_cast<const char *>(notice.data), notice.length));
}

// True when a line of log holds both texts.
inline bool logged_with(const LogCapture &log, const std::string &first, const std::string &second) {
  for (const std::string &line : log.messages())
    if (line.find(first) != std::string::npos && line.find(second) != std::string::npos) return true;
  return false;
}

// True when nothing is readable on fd for a short while.
inline bool stays_silent(int fd, int ms = 200) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) == 0;
}


inline std::string self_exe() {
  char path[TAV_PATH_SIZE] = {0};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// A path naming the file this process runs as the kernel sees it, which the daemon's
// identity check compares by device and inode: the test program itself, or, when it runs
// under a user-mode emulator (whose own file the kernel sees behind every emulated
// program), the process's own link, which names that file.
inline std::string self_exe_file() {
  struct stat named, running;
  const std::string path = self_exe();
  if (stat(path.c_str(), &named) == 0 && stat("/proc/self/exe", &running) == 0 &&
      (named.st_dev != running.st_dev || named.st_ino != running.st_ino))
    return "/proc/self/exe";
  return path;
}

__attribute__((format(printf, 1, 2))) inline std::string format(const char *fmt, ...) {
  char buf[TAV_PATH_SIZE + 128];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// A bound (not yet listening) local stream socket at path, or -1.
inline int bound_socket(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline int connect_to(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// conn as the task would have accepted the socket fd (its peer: this process), holding
// a frame that this process sent.
inline void agent_connection(client_info *conn, int fd) {
  ClientInfoInit(conn, fd, -1);
  IpcPeerFromSocket(&conn->peer, fd);
  conn->frame.sender_pid = getpid();
  conn->frame.sender_uid = getuid();
}

// Settings that make this test program the security agent, of any uid (a test names
// another executable with use_agent_path); the link state reset and the log captured. The
// connectors a test makes read settings_.
class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tav_settings_default(&settings_);
    settings_.sagent_uid = TAV_SAGENT_ANY_UID;
    use_agent_path(self_exe_file());
    set_sagent_connected(false);
    log_.clear();
  }

  void use_agent_path(const std::string &path) {
    snprintf(settings_.sagent_path, sizeof settings_.sagent_path, "%s", path.c_str());
  }

  LogCapture log_;
  tav_settings_t settings_;
};

}  // namespace connector_test
