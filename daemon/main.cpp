// tavd's entry: prepares settings, directories and identity, creates the connector,
// starts the agent thread and serves the security agent's socket on the main thread.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <new>

#include "client_connector.h"
#include "common.h"
#include "report_tick.h"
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
    tav_log_to_file("descriptor limit not raised: %s", strerror(errno));
}

}  // namespace

int main(int, char **) {
  tav_log_to_file("I am TAV Linux.");
  init_tav_configuration();
  init_tav_pathes();
  if (make_common_dirs() != 0) {
    tav_log_to_file("make common dirs error.");
    return -1;
  }
  init_installation_id();
  init_auditor_mutex();
  raise_descriptor_limit();

  // Without the connector there is nothing to serve: the process ends with a failure
  // status, so that whatever started it starts it again.
  g_client_connector = new (std::nothrow) ClientConnector();
  if (!g_client_connector) {
    tav_log_to_file("Create client connector error, exiting.");
    return EXIT_FAILURE;
  }

  pthread_t agent_thread;
  if (pthread_create(&agent_thread, nullptr, _tav_rtos_loop_thread, nullptr) != 0) {
    // The socket is still served; without a session every command is refused.
    tav_log_to_file("Create _tav_rtos_loop_thread error.");
  }

  mainLoop();
  if (g_client_connector) release_client_connector();

  // The agent thread goes on; the process lives until it is killed.
  while (pause() == -1 && errno == EINTR) {
  }
  return 0;
}
