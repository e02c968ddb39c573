// The communication task: serves one listening local socket, accepts any number of
// peers and runs the receive step for every peer with data, calling a tick between waits.
#include "ipc_comm_task.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "common.h"

namespace {

const int kListenBacklog = 8;
const unsigned int kFailurePauseSec = 1;
// After an accept failure that nothing here can remedy, the listener rests this long
// while the connections already open are served.
const uint64_t kAcceptRetryMs = 1000;
// Out of descriptors with nothing to give up: the listener rests this long.
const uint64_t kNoDescriptorRetryMs = 100;

// Why a connection is closed at the end of the pass.
enum {
  CLIENT_OPEN = 0,
  CLOSE_PEER_GONE,
  CLOSE_READ_ERROR,
  CLOSE_FRAME_TIME,
  CLOSE_IDLE,
  CLOSE_LIMIT,
  CLOSE_BY_OWNER,
};

// Bounds every send to an accepted peer. Sends are blocking, so a peer that stops reading
// would otherwise hold the sending thread for ever.
void limit_send_time(int fd, unsigned int ms) {
  struct timeval limit;
  limit.tv_sec = ms / 1000;
  limit.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0)
    tav_log_to_file("set send time limit on socket %d failed: %s", fd, strerror(errno));
}

// Asks the kernel to attach the sender's credentials to everything received on fd, so
// each frame can be traced to the process that wrote it. Set on the listening socket as
// well, from which accepted sockets inherit it before any byte arrives.
void pass_credentials(int fd) {
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0)
    tav_log_to_file("credentials of socket %d not passed: %s", fd, strerror(errno));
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

// Fills the wait set: the listening socket (left out, as -1, while it rests), then every
// open connection with a socket, in list order. Returns the number of entries and the
// highest descriptor.
size_t build_watch_set(ipc_comm_context_t *task, int *max_fd, uint64_t now) {
  size_t want = 1;
  for (client_info *c = task->clients; c; c = c->next) ++want;
  const size_t room = reserve_watch_set(task, want);
  if (room == 0) return 0;
  size_t n = 0;
  const int listen_fd = now >= task->listen_resume_ms ? task->listen_fd : -1;
  task->poll_fds[n] = {listen_fd, POLLIN, 0};
  task->watched[n++] = nullptr;
  *max_fd = task->listen_fd;
  for (client_info *c = task->clients; c && n < room; c = c->next) {
    if (c->fd <= 0 || c->close_reason != CLIENT_OPEN) continue;
    task->poll_fds[n] = {c->fd, POLLIN, 0};
    task->watched[n++] = c;
    if (c->fd > *max_fd) *max_fd = c->fd;
  }
  return n;
}

void mark_closing(ipc_comm_context_t *task, client_info *c, int reason) {
  if (c->close_reason != CLIENT_OPEN) return;
  c->close_reason = reason;
  --task->open_clients;
}

// The oldest open connection that is not the identified peer, or null.
client_info *oldest_unidentified(ipc_comm_context_t *task) {
  for (client_info *c = task->clients; c; c = c->next)
    if (c->close_reason == CLIENT_OPEN && !c->peer.identified) return c;
  return nullptr;
}

// Makes room for one more connection: the oldest that is not the identified peer goes, so
// a crowd of other connections can never keep the trusted one out. Only when every open
// connection is identified does the oldest of them go.
void make_room(ipc_comm_context_t *task) {
  client_info *victim = oldest_unidentified(task);
  for (client_info *c = task->clients; !victim && c; c = c->next)
    if (c->close_reason == CLIENT_OPEN) victim = c;
  if (!victim) return;
  IpcLogListener(&task->log, IPC_LOG_CLOSE, "connection limit %d reached, closing socket %d",
                  task->max_clients, victim->fd);
  mark_closing(task, victim, CLOSE_LIMIT);
}

