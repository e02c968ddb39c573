// The daemon's listening socket: handed over by systemd or Android's init, or bound here.
#include "listen_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#ifdef TAV_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "common.h"

namespace {

void clear(listen_socket_t *out, const char *path) {
  out->fd = -1;
  out->origin = LISTEN_SOCKET_NONE;
  out->own_dev = 0;
  out->own_ino = 0;
  snprintf(out->path, sizeof out->path, "%s", path ? path : "");
}

// The kernel attaches the sender's credentials to what arrives on a socket only once it
// is asked to; a connection takes the listener's setting at its connect. A socket that
// someone else made may not have it yet.
void pass_credentials(int fd) {
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
    tav_log_to_file("credentials of socket %d not passed: %s", fd, strerror(errno));
}

bool is_local_stream_socket(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &len) != 0 || value != AF_UNIX) return false;
  len = sizeof value;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) == 0 && value == SOCK_STREAM;
}

// The path a handed-over socket is bound to, so that its permissions are set where it
// really is; the expected path when the socket has none.
void take_bound_path(listen_socket_t *out, int fd) {
  struct sockaddr_un addr;
  socklen_t len = sizeof addr;
  memset(&addr, 0, sizeof addr);
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) return;
  if (len <= offsetof(struct sockaddr_un, sun_path) || addr.sun_path[0] == '\0') return;
  snprintf(out->path, sizeof out->path, "%.*s", static_cast<int>(sizeof addr.sun_path), addr.sun_path);
}

// The one socket systemd passes for the daemon's socket unit. The variables are dropped
// from the environment, so that nothing the daemon might start takes them for its own.
int systemd_socket(void) {
#ifdef TAV_HAVE_LIBSYSTEMD
  const int n = sd_listen_fds(1);
  if (n < 0) {
    tav_log_to_file("sockets of the service manager not taken: %s", strerror(-n));
    return -1;
  }
  if (n == 0) return -1;
  if (n != 1) {
    tav_log_to_file("the service manager passed %d sockets; only one is served", n);
    for (int fd = SD_LISTEN_FDS_START + 1; fd < SD_LISTEN_FDS_START + n; ++fd) close(fd);
  }
  const int fd = SD_LISTEN_FDS_START;
  if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) {
    tav_log_to_file("socket %d of the service manager is not a listening local stream socket", fd);
    close(fd);
    return -1;
  }
  return fd;
#else
  return -1;
#endif
}

// The socket init created for the daemon's "socket" line, bound but not yet listening.
int android_socket(const char *name) {
  char variable[64];
  if (snprintf(variable, sizeof variable, "%s%s", LISTEN_SOCKET_ANDROID_ENV_PREFIX, name) >=
      static_cast<int>(sizeof variable))
    return -1;
  const char *value = getenv(variable);
  if (!value) return -1;
  const int fd = listen_socket_parse_android_fd(value);
  if (fd < 0 || fcntl(fd, F_GETFD) < 0 || !is_local_stream_socket(fd)) {
    tav_log_to_file("%s does not name a local stream socket", variable);
    return -1;
  }
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) tav_log_to_file("close-on-exec of socket %d not set", fd);
  return fd;
}

// True when a process listens at path: connecting succeeds, or waits for room in a full
// backlog. A file left there by a run that was killed refuses the connection.
bool served_by_another(const struct sockaddr_un *addr) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool served = connect(fd, reinterpret_cast<const struct sockaddr *>(addr), sizeof *addr) == 0 ||
                      errno == EAGAIN || errno == EINPROGRESS;
  close(fd);
  return served;
}

// A socket of the daemon's own at path, replacing a file left there (by an earlier run
// that was killed) but never a socket another process serves: LISTEN_SOCKET_IN_USE then.
// Credentials are passed before it listens.
int own_socket(listen_socket_t *out) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(out->path) >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, out->path, strlen(out->path));
  if (served_by_another(&addr)) {
    tav_log_to_file("socket %s is served by another process; it is left alone", out->path);
    return LISTEN_SOCKET_IN_USE;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  pass_credentials(fd);
  unlink(out->path);
  struct stat st;
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(fd, LISTEN_SOCKET_BACKLOG) != 0 || lstat(out->path, &st) != 0) {
    tav_log_to_file("socket %s not bound: %s", out->path, strerror(errno));
    close(fd);
    return -1;
  }
  out->own_dev = st.st_dev;
  out->own_ino = st.st_ino;
  return fd;
}

}  // namespace

int listen_socket_parse_android_fd(const char *env_value) {
  if (!env_value || env_value[0] < '0' || env_value[0] > '9') return -1;
  errno = 0;
  char *end = nullptr;
  const long value = strtol(env_value, &end, 10);
  if (errno != 0 || *end != '\0' || value > INT_MAX) return -1;
  return static_cast<int>(value);
}

int listen_socket_obtain(listen_socket_t *out, const char *name, const char *path) {
  clear(out, path);
  int fd = systemd_socket();
  if (fd >= 0) {
    out->origin = LISTEN_SOCKET_SYSTEMD;
  } else if ((fd = android_socket(name)) >= 0) {
    out->origin = LISTEN_SOCKET_ANDROID;
  } else if ((fd = own_socket(out)) >= 0) {
    out->origin = LISTEN_SOCKET_OWN;
  } else {
    return fd == LISTEN_SOCKET_IN_USE ? LISTEN_SOCKET_IN_USE : -1;
  }
  if (out->origin != LISTEN_SOCKET_OWN) {
    take_bound_path(out, fd);
    pass_credentials(fd);
  }
  out->fd = fd;
  return 0;
}

void listen_socket_remove_own(const listen_socket_t *socket) {
  if (!socket || socket->origin != LISTEN_SOCKET_OWN) return;
  struct stat st;
  if (lstat(socket->path, &st) != 0 || st.st_dev != socket->own_dev || st.st_ino != socket->own_ino) return;
  unlink(socket->path);
}
