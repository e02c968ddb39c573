// What the kernel says about the process at the other end of an accepted connection: its
// credentials, a handle on that very process and the file it ran when it connected; and
// the log limiters under which the lines a peer causes are written.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "tav_log_limit.h"

typedef struct {
  int pid;              // from the socket's peer credentials; -1 when unknown
  int64_t uid;          // likewise; -1 when unknown
  int pidfd;            // a handle on that process (owned), -1 when none could be had
  uint64_t start_time;  // without pidfd: the process's start time from /proc, 0 unknown
  bool exe_known;       // the file the process ran when the connection was accepted
  dev_t exe_dev;
  ino_t exe_ino;
  bool identified;      // the owner took this peer for its trusted party (the agent)
} ipc_peer_t;

// A record with nothing known.
void IpcPeerInit(ipc_peer_t *peer, int pid);
// Fills peer from the connected socket fd: credentials (logs "getsockopt error" when they
// cannot be read), a handle on the process and the identity of the file it runs.
void IpcPeerFromSocket(ipc_peer_t *peer, int fd);
// Releases the process handle.
void IpcPeerRelease(ipc_peer_t *peer);
// The identity of the file the peer's process runs now, through the process's own link,
// so it names the file even when the process sees another file at the same path.
// False when the process is gone, or its pid now belongs to another process.
bool IpcPeerExe(const ipc_peer_t *peer, struct stat *st);
// The start time of process pid (field 22 of /proc/<pid>/stat), or 0.
uint64_t IpcProcessStartTime(int pid);

// ---- Lines caused by a peer --------------------------------------------------------------
// Lines limited per connection, one limiter for each kind of line (its format), and
// kinds limited for the listener as a whole (one line per connection: a flood of
// connections must not flood the log either).
#define IPC_LOG_SLOTS 16

typedef struct {
  const char *format;     // the kind of line; null: slot unused
  tav_log_limit_t limit;
} ipc_log_slot_t;

typedef enum {
  IPC_LOG_ACCEPT = 0,   // accepted connections and failed accepts
  IPC_LOG_REFUSAL,      // peers refused as not the trusted party
  IPC_LOG_DISCONNECT,   // the reader's end of a peer's stream
  IPC_LOG_CLOSE,        // connections closed and removed
  IPC_LOG_COUNT,        // the number of connections left
  IPC_LOG_LISTENER_KINDS,
} ipc_listener_log_kind_t;

// The limiters in force on the calling thread while it serves one connection; either
// array may be null (no limit). Set for the length of one receive step.
typedef struct {
  ipc_log_slot_t *conn;       // IPC_LOG_SLOTS entries
  tav_log_limit_t *listener;  // IPC_LOG_LISTENER_KINDS entries
} ipc_log_scope_t;

// Makes scope the calling thread's and returns the one it replaces.
ipc_log_scope_t IpcLogScopeEnter(ipc_log_scope_t scope);
// The limiter of lines of this format in the connection's slots (the last slot is shared
// once all are taken), or null outside a scope.
tav_log_limit_t *IpcConnLogLimit(const char *format);
tav_log_limit_t *IpcListenerLogLimit(ipc_listener_log_kind_t kind);
// Writes the summaries the slots held back.
void IpcLogSlotsFlush(ipc_log_slot_t *slots);

#define IPC_LOG_FIRST_(first, ...) first
#define IPC_LOG_FIRST(...) IPC_LOG_FIRST_(__VA_ARGS__, 0)
// A line the peer being served causes: limited per connection and format.
#define ipc_log_conn(...) tav_log_limited(IpcConnLogLimit(IPC_LOG_FIRST(__VA_ARGS__)), __VA_ARGS__)
#define ipc_log_listener(kind, ...) tav_log_limited(IpcListenerLogLimit(kind), __VA_ARGS__)