void open_reserve(ipc_comm_context_t *task) {
  if (task->reserve_fd < 0) task->reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Out of descriptors: the reserve is given up for a moment to accept the waiting peer and
// close it at once, so the listener stops being readable and the loop goes on serving the
// connections it has. True when a pending peer was taken off the queue that way.
bool shed_pending_peer(ipc_comm_context_t *task) {
  if (task->reserve_fd < 0) {
    open_reserve(task);
    return false;
  }
  close(task->reserve_fd);
  task->reserve_fd = -1;
  const int fd = accept4(task->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    IpcLogListener(&task->log, IPC_LOG_ACCEPT, "out of descriptors: a new connection was closed unserved");
  }
  open_reserve(task);
  return fd >= 0;
}

void accept_failed(ipc_comm_context_t *task, int err, uint64_t now) {
  IpcLogListener(&task->log, IPC_LOG_ACCEPT, "accept failed (%s)", strerror(err));
  if (err == EMFILE || err == ENFILE) {
    if (shed_pending_peer(task)) return;
    // Without a reserve a connection that is not the trusted one makes way; the waiting
    // peer gets in on a later pass.
    client_info *victim = oldest_unidentified(task);
    if (victim) {
      IpcLogListener(&task->log, IPC_LOG_CLOSE, "out of descriptors, closing socket %d", victim->fd);
      mark_closing(task, victim, CLOSE_LIMIT);
      return;
    }
    task->listen_resume_ms = now + kNoDescriptorRetryMs;
    return;
  }
  // A peer that gave up before it was accepted leaves nothing waiting.
  if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EPROTO) return;
  task->listen_resume_ms = now + kAcceptRetryMs;
}

