// tavd's entry: reads its command line; reads the configuration into the settings record;
// prepares directories, the one-daemon lock and identity; obtains the socket and creates
// the connector, starts the agent thread, and once the session exists tells the service
// manager it is ready and serves the security agent's socket on the main thread. Every
// failing exit says why on standard error first (the journal, under systemd).
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <new>

#include "client_connector.h"
#include "common.h"
#include "listen_socket.h"
#include "service_state.h"
#include "tav_daemon.h"
#include "tav_sign.h"
#include "tavd_instance.h"
#include "tavd_options.h"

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

// The settings from the file that --config names, else from etc/configure.ini below the
// home directory (which stays the process's home).
int read_settings(const tavd_options_t *options, tav_settings_t *settings) {
  char *home = get_tav_home();
  snprintf(g_tav_home, sizeof g_tav_home, "%s", home ? home : "");
  free(home);
  char path[TAV_PATH_SIZE];
  if (options->config_path)
    snprintf(path, sizeof path, "%s", options->config_path);
  else
    tav_settings_path(g_tav_home, path, sizeof path);
  return tav_settings_read(path, settings);
}

// The reason for a failing exit, on standard error; the status to end with.
int fail(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
int fail(int status, const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs("tavd: ", stderr);
  vfprintf(stderr, format, args);
  va_end(args);
  fprintf(stderr, " (exit status %d: %s)\n", status, tavd_exit_str(status));
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  // Nothing is read, made or bound before the command line is understood.
  tavd_options_t options;
  switch (tavd_parse_options(argc, argv, &options, stderr)) {
    case TAVD_ACTION_HELP:
      tavd_print_usage(stdout);
      return TAVD_EXIT_OK;
    case TAVD_ACTION_VERSION:
      tavd_print_version(stdout);
      return TAVD_EXIT_OK;
    case TAVD_ACTION_BAD_USAGE:
      tavd_print_usage(stderr);
      return TAVD_EXIT_USAGE;
    case TAVD_ACTION_CHECK_CONFIG: {
      static tav_settings_t checked;
      const int problems = read_settings(&options, &checked);
      tav_settings_print(&checked, stdout);
      return problems == 0 ? TAVD_EXIT_OK : TAVD_EXIT_FAILURE;
    }
    case TAVD_ACTION_RUN:
      break;
  }

  tav_log_at(TAV_LOG_NOTICE, "I am TAV Linux.");
  // Read once; the process's settings for good.
  static tav_settings_t settings;
  read_settings(&options, &settings);
  tav_settings_apply(&settings);
  // The problems go to standard error now, as warnings; they and the settings in force are
  // held for the log until its directory is known.
  tav_settings_log(&settings);
  init_tav_pathes();
  char failed[TAV_PATH_SIZE] = "";
  if (make_common_dirs(failed, sizeof failed) != 0) {
    const int why = errno;
    tav_log_at(TAV_LOG_ERROR, "make common dirs error.");
    return fail(TAVD_EXIT_NO_DIRS, "directory %s cannot be made: %s", failed, strerror(why));
  }
  // One daemon per data directory: a second one leaves the first's socket and files alone.
  const tavd_lock_result_t lock = tavd_lock_data_dir(g_tav_data);
  if (lock != TAVD_LOCK_HELD) {
    const int why = errno;
    tav_log_at(TAV_LOG_ERROR, "lock on the data directory %s %s; this tavd ends", g_tav_data,
               tavd_lock_result_str(lock));
    if (lock == TAVD_LOCK_BUSY)
      return fail(TAVD_EXIT_RUNNING, "another tavd serves the data directory %s", g_tav_data);
    return fail(TAVD_EXIT_NO_DIRS, "data directory %s cannot be locked: %s", g_tav_data, strerror(why));
  }
  init_installation_id(&settings);
  // The device's signing key lives beside the id and is made at the same point of start-up.
  init_signing_key(settings.sign);
  raise_descriptor_limit();

  // The socket, and the thread that stops the daemon, exist for the life of the process.
  static listen_socket_t listener;
  const int obtained = listen_socket_obtain(&listener, CLIENT_SOCKET_NAME, CLIENT_SOCKET_PATH);
  if (obtained == LISTEN_SOCKET_IN_USE) {
    tav_log_at(TAV_LOG_ERROR, "another process serves %s; this tavd ends", CLIENT_SOCKET_PATH);
    return fail(TAVD_EXIT_RUNNING, "another process serves the socket %s", CLIENT_SOCKET_PATH);
  }
  if (obtained != 0) {
    tav_log_at(TAV_LOG_ERROR, "no socket to serve at %s", CLIENT_SOCKET_PATH);
  }
  if (service_stop_on_signals(&listener) != 0) tav_log_at(TAV_LOG_WARNING, "stop signals not handled");

  // Without the connector there is nothing to serve: the process ends with a failure
  // status, so that whatever started it knows (and may start it again).
  static publish_bridge_t bridge;
  bridge.connector = new (std::nothrow) ClientConnector(listener.fd, listener.path, &settings);
  if (!bridge.connector || !bridge.connector->hasTask()) {
    tav_log_at(TAV_LOG_ERROR, "Create client connector error, exiting.");
    listen_socket_remove_own(&listener);
    if (listener.fd < 0) return fail(TAVD_EXIT_FAILURE, "no socket to serve at %s", CLIENT_SOCKET_PATH);
    return fail(TAVD_EXIT_FAILURE, "the connector on %s cannot be made", listener.path);
  }

  // No connection is accepted before the session exists, so that no command can find
  // it missing; connections made meanwhile wait in the socket's backlog.
  static agent_start_t start;
  start.settings = &settings;
  start.connector = bridge.connector;
  start.bridge = &bridge;
  pthread_t agent_thread;
  bool session_ready = false;
  if (pthread_create(&agent_thread, nullptr, agent_thread_run, &start) != 0) {
    // The socket is still served; without a session every command is refused.
    tav_log_at(TAV_LOG_ERROR, "Create _tav_rtos_loop_thread error.");
  } else {
    session_ready = agent_start_wait(&start);
  }
  service_notify_ready(session_ready ? "serving" : "serving without a session: every command is refused");

  bridge.connector->runClientLoop();
  release_client_connector(&bridge);

  // The agent thread goes on; the process lives until it is killed.
  while (pause() == -1 && errno == EINTR) {
  }
  return 0;
}
