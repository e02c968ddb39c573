// The agent link state: two flags, one lock each, and the wait of the agent thread for
// the link to come up.
#include "link_state.h"

#include <pthread.h>

#include "common.h"

namespace {

// Guarded by g_sagent_mutex and g_reconnected_mutex (created by the common layer).
bool g_sagent_connected = false;
bool g_is_reconnected_work_done = true;
// Signalled after every change of g_sagent_connected, for the agent thread waiting while
// the link is down.
pthread_cond_t g_sagent_changed = PTHREAD_COND_INITIALIZER;

// Each accessor takes exactly one lock and calls nothing while it holds it.
void store_flag(pthread_mutex_t *lock, bool *flag, bool value) {
  pthread_mutex_lock(lock);
  *flag = value;
  pthread_mutex_unlock(lock);
}

bool load_flag(pthread_mutex_t *lock, const bool *flag) {
  pthread_mutex_lock(lock);
  const bool value = *flag;
  pthread_mutex_unlock(lock);
  return value;
}

}  // namespace

void set_sagent_connected(bool connected) {
  tav_log_to_file(connected ? "set client connected." : "set client disconnected.");
  store_flag(&g_sagent_mutex, &g_sagent_connected, connected);
  pthread_cond_broadcast(&g_sagent_changed);
}

bool sagent_connected(void) { return load_flag(&g_sagent_mutex, &g_sagent_connected); }

void wait_sagent_connected(void) {
  pthread_mutex_lock(&g_sagent_mutex);
  while (!g_sagent_connected) pthread_cond_wait(&g_sagent_changed, &g_sagent_mutex);
  pthread_mutex_unlock(&g_sagent_mutex);
}

void set_reconnected_work_done(bool done) { store_flag(&g_reconnected_mutex, &g_is_reconnected_work_done, done); }

bool reconnected_work_done(void) { return load_flag(&g_reconnected_mutex, &g_is_reconnected_work_done); }