// Accepts one peer and appends its record.
void accept_client(ipc_comm_context_t *task, uint64_t now) {
  int fd;
  do {
    fd = accept4(task->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    accept_failed(task, errno, now);
    return;
  }
  IpcLogListener(&task->log, IPC_LOG_ACCEPT, "accept communication socket successfully : %d", fd);
  if (task->open_clients >= task->max_clients) make_room(task);
  client_info *client = static_cast<client_info *>(malloc(sizeof *client));
  if (!client) {
    tav_log_to_file("out-of-mem error");
    tav_log_to_file("failed to add client info");
    // Unrecorded, the connection would never be read nor closed: the peer would wait
    // for ever and the descriptor would leak.
    close(fd);
    return;
  }
  ClientInfoInit(client, fd, -1);
  client->generation = ++task->last_generation;
  IpcPeerFromSocket(&client->peer, fd, &task->log);
  ClientInfoSetLog(client, &task->log);
  pass_credentials(fd);
  limit_send_time(fd, task->send_timeout_ms);
  client->last_data_ms = now;
  std::lock_guard<std::mutex> lock(task->clients_lock);
  client_info **tail = &task->clients;
  while (*tail) tail = &(*tail)->next;
  *tail = client;
  ++task->open_clients;
}

void destroy_client(client_info *client) {
  if (client->fd > 0) close(client->fd);
  pthread_mutex_destroy(&client->send_lock);
  free(client);
}

// Releases a record taken off the list. A send under way on another thread keeps the
// socket open, so its number cannot go to a new peer before that send is over; the
// shutdown ends such a send at once.
void release_client(ipc_comm_context_t *task, client_info *client) {
  ClientInfoClear(client);
  if (client->fd > 0) shutdown(client->fd, SHUT_RDWR);
  bool last;
  {
    std::lock_guard<std::mutex> lock(task->clients_lock);
    last = client->senders == 0;
    if (!last) client->unlinked = true;
  }
  if (last) destroy_client(client);
}

// Runs the receive step for every open connection reported readable; a connection that
// closed or sent what cannot be read is only marked here and removed after the walk.
void serve_clients(ipc_comm_context_t *task, size_t n, uint64_t now) {
  for (size_t i = 1; i < n; ++i) {
    if (!(task->poll_fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    client_info *client = task->watched[i];
    if (client->close_reason != CLIENT_OPEN) continue;
    const ipc_err_t rc = comm_recv(task->mht, client);
    client->last_data_ms = now;
    if (rc == IPC_ERR_CLOSED) {
      mark_closing(task, client, CLOSE_PEER_GONE);
    } else if (rc != IPC_OK && rc != IPC_ERR_PENDING) {
      mark_closing(task, client, CLOSE_READ_ERROR);
    } else {
      const ipc_frame_t &f = client->frame;
      const bool partial = f.active && (f.header_got > 0 || f.read_status != IPC_DATA_READ_HEADER);
      if (!partial) client->frame_start_ms = 0;
      else if (client->frame_start_ms == 0) client->frame_start_ms = now;
    }
  }
}

// Closes the connections whose unfinished frame or whose silence has lasted too long. The
// identified peer may stay silent; nobody may keep a frame (and its buffer) half sent.
void close_expired(ipc_comm_context_t *task, uint64_t now) {
  for (client_info *c = task->clients; c; c = c->next) {
    if (c->close_reason != CLIENT_OPEN) continue;
    if (c->frame_start_ms && now - c->frame_start_ms >= task->frame_timeout_ms) {
      IpcLogListener(&task->log, IPC_LOG_CLOSE, "peer of socket %d left a frame unfinished for %u ms, connection closed",
                      c->fd, task->frame_timeout_ms);
      mark_closing(task, c, CLOSE_FRAME_TIME);
    } else if (!c->peer.identified && now - c->last_data_ms >= task->idle_timeout_ms) {
      IpcLogListener(&task->log, IPC_LOG_CLOSE, "peer of socket %d sent nothing for %u s, connection closed",
                      c->fd, task->idle_timeout_ms / 1000);
      mark_closing(task, c, CLOSE_IDLE);
    }
  }
}

// Takes every connection marked for closing off the list in one walk and releases them,
// so a crowd closing at once costs one pass, not one pass each.
void remove_closed(ipc_comm_context_t *task) {
  client_info *gone = nullptr;
  int left = 0;
  int removed = 0;
  {
    std::lock_guard<std::mutex> lock(task->clients_lock);
    for (client_info **p = &task->clients; *p;) {
      client_info *c = *p;
      if (c->close_reason == CLIENT_OPEN) {
        ++left;
        p = &c->next;
        continue;
      }
      *p = c->next;
      c->next = gone;
      gone = c;
      ++removed;
    }
  }
  int count = left + removed;
  while (gone) {
    client_info *c = gone;
    gone = c->next;
    --count;
    if (c->close_reason == CLOSE_PEER_GONE)
      IpcLogListener(&task->log, IPC_LOG_CLOSE, "IPC socket peer disconnected");
    IpcLogListener(&task->log, IPC_LOG_COUNT, "current client number = %d", count);
    if (task->on_closed) task->on_closed(task->on_closed_data, c);
    release_client(task, c);
  }
}

// Writes the summaries of bursts whose window is over, so the end of a flood is on record
// even when nothing else is logged after it.
void flush_ended_bursts(ipc_comm_context_t *task) { IpcLogBudgetFlushDue(&task->log, task->clock()); }

}  // namespace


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
  IpcLogBudgetInit(&task->log, &task->clock);
  task->type = type;
  task->mht = table;
  tav_log_to_file("create a new CommTask with name : %s", task->name);
  task->listen_fd = fd;
  // At once, not when the loop starts: a peer that connects to a socket already listening
  // takes the listener's setting at its connect, and bytes it sends without credentials
  // can never be traced to it (its frames would be refused).
  if (fd >= 0) pass_credentials(fd);
  return task;
}

void IpcCommTaskSetMaxClients(ipc_comm_context_t *task, int n) {
  if (task && n > 0) task->max_clients = n;
}

void IpcCommTaskSetSendTimeout(ipc_comm_context_t *task, unsigned int ms) {
  if (task && ms > 0) task->send_timeout_ms = ms;
}

void IpcCommTaskSetFrameTimeout(ipc_comm_context_t *task, unsigned int ms) {
  if (task && ms > 0) task->frame_timeout_ms = ms;
}

void IpcCommTaskSetIdleTimeout(ipc_comm_context_t *task, unsigned int ms) {
  if (task && ms > 0) task->idle_timeout_ms = ms;
}

void IpcCommTaskSetClock(ipc_comm_context_t *task, ipc_clock_t clock) {
  if (task && clock) task->clock = clock;
}

ipc_err_t IpcCommTaskStart(ipc_comm_context_t *task) {
  if (task->listen_fd < 0) {
    tav_log_to_file("invalid socket, failed to start unbound listener");
    return IPC_ERR_ARGUMENT;
  }
  if (listen(task->listen_fd, kListenBacklog) < 0) {
    tav_log_to_file("listen communication socket error: %s", strerror(errno));
    return IPC_ERR_LISTEN;
  }
  open_reserve(task);
  return IPC_OK;
}

void IpcCommTaskPass(ipc_comm_context_t *task, int wait_ms) {
  // Another thread may have taken the descriptor the reserve gave up before it could be
  // opened again: it comes back as soon as one is free.
  open_reserve(task);
  int max_fd = -1;
  const size_t n = build_watch_set(task, &max_fd, task->clock());
  // poll, unlike a descriptor-set wait, has no limit on the descriptor numbers.
  const int ready = poll(task->poll_fds, n, wait_ms);
  if (ready < 0 && errno != EINTR) {
    tav_log_to_file("select failed (%s), max_fd=%d", strerror(errno), max_fd);
    sleep(kFailurePauseSec);
    return;
  }
  const uint64_t now = task->clock();
  // After an interrupted wait every revents is still the zero set when the wait set
  // was built, so nothing below touches a socket that is not really readable.
  if (ready > 0) {
    if (n > 0 && task->poll_fds[0].fd >= 0 && (task->poll_fds[0].revents & POLLIN)) accept_client(task, now);
    serve_clients(task, n, now);
  }
  close_expired(task, now);
  remove_closed(task);
  flush_ended_bursts(task);
}

void IpcCommTaskSetOnClosed(ipc_comm_context_t *task, ipc_comm_closed_t closed, void *user_data) {
  if (!task) return;
  task->on_closed = closed;
  task->on_closed_data = user_data;
}

void IpcCommTaskSetTickDue(ipc_comm_context_t *task, ipc_comm_due_t due) {
  if (task) task->tick_due = due;
}

namespace {

// Keeps the earliest of the deadlines seen; -1 stands for none.
void earliest(int64_t *wait, int64_t candidate) {
  if (candidate < 0) candidate = 0;
  if (*wait < 0 || candidate < *wait) *wait = candidate;
}

}  // namespace

int IpcCommTaskNextWait(ipc_comm_context_t *task) {
  int64_t wait = -1;
  if (task->tick_due) {
    const long due = task->tick_due();
    if (due >= 0) earliest(&wait, due);
  }
  const uint64_t now = task->clock();
  if (task->listen_resume_ms > now) earliest(&wait, static_cast<int64_t>(task->listen_resume_ms - now));
  for (const client_info *c = task->clients; c; c = c->next) {
    if (c->close_reason != CLIENT_OPEN) continue;
    if (c->frame_start_ms) earliest(&wait, static_cast<int64_t>(c->frame_start_ms + task->frame_timeout_ms) - static_cast<int64_t>(now));
    if (!c->peer.identified)
      earliest(&wait, static_cast<int64_t>(c->last_data_ms + task->idle_timeout_ms) - static_cast<int64_t>(now));
  }
  const int64_t summary = IpcLogBudgetDueIn(&task->log, now);
  if (summary >= 0) earliest(&wait, summary);
  return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
}

void IpcCommTaskLoop(ipc_comm_context_t *task, ipc_comm_tick_t tick, long timeout_sec, long timeout_usec,
                     long tick_arg1, long tick_arg2) {
  if (!task) return;
  task->tick = tick;
  task->tick_arg1 = tick_arg1;
  task->tick_arg2 = tick_arg2;
  task->timeout.tv_sec = timeout_sec;
  task->timeout.tv_usec = timeout_usec;
  if (IpcCommTaskStart(task) != IPC_OK) {
    tav_log_to_file("Task recv loop done");
    return;
  }
  const int wait_ms = timeout_ms(task->timeout);
  while (!task->stop_requested.load()) {
    if (task->tick) task->tick(task->tick_arg1, task->tick_arg2);
    IpcCommTaskPass(task, task->tick_due ? IpcCommTaskNextWait(task) : wait_ms);
  }
  tav_log_to_file("Task recv loop done");
}

void IpcCommTaskStop(ipc_comm_context_t *task) {
  if (!task) return;
  task->stop_requested.store(true);
  // A loop asleep without a time limit is woken by a connection of its own making: the
  // stop is seen after that pass.
  if (task->tick_due && task->listen_fd >= 0) {
    struct sockaddr_un addr;
    socklen_t len = sizeof addr;
    if (getsockname(task->listen_fd, reinterpret_cast<struct sockaddr *>(&addr), &len) == 0) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0) {
        connect(fd, reinterpret_cast<struct sockaddr *>(&addr), len);
        close(fd);
      }
    }
  }
}

