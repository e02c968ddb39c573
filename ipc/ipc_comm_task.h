// The communication task: serves one listening local socket, accepts any number of
// peers and runs the receive step for every peer with data, calling a tick between waits.
#pragma once

#include <poll.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>

#include "common.h"
#include "ipc_mht.h"

typedef enum {
  IPC_COMM_TASK_SERVER = 0,  // serve a listening socket given at creation
} ipc_comm_task_type_t;

typedef void (*ipc_comm_tick_t)(long arg1, long arg2);
// When the tick is next due, in milliseconds from now (0: at once), or -1 when it has
// nothing to do until some message changes its state.
typedef long (*ipc_comm_due_t)(void);
// Told about every connection the loop takes off its list, whatever the reason, before
// its record goes (on the loop's thread).
typedef void (*ipc_comm_closed_t)(void *user_data, const client_info *conn);

// Connections open at once unless the owner sets another limit.
#define IPC_DEFAULT_MAX_CONNECTIONS 32
// How long one send to an accepted peer may wait for room before the peer is cut off.
#define IPC_DEFAULT_SEND_TIMEOUT_MS 10000
// How long a connection may hold an unfinished frame before it is closed.
#define IPC_DEFAULT_FRAME_TIMEOUT_MS 5000
// How long a connection that is not the identified peer may send nothing before it is
// closed.
#define IPC_DEFAULT_IDLE_TIMEOUT_MS 60000

struct ipc_comm_context_t {
  char *name = nullptr;  // owned copy
  int listen_fd = -1;    // owned
  client_info *clients = nullptr;  // accepted connections in order of acceptance; owned
  ipc_comm_task_type_t type = IPC_COMM_TASK_SERVER;
  struct timeval timeout = {0, 0};  // upper bound of one wait
  ipc_comm_tick_t tick = nullptr;   // called once per pass
  ipc_comm_due_t tick_due = nullptr;  // set: the loop sleeps until a socket or a deadline
  long tick_arg1 = 0;
  long tick_arg2 = 0;
  ipc_mht_t *mht = nullptr;  // not owned
  ipc_comm_closed_t on_closed = nullptr;
  void *on_closed_data = nullptr;
  uint64_t last_generation = 0;  // of the connection accepted last

  // Held around the loop's append and removal and around the walks made from another
  // thread (CheckClientSocket, IpcCommTaskSendTo), never across a send.
  std::mutex clients_lock;
  std::atomic<bool> stop_requested{false};

  int max_clients = IPC_DEFAULT_MAX_CONNECTIONS;  // at most this many open connections
  // The time limits of the connections, and the clock they and the log budget run on. The
  // daemon keeps the defaults; a test shortens a limit or gives the task a clock it sets.
  unsigned int send_timeout_ms = IPC_DEFAULT_SEND_TIMEOUT_MS;  // set on every accepted socket
  unsigned int frame_timeout_ms = IPC_DEFAULT_FRAME_TIMEOUT_MS;
  unsigned int idle_timeout_ms = IPC_DEFAULT_IDLE_TIMEOUT_MS;
  ipc_clock_t clock = tav_monotonic_ms;
  int open_clients = 0;      // records on the list that are not being closed (loop only)
  int reserve_fd = -1;       // given up to accept and close a peer when out of descriptors
  uint64_t listen_resume_ms = 0;  // the listener is not watched before this time
  // The limits of every line the listener and the peers cause (see ipc_peer.h), on the
  // task's clock; every accepted connection refers to it.
  ipc_log_budget_t log;

  // The wait set of the current pass: entry 0 is the listening socket, entry i > 0
  // belongs to watched[i]. Kept between passes so the loop does not allocate per pass.
  struct pollfd *poll_fds = nullptr;
  client_info **watched = nullptr;
  size_t poll_capacity = 0;
};

