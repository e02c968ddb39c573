// The communication task: serves one listening local socket, accepts any number of
// peers and runs the receive step for every peer with data, calling a tick between waits.
#include "ipc_comm_task.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "common.h"

namespace {

const int kListenBacklog = 8;
const unsigned int kFailurePauseSec = 1;

// Bounds every send to an accepted peer. Sends are blocking and made under the send lock,
// so a peer that stops reading would otherwise stall the agent thread in its next report
// and, behind the lock, the main thread's next reply: the whole receive loop.
void limit_send_time(int fd) {
  struct timeval limit;
  limit.tv_sec = g_ipc_send_timeout_ms / 1000;
  limit.tv_usec = static_cast<suseconds_t>(g_ipc_send_timeout_ms % 1000) * 1000;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0)
    tav_log_to_file("set send time limit on socket %d failed: %s", fd, strerror(errno));
}

int timeout_ms(const struct timeval &t) {
  const long long ms = static_cast<long long>(t.tv_sec) * 1000 + (static_cast<long long>(t.tv_usec) + 999) / 1000;
  if (ms < 0) return 0;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Makes room for n wait entries. On failure the wait set keeps its old size and the
// connections beyond it wait for a later pass.
size_t reserve_watch_set(ipc_comm_context_t *task, size_t n) {
  if (n <= task->poll_capacity) return n;
  size_t cap = task->poll_capacity ? task->poll_capacity : 16;
  while (cap < n) cap *= 2;
  struct pollfd *fds = static_cast<struct pollfd *>(realloc(task->poll_fds, cap * sizeof *fds));
  if (fds) task->poll_fds = fds;
  client_info **watched = static_cast<client_info **>(realloc(task->watched, cap * sizeof *watched));
  if (watched) task->watched = watched;
  if (!fds || !watched) {
    tav_log_to_file("out-of-mem error");
    return task->poll_capacity;
  }
  task->poll_capacity = cap;
  return n;
}

// Fills the wait set: the listening socket, then every connection with a socket, in
// list order. Returns the number of entries and the highest descriptor.
size_t build_watch_set(ipc_comm_context_t *task, int *max_fd) {
  size_t want = 1;
  for (client_info *c = task->clients; c; c = c->next) ++want;
  const size_t room = reserve_watch_set(task, want);
  if (room == 0) return 0;
  size_t n = 0;
  task->poll_fds[n] = {task->listen_fd, POLLIN, 0};
  task->watched[n++] = nullptr;
  *max_fd = task->listen_fd;
  for (client_info *c = task->clients; c && n < room; c = c->next) {
    if (c->fd <= 0) continue;
    task->poll_fds[n] = {c->fd, POLLIN, 0};
    task->watched[n++] = c;
    if (c->fd > *max_fd) *max_fd = c->fd;
  }
  return n;
}

// Accepts one peer and appends its record. -1 when accept failed.
int accept_client(ipc_comm_context_t *task) {
  int fd;
  do {
    fd = accept(task->listen_fd, nullptr, nullptr);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    tav_log_to_file("accept failed (%s)", strerror(errno));
    return -1;
  }
  tav_log_to_file("accept communication socket successfully : %d", fd);
  client_info *client = static_cast<client_info *>(malloc(sizeof *client));
  if (!client) {
    tav_log_to_file("out-of-mem error");
    tav_log_to_file("failed to add client info");
    // Unrecorded, the connection would never be read nor closed: the peer would wait
    // for ever and the descriptor would leak.
    close(fd);
    return 0;
  }
  ClientInfoInit(client, fd, IpcGetPeerPid(fd));
  limit_send_time(fd);
  std::lock_guard<std::mutex> lock(task->clients_lock);
  client_info **tail = &task->clients;
  while (*tail) tail = &(*tail)->next;
  *tail = client;
  return 0;
}

void release_client(client_info *client) {
  ClientInfoClear(client);
  if (client->fd > 0) close(client->fd);
  free(client);
}

// Unlinks and releases a closed connection; returns the number of records left.
int remove_client(ipc_comm_context_t *task, client_info *client) {
  int left = 0;
  {
    std::lock_guard<std::mutex> lock(task->clients_lock);
    for (client_info **p = &task->clients; *p; p = &(*p)->next) {
      if (*p == client) {
        *p = client->next;
        break;
      }
    }
    for (client_info *c = task->clients; c; c = c->next) ++left;
  }
  release_client(client);
  return left;
}

// Runs the receive step for every connection reported readable. A removal ends the
// pass, so no record is touched after it is released.
void serve_clients(ipc_comm_context_t *task, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    if (!(task->poll_fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    client_info *client = task->watched[i];
    if (comm_recv(task->mht, client) != IPC_RECV_CLOSED) continue;
    tav_log_to_file("IPC socket peer disconnected");
    const int left = remove_client(task, client);
    tav_log_to_file("current client number = %d", left);
    return;
  }
}

}  // namespace

unsigned int g_ipc_send_timeout_ms = 10000;

int IpcGetPeerPid(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
    tav_log_to_file("getsockopt error");
    return -1;
  }
  return cred.pid;
}

