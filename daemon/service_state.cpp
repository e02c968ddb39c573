// Readiness and stop notifications for the service manager, and the stop on a signal.
#include "service_state.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#ifdef TAV_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "common.h"

namespace {

sigset_t stop_signals(void) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void notify(const char *state) {
#ifdef TAV_HAVE_LIBSYSTEMD
  const int result = sd_notify(0, state);
  if (result < 0) tav_log_at(TAV_LOG_WARNING, "service manager not told: %s", strerror(-result));
#else
  (void)state;
#endif
}

// The process ends here, without running exit handlers: the agent and capture threads
// are in the middle of their work, and everything the daemon holds is released by the
// kernel. The log is written line by line, so nothing is lost.
void *wait_for_stop(void *arg) {
  const listen_socket_t *listener = static_cast<const listen_socket_t *>(arg);
  const sigset_t set = stop_signals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  tav_log_at(TAV_LOG_NOTICE, "stopping on signal %d", sig);
  service_notify_stopping();
  listen_socket_remove_own(listener);
  _exit(0);
}

}  // namespace

void service_notify_ready(const char *status) {
  char state[160];
  snprintf(state, sizeof state, "READY=1\nSTATUS=%s", status ? status : "");
  notify(state);
}

void service_notify_stopping(void) { notify("STOPPING=1"); }

int service_stop_on_signals(const listen_socket_t *listener) {
  const sigset_t set = stop_signals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, wait_for_stop, const_cast<listen_socket_t *>(listener)) != 0) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return -1;
  }
  pthread_detach(thread);
  return 0;
}