// A task serving the listening socket fd (handed over) with table (not owned), or null.
ipc_comm_context_t *IpcCommTaskInit(const char *name, ipc_comm_task_type_t type, int fd, ipc_mht_t *table);
// Sets the limit of open connections (n > 0); before the loop runs.
void IpcCommTaskSetMaxClients(ipc_comm_context_t *task, int n);
// Set the connections' time limits in milliseconds (ms > 0; otherwise the limit is kept);
// before the loop runs. The send limit applies to the sockets accepted afterwards.
void IpcCommTaskSetSendTimeout(ipc_comm_context_t *task, unsigned int ms);
void IpcCommTaskSetFrameTimeout(ipc_comm_context_t *task, unsigned int ms);
void IpcCommTaskSetIdleTimeout(ipc_comm_context_t *task, unsigned int ms);
// Sets the clock of the time limits and the log budget (monotonic milliseconds; null
// keeps the clock); before the loop runs.
void IpcCommTaskSetClock(ipc_comm_context_t *task, ipc_clock_t clock);
// Puts the listening socket into listening state and prepares the loop: IPC_OK, or
// IPC_ERR_ARGUMENT or IPC_ERR_LISTEN with the reason logged ("invalid socket, failed to start unbound listener", "listen communication
// socket error: %s"). IpcCommTaskLoop calls it; tests that run passes themselves too.
ipc_err_t IpcCommTaskStart(ipc_comm_context_t *task);
// One pass of the loop without the tick: waits at most wait_ms (-1: without limit) for a
// socket, accepts one new peer, serves every readable connection, closes the connections
// whose time is up and removes every closed connection.
void IpcCommTaskPass(ipc_comm_context_t *task, int wait_ms);
// The number of connections on the list. Safe from any thread.
int IpcCommTaskClientCount(ipc_comm_context_t *task);
// Has closed called for every connection taken off the list. Before the loop runs.
void IpcCommTaskSetOnClosed(ipc_comm_context_t *task, ipc_comm_closed_t closed, void *user_data);
// Makes the loop sleep until there is work instead of waking once per timeout: each wait
// lasts until a socket is ready, the tick is due (by due), a connection's time is up or a
// held-back log summary is due; with none of these, without limit. Before the loop runs.
void IpcCommTaskSetTickDue(ipc_comm_context_t *task, ipc_comm_due_t due);
// How long the next wait may last under IpcCommTaskSetTickDue, in milliseconds; -1 for no
// limit. Recomputed after every pass, since a handler may change what is due.
int IpcCommTaskNextWait(ipc_comm_context_t *task);
// Runs the loop on the calling thread: listens, then for ever calls the tick, waits at
// most the timeout, accepts a new peer and serves the readable ones. Returns at once when
// the listening socket is invalid or cannot listen, and otherwise only after
// IpcCommTaskStop.
void IpcCommTaskLoop(ipc_comm_context_t *task, ipc_comm_tick_t tick, long timeout_sec, long timeout_usec,
                     long tick_arg1, long tick_arg2);
// Asks a running loop to return after its current pass. Safe from any thread; the
// daemon's loop runs for the life of the process and never asks.
void IpcCommTaskStop(ipc_comm_context_t *task);
// Closes and releases everything the task owns; only after its loop has returned.
void IpcCommTaskDestroy(ipc_comm_context_t *task);
// True when a connection with exactly this socket and this peer process id is open.
// Safe from any thread while the loop runs.
bool CheckClientSocket(ipc_comm_context_t *task, int fd, int pid);
// Writes msg to the connection with exactly this socket and peer process id, checked and
// sent as one step against the loop's list changes. IPC_ERR_NO_PEER when there is no such
// connection ("GetClientSocket error"), else the result of IpcMessageSend.
ipc_err_t IpcCommTaskSendTo(ipc_comm_context_t *task, int fd, int pid, ipc_message_t *msg);
// The same for the connection of this generation (client_info::generation), which no
// later connection can have: IPC_ERR_NO_PEER once it is off the list.
ipc_err_t IpcCommTaskSendToConnection(ipc_comm_context_t *task, uint64_t generation, ipc_message_t *msg);
// Ends the open connection of this generation: writes last (when given, and only if it
// fits into the socket at once and no other thread is writing there), then closes the
// connection at the end of the current pass. The loop's thread only (a handler); false
// when no such connection is open.
bool IpcCommTaskEndConnection(ipc_comm_context_t *task, uint64_t generation, const ipc_message_t *last);
// The process id from the socket's peer credentials, or -1 when they cannot be read.
int IpcGetPeerPid(int fd);