ipc_comm_context_t *IpcCommTaskInit(const char *name, ipc_comm_task_type_t type, int fd, ipc_mht_t *table) {
  ipc_comm_context_t *task = new (std::nothrow) ipc_comm_context_t();
  if (!task) {
    tav_log_to_file("malloc ipc_comm_context_t error");
    return nullptr;
  }
  task->name = strdup(name ? name : "");
  if (!task->name) {
    tav_log_to_file("malloc name error");
    delete task;
    return nullptr;
  }
  task->clients = nullptr;
  task->type = type;
  task->mht = table;
  tav_log_to_file("create a new CommTask with name : %s", task->name);
  task->listen_fd = fd;
  return task;
}

void IpcCommTaskLoop(ipc_comm_context_t *task, ipc_comm_tick_t tick, long timeout_sec, long timeout_usec,
                     long tick_arg1, long tick_arg2) {
  if (!task) return;
  task->tick = tick;
  task->tick_arg1 = tick_arg1;
  task->tick_arg2 = tick_arg2;
  task->timeout.tv_sec = timeout_sec;
  task->timeout.tv_usec = timeout_usec;
  if (task->listen_fd < 0) {
    tav_log_to_file("invalid socket, failed to start unbound listener");
    tav_log_to_file("Task recv loop done");
    return;
  }
  if (listen(task->listen_fd, kListenBacklog) < 0) {
    tav_log_to_file("listen communication socket error: %s", strerror(errno));
    tav_log_to_file("Task recv loop done");
    return;
  }
  const int wait_ms = timeout_ms(task->timeout);
  while (!task->stop_requested.load()) {
    if (task->tick) task->tick(task->tick_arg1, task->tick_arg2);
    int max_fd = -1;
    const size_t n = build_watch_set(task, &max_fd);
    // poll, unlike a descriptor-set wait, has no limit on the descriptor numbers.
    const int ready = poll(task->poll_fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) {
      tav_log_to_file("select failed (%s), max_fd=%d", strerror(errno), max_fd);
      sleep(kFailurePauseSec);
      continue;
    }
    // After an interrupted wait every revents is still the zero set when the wait set
    // was built, so nothing below touches a socket that is not really readable.
    if (ready == 0) continue;
    if (n > 0 && (task->poll_fds[0].revents & POLLIN) && accept_client(task) < 0) {
      sleep(kFailurePauseSec);
      continue;
    }
    serve_clients(task, n);
  }
  tav_log_to_file("Task recv loop done");
}

void IpcCommTaskStop(ipc_comm_context_t *task) {
  if (task) task->stop_requested.store(true);
}

void IpcCommTaskDestroy(ipc_comm_context_t *task) {
  if (!task) return;
  if (task->listen_fd > 0) close(task->listen_fd);
  task->listen_fd = -1;
  free(task->name);
  client_info *c = task->clients;
  while (c) {
    client_info *next = c->next;
    release_client(c);
    c = next;
  }
  free(task->poll_fds);
  free(task->watched);
  delete task;
}

namespace {

// True when the list holds a connection with exactly this socket and peer; the caller holds
// the list lock. A miss is logged.
bool client_listed(const ipc_comm_context_t *task, int fd, int pid) {
  for (const client_info *c = task->clients; c; c = c->next)
    if (c->fd == fd && c->pid == pid) return true;
  tav_log_to_file("GetClientSocket error");
  return false;
}

}  // namespace

int CheckClientSocket(ipc_comm_context_t *task, int fd, int pid) {
  if (!task) {
    tav_log_to_file("GetClientSocket error");
    return 0;
  }
  std::lock_guard<std::mutex> lock(task->clients_lock);
  return client_listed(task, fd, pid) ? 1 : 0;
}

int IpcCommTaskSendTo(ipc_comm_context_t *task, int fd, int pid, ipc_message_t *msg) {
  if (!task) {
    tav_log_to_file("GetClientSocket error");
    return IPC_SEND_NO_PEER;
  }
  // Held to the end of the send: the loop cannot close the connection in between and hand
  // its descriptor number to a new peer, which would then get this peer's message.
  std::lock_guard<std::mutex> lock(task->clients_lock);
  if (!client_listed(task, fd, pid)) return IPC_SEND_NO_PEER;
  return SendZepMessage(fd, msg);
}
