// tavd's entry: prepares settings, directories and identity, obtains the socket and
// creates the connector, starts the agent thread, and once the session exists tells the
// service manager it is ready and serves the security agent's socket on the main thread.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <new>

#include "client_connector.h"
#include "common.h"
#include "listen_socket.h"
#include "report_tick.h"
#include "service_state.h"
#include "tav_daemon.h"

namespace {

// Raises the soft descriptor limit to the hard one: the files scanned, the capture's
// socket and the agent's connections all draw on it, and the soft default of many systems
// (1024) is far below what the hard limit allows.
void raise_descriptor_limit(void) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    tav_log_at(TAV_LOG_WARNING, "descriptor limit not raised: %s", strerror(errno));
}

}  // namespace

int main(int, char **) {
  tav_log_at(TAV_LOG_NOTICE, "I am TAV Linux.");
  init_tav_configuration();
  init_tav_pathes();
  if (make_common_dirs() != 0) {
    tav_log_at(TAV_LOG_ERROR, "make common dirs error.");
    return -1;
  }
  init_installation_id();
  init_auditor_mutex();
  raise_descriptor_limit();

  // The socket, and the thread that stops the daemon, exist for the life of the process.
  static listen_socket_t listener;
  if (listen_socket_obtain(&listener, CLIENT_SOCKET_NAME, CLIENT_SOCKET_PATH) != 0) {
    tav_log_at(TAV_LOG_ERROR, "no socket to serve at %s", CLIENT_SOCKET_PATH);
  }
  if (service_stop_on_signals(&listener) != 0) tav_log_at(TAV_LOG_WARNING, "stop signals not handled");

  // Without the connector there is nothing to serve: the process ends with a failure
  // status, so that whatever started it knows (and may start it again).
  g_client_connector = new (std::nothrow) ClientConnector(listener.fd, listener.path);
  if (!g_client_connector || !g_client_connector->hasTask()) {
    tav_log_at(TAV_LOG_ERROR, "Create client connector error, exiting.");
    listen_socket_remove_own(&listener);
    return EXIT_FAILURE;
  }

  // No connection is accepted before the session exists, so that no command can find
  // it missing; connections made meanwhile wait in the socket's backlog.
  static agent_start_t start;
  pthread_t agent_thread;
  bool session_ready = false;
  if (pthread_create(&agent_thread, nullptr, _tav_rtos_loop_thread, &start) != 0) {
    // The socket is still served; without a session every command is refused.
    tav_log_at(TAV_LOG_ERROR, "Create _tav_rtos_loop_thread error.");
  } else {
    session_ready = agent_start_wait(&start);
  }
  service_notify_ready(session_ready ? "serving" : "serving without a session: every command is refused");

  mainLoop();
  if (g_client_connector) release_client_connector();

  // The agent thread goes on; the process lives until it is killed.
  while (pause() == -1 && errno == EINTR) {
  }
  return 0;
}
