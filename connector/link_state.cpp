// The agent link state: the connected flag under the link lock, and the waits of the agent
// thread for the link to come up and for work.
#include "link_state.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include "common.h"

namespace {

// Guards g_sagent_connected and g_agent_wakes, and nothing else; no other lock is taken
// while it is held.
pthread_mutex_t g_link_lock = PTHREAD_MUTEX_INITIALIZER;
bool g_sagent_connected = false;
// Wakes and changes of g_sagent_connected so far.
unsigned long g_agent_wakes = 0;
// Signalled after every wake and every change of g_sagent_connected, for the agent thread
// waiting for the link or for work. Its timed waits run on the monotonic clock, which the
// condition is created with on first use (see changed()).
pthread_cond_t g_sagent_changed;
pthread_once_t g_sagent_changed_once = PTHREAD_ONCE_INIT;

void create_changed(void) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&g_sagent_changed, &attr);
  pthread_condattr_destroy(&attr);
}

pthread_cond_t *changed(void) {
  pthread_once(&g_sagent_changed_once, create_changed);
  return &g_sagent_changed;
}

}  // namespace

void set_sagent_connected(bool connected) {
  tav_log_at(TAV_LOG_NOTICE, connected ? "set client connected." : "set client disconnected.");
  pthread_mutex_lock(&g_link_lock);
  g_sagent_connected = connected;
  ++g_agent_wakes;
  pthread_mutex_unlock(&g_link_lock);
  pthread_cond_broadcast(changed());
}

// Each accessor takes the lock once and calls nothing while it holds it.
bool sagent_connected(void) {
  pthread_mutex_lock(&g_link_lock);
  const bool connected = g_sagent_connected;
  pthread_mutex_unlock(&g_link_lock);
  return connected;
}

void wait_sagent_connected(void) {
  pthread_cond_t *cond = changed();
  pthread_mutex_lock(&g_link_lock);
  while (!g_sagent_connected) pthread_cond_wait(cond, &g_link_lock);
  pthread_mutex_unlock(&g_link_lock);
}

void wake_agent(void) {
  pthread_mutex_lock(&g_link_lock);
  ++g_agent_wakes;
  pthread_mutex_unlock(&g_link_lock);
  pthread_cond_broadcast(changed());
}

unsigned long agent_wakes(void) {
  pthread_mutex_lock(&g_link_lock);
  const unsigned long wakes = g_agent_wakes;
  pthread_mutex_unlock(&g_link_lock);
  return wakes;
}

void wait_agent_work(unsigned long seen, uint64_t wait_ms) {
  // On the monotonic clock: a change of the wall clock neither stretches nor cuts it.
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(wait_ms / 1000);
  until.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_cond_t *cond = changed();
  pthread_mutex_lock(&g_link_lock);
  while (g_agent_wakes == seen) {
    if (pthread_cond_timedwait(cond, &g_link_lock, &until) == ETIMEDOUT) break;
  }
  pthread_mutex_unlock(&g_link_lock);
}