void IpcCommTaskDestroy(ipc_comm_context_t *task) {
  if (!task) return;
  IpcLogBudgetFlush(&task->log);
  if (task->listen_fd > 0) close(task->listen_fd);
  task->listen_fd = -1;
  if (task->reserve_fd >= 0) close(task->reserve_fd);
  free(task->name);
  client_info *c = task->clients;
  while (c) {
    client_info *next = c->next;
    ClientInfoClear(c);
    destroy_client(c);
    c = next;
  }
  free(task->poll_fds);
  free(task->watched);
  delete task;
}

int IpcCommTaskClientCount(ipc_comm_context_t *task) {
  if (!task) return 0;
  std::lock_guard<std::mutex> lock(task->clients_lock);
  int n = 0;
  for (const client_info *c = task->clients; c; c = c->next) ++n;
  return n;
}

namespace {

// The listed connection with exactly this socket and peer, or null; the caller holds the
// list lock. A miss is logged.
client_info *find_client(const ipc_comm_context_t *task, int fd, int pid) {
  for (client_info *c = task->clients; c; c = c->next)
    if (c->fd == fd && c->peer.pid == pid) return c;
  tav_log_to_file("GetClientSocket error");
  return nullptr;
}

}  // namespace

bool CheckClientSocket(ipc_comm_context_t *task, int fd, int pid) {
  if (!task) {
    tav_log_to_file("GetClientSocket error");
    return false;
  }
  std::lock_guard<std::mutex> lock(task->clients_lock);
  return find_client(task, fd, pid) != nullptr;
}

