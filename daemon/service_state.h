// What the daemon tells the service manager (ready, stopping), and the orderly stop on
// SIGTERM or SIGINT.
#pragma once

#include "listen_socket.h"

// Tells systemd that the daemon serves: its socket accepts and the attestation session
// exists, so the first command is answered. status is a line for `systemctl status`. Does
// nothing where the daemon was not started by systemd, or was built without it (Android).
void service_notify_ready(const char *status);
// Tells systemd that the daemon is stopping.
void service_notify_stopping(void);

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread started after
// it, and starts the thread that waits for them. On either signal that thread tells the
// service manager, removes the socket file the daemon bound itself (listener) and ends
// the process with status 0. Call before any other thread exists. 0, or -1 when the
// signals stay as they were (the default action then ends the process).
[[nodiscard]] int service_stop_on_signals(const listen_socket_t *listener);
