// The daemon's listening socket: taken over from the service manager (systemd's socket
// activation) or from Android's init, or else bound by the daemon itself; and removed
// again at the end only when the daemon made it.
#pragma once

#include <sys/types.h>

// Where the listening socket came from.
enum listen_socket_origin_t {
  LISTEN_SOCKET_NONE = 0,   // no socket: nothing is served
  LISTEN_SOCKET_SYSTEMD,    // handed over in LISTEN_FDS / LISTEN_PID
  LISTEN_SOCKET_ANDROID,    // handed over by init in ANDROID_SOCKET_<name>
  LISTEN_SOCKET_OWN,        // bound by the daemon at the path
};

// The prefix of Android init's socket variables; the socket's name follows it.
#define LISTEN_SOCKET_ANDROID_ENV_PREFIX "ANDROID_SOCKET_"
// Connections that may wait for an accept on a socket the daemon binds itself.
#define LISTEN_SOCKET_BACKLOG 64

struct listen_socket_t {
  int fd;                         // the listening (or, from init, bound) socket; -1 none
  listen_socket_origin_t origin;
  // The file the daemon bound, so that only that very file is removed at the end.
  dev_t own_dev;
  ino_t own_ino;
  char path[108];                 // the socket's path (sun_path's size)
};

// listen_socket_obtain's result when another process serves the socket at the path.
#define LISTEN_SOCKET_IN_USE (-2)

// Obtains the socket named name at path: a socket handed over by systemd or by init when
// there is one (a handed-over descriptor that is not a local stream socket is logged and
// left alone), else one bound at path, replacing whatever file is there unless another
// process listens on it. Every socket gets SO_PASSCRED before it can be connected to by
// the daemon's own doing, so that every byte a peer sends carries its credentials. 0 with
// out->fd set; -1, or LISTEN_SOCKET_IN_USE when another process serves path, with out->fd = -1.
[[nodiscard]] int listen_socket_obtain(listen_socket_t *out, const char *name, const char *path);

// The descriptor number init handed over for name in env_value (the text of
// ANDROID_SOCKET_<name>): a whole decimal number from 0 up, or -1.
[[nodiscard]] int listen_socket_parse_android_fd(const char *env_value);

// Removes the socket file when the daemon bound it itself and the path still names that
// very file; a socket of systemd or init is theirs to remove. Safe from a signal-handling
// thread; may be called more than once.
void listen_socket_remove_own(const listen_socket_t *socket);