namespace {

// Writes msg to client, found under the list lock by the caller and marked as a sender.
// The record is held, not the list: while the send is under way the loop may take the
// connection off its list, but its socket stays open (so its number cannot reach a new
// peer) until this send is over, and the loop goes on serving everyone else.
ipc_err_t send_held(ipc_comm_context_t *task, client_info *client, ipc_message_t *msg) {
  const ipc_err_t rc = ClientInfoSend(client, msg);
  bool last;
  {
    std::lock_guard<std::mutex> lock(task->clients_lock);
    --client->senders;
    last = client->unlinked && client->senders == 0;
  }
  if (last) destroy_client(client);
  return rc;
}

}  // namespace

ipc_err_t IpcCommTaskSendTo(ipc_comm_context_t *task, int fd, int pid, ipc_message_t *msg) {
  if (!task) {
    tav_log_to_file("GetClientSocket error");
    return IPC_ERR_NO_PEER;
  }
  client_info *client;
  {
    std::lock_guard<std::mutex> lock(task->clients_lock);
    client = find_client(task, fd, pid);
    if (!client) return IPC_ERR_NO_PEER;
    ++client->senders;
  }
  return send_held(task, client, msg);
}

bool IpcCommTaskEndConnection(ipc_comm_context_t *task, uint64_t generation, const ipc_message_t *last) {
  client_info *client = nullptr;
  for (client_info *c = task ? task->clients : nullptr; c && !client; c = c->next)
    if (c->generation == generation && c->close_reason == CLIENT_OPEN) client = c;
  if (!client) return false;
  // The last frame goes only when it can go at once: in one piece, into room the socket
  // has now, and while no other thread is writing to this connection. The loop never waits
  // on a peer that does not read.
  if (last && last->data && last->length > 0 && last->length <= IPC_MAX_BODY_LEN &&
      pthread_mutex_trylock(&client->send_lock) == 0) {
    char header[IPC_FRAME_HEADER_LEN + 1];
    snprintf(header, sizeof header, "%04x", static_cast<unsigned>(last->length));
    struct iovec parts[2] = {{header, IPC_FRAME_HEADER_LEN}, {last->data, last->length}};
    struct msghdr out = {};
    out.msg_iov = parts;
    out.msg_iovlen = 2;
    sendmsg(client->fd, &out, MSG_NOSIGNAL | MSG_DONTWAIT);
    pthread_mutex_unlock(&client->send_lock);
  }
  mark_closing(task, client, CLOSE_BY_OWNER);
  return true;
}

ipc_err_t IpcCommTaskSendToConnection(ipc_comm_context_t *task, uint64_t generation, ipc_message_t *msg) {
  client_info *client = nullptr;
  if (task && generation != 0) {
    std::lock_guard<std::mutex> lock(task->clients_lock);
    for (client_info *c = task->clients; c && !client; c = c->next)
      if (c->generation == generation) client = c;
    if (client) ++client->senders;
  }
  if (!client) {
    tav_log_to_file("GetClientSocket error");
    return IPC_ERR_NO_PEER;
  }
  return send_held(task, client, msg);
}
