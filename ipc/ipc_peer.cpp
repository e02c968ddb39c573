// What the kernel says about the process at the other end of an accepted connection, and
// the log limiters of the connection being served.
#include "ipc_peer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace {

thread_local ipc_log_scope_t t_log_scope = {nullptr, nullptr};

// A pidfd for the socket's peer: the kernel's own handle on the process that connected
// (newer kernels), or one opened by pid right after the accept (a pid reused in between
// is then caught by the file identity checks, since the new process did not connect).
int open_process_handle(int fd, int pid) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) return pidfd;
#ifdef SYS_pidfd_open
  if (pid > 0) {
    const long r = syscall(SYS_pidfd_open, pid, 0);
    if (r >= 0) return static_cast<int>(r);
  }
#endif
  return -1;
}

bool process_exited(int pidfd) {
  struct pollfd p = {pidfd, POLLIN, 0};
  // Readable once the process has exited; an error counts as gone as well.
  return poll(&p, 1, 0) != 0;
}

bool stat_process_exe(int pid, struct stat *st) {
  char link[64];
  snprintf(link, sizeof link, "/proc/%d/exe", pid);
  return stat(link, st) == 0;
}

}  // namespace

uint64_t IpcProcessStartTime(int pid) {
  if (pid <= 0) return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // The command name in parentheses may hold anything, blanks and ')' included: the
  // fields are counted from the last ')'. The state is field 3, the start time field 22.
  const char *p = strrchr(buf, ')');
  if (!p) return 0;
  int field = 2;
  for (++p; *p && field < 22; ++p) {
    if (*p == ' ') ++field;
  }
  if (field != 22) return 0;
  return strtoull(p, nullptr, 10);
}

void IpcPeerInit(ipc_peer_t *peer, int pid) {
  memset(peer, 0, sizeof *peer);
  peer->pid = pid;
  peer->uid = -1;
  peer->pidfd = -1;
}

void IpcPeerFromSocket(ipc_peer_t *peer, int fd) {
  IpcPeerInit(peer, -1);
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
    ipc_log_listener(IPC_LOG_ACCEPT, "getsockopt error");
    return;
  }
  peer->pid = cred.pid;
  peer->uid = cred.uid;
  if (cred.pid <= 0) return;
  peer->pidfd = open_process_handle(fd, cred.pid);
  if (peer->pidfd >= 0) fcntl(peer->pidfd, F_SETFD, FD_CLOEXEC);
  if (peer->pidfd < 0) peer->start_time = IpcProcessStartTime(cred.pid);
  struct stat st;
  if (IpcPeerExe(peer, &st)) {
    peer->exe_known = true;
    peer->exe_dev = st.st_dev;
    peer->exe_ino = st.st_ino;
  }
}

void IpcPeerRelease(ipc_peer_t *peer) {
  if (peer->pidfd >= 0) close(peer->pidfd);
  peer->pidfd = -1;
}

bool IpcPeerExe(const ipc_peer_t *peer, struct stat *st) {
  if (peer->pid <= 0 || !stat_process_exe(peer->pid, st)) return false;
  // Checked after the stat: a process that had not exited then was the one looked at.
  if (peer->pidfd >= 0) return !process_exited(peer->pidfd);
  return peer->start_time != 0 && IpcProcessStartTime(peer->pid) == peer->start_time;
}

ipc_log_scope_t IpcLogScopeEnter(ipc_log_scope_t scope) {
  const ipc_log_scope_t previous = t_log_scope;
  t_log_scope = scope;
  return previous;
}

tav_log_limit_t *IpcConnLogLimit(const char *format) {
  ipc_log_slot_t *slots = t_log_scope.conn;
  if (!slots) return nullptr;
  for (int i = 0; i < IPC_LOG_SLOTS; ++i) {
    if (slots[i].format == format) return &slots[i].limit;
    if (!slots[i].format) {
      slots[i].format = format;
      return &slots[i].limit;
    }
  }
  return &slots[IPC_LOG_SLOTS - 1].limit;
}

void IpcLogSlotsFlush(ipc_log_slot_t *slots) {
  for (int i = 0; i < IPC_LOG_SLOTS; ++i) tav_log_limit_flush(&slots[i].limit);
}

tav_log_limit_t *IpcListenerLogLimit(ipc_listener_log_kind_t kind) {
  return t_log_scope.listener ? &t_log_scope.listener[kind] : nullptr;
}
