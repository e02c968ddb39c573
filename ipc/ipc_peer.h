// What the kernel says about the process at the other end of an accepted connection: its
// credentials, a handle on that very process and the file it ran when it connected; and
// the log budget under which the lines peers cause are written.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "tav_log_limit.h"

// Monotonic milliseconds: the clock of a communication task's limits and of the log
// budget of its peers.
typedef uint64_t (*ipc_clock_t)(void);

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
// Fills peer from the connected socket fd: credentials (logs "getsockopt error", under the
// listener's limit of log when given, when they cannot be read), a handle on the process
// and the identity of the file it runs.
struct ipc_log_budget_s;
void IpcPeerFromSocket(ipc_peer_t *peer, int fd, struct ipc_log_budget_s *log = nullptr);
// Releases the process handle.
void IpcPeerRelease(ipc_peer_t *peer);
// The identity of the file the peer's process runs now, through the process's own link,
// so it names the file even when the process sees another file at the same path.
// False when the process is gone, or its pid now belongs to another process.
bool IpcPeerExe(const ipc_peer_t *peer, struct stat *st);
// The start time of process pid (field 22 of /proc/<pid>/stat), or 0.
uint64_t IpcProcessStartTime(int pid);

// ---- Lines caused by a peer --------------------------------------------------------------
// Peers' lines are limited by a budget that no connection can reset: per uid (one limiter
// for each kind of line, its format, across all connections of that uid, and a daily
// allowance of bytes the uid's kinds share), and in total for all peers (lines a second
// and a daily allowance). The identified peer's lines (the trusted party's, once it has
// identified itself on a connection) are not limited. The first refusal of each distinct
// peer (pid, uid, executable) is limited per uid, so one uid's refusals never hide
// another's, and an impostor's (a peer that poses as the trusted party: its executable, or
// the trusted party's path, under another uid or seen from another namespace) apart from
// everything else, under an allowance of impostors of its own: evidence of an attack never
// shares a limit with junk. The listener's lines (accepts, closes, the count of
// connections) are limited per kind for the listener as a whole, within all peers'
// allowance. Refusals are evidence, written whatever TAV_DEBUG says; a uid's first refusal
// and every distinct impostor's first go into the day's evidence file as well. The
// communication task owns the budget; every connection of the task refers to it.
#define IPC_LOG_UIDS 16          // uids with limiters of their own; the longest unused goes
#define IPC_LOG_KINDS 16         // kinds of line per uid; the last is shared once all are taken
// Lines of all peers together per window: more than one uid can cause (IPC_LOG_KINDS
// kinds of TAV_LOG_LIMIT_LINES), so that it holds back only floods of several uids.
#define IPC_LOG_ALL_PEERS_LINES 400
#define IPC_LOG_NEW_REFUSALS_LINES 20  // first refusals of distinct peers per window and uid
#define IPC_LOG_IMPOSTOR_LINES 20      // first refusals of distinct impostors per window and uid
#define IPC_LOG_REFUSED 64       // distinct refused peers remembered, and impostors apart
// Bytes of a peer's text quoted in a line; the rest is left out and its length stated.
#define IPC_LOG_EXCERPT 64
#define IPC_LOG_EXCERPT_SIZE (IPC_LOG_EXCERPT + 32)

typedef enum {
  IPC_LOG_ACCEPT = 0,   // accepted connections and failed accepts
  IPC_LOG_DISCONNECT,   // the reader's end of a peer's stream
  IPC_LOG_CLOSE,        // connections closed and removed
  IPC_LOG_COUNT,        // the number of connections left (a state line)
  IPC_LOG_LISTENER_KINDS,
} ipc_listener_log_kind_t;

typedef struct {
  const char *format;     // the kind of line; null: slot unused
  tav_log_limit_t limit;
} ipc_log_slot_t;

typedef struct {
  int64_t uid;            // the uid; -1 unknown
  bool used;
  bool refused;           // its first refusal is written
  uint64_t last_ms;       // when a line of this uid last came
  tav_log_allowance_t allowance;  // the daily bytes its kinds and refusals share
  ipc_log_slot_t kinds[IPC_LOG_KINDS];
  tav_log_limit_t refusals;   // first refusals of its distinct peers
  tav_log_limit_t impostors;  // first refusals of its distinct impostors
} ipc_uid_log_t;

// Keys of refused peers, the oldest overwritten first.
typedef struct {
  uint64_t keys[IPC_LOG_REFUSED];
  size_t next;
} ipc_refused_t;

typedef struct ipc_log_budget_s {
  tav_log_limit_t listener[IPC_LOG_LISTENER_KINDS];
  tav_log_limit_t all_peers;
  tav_log_allowance_t peers_allowance;     // of all peers' lines a day
  tav_log_allowance_t impostors_allowance; // of all impostors' first refusals a day
  ipc_uid_log_t uids[IPC_LOG_UIDS];
  ipc_refused_t refused;
  ipc_refused_t impostors;
  // The clock its windows run on: the owning task's clock field, read at every line, so a
  // clock the task is given later counts at once. Null: the monotonic clock.
  const ipc_clock_t *clock;
} ipc_log_budget_t;

// Whose lines a connection's code writes: the task's budget (null: no limit, for
// connections outside a task) and the peer they are counted against.
typedef struct {
  ipc_log_budget_t *budget;
  const ipc_peer_t *peer;
} ipc_peer_log_t;

// A budget with nothing counted yet, on the clock that clock points at (its task's), or
// on the monotonic clock when clock is null.
void IpcLogBudgetInit(ipc_log_budget_t *budget, const ipc_clock_t *clock = nullptr);
// A line of the listener, of this kind, at the time of the budget's clock.
void IpcLogListener(ipc_log_budget_t *budget, ipc_listener_log_kind_t kind, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// A line that the peer of log causes, under its uid's limiter of this format and the
// total. With log or its budget null the line is written without limit.
void IpcLogPeer(const ipc_peer_log_t *log, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The refusal of the peer of log as not the trusted party: written when the peer (its
// pid, uid and executable) has not been refused before, under its uid's limiter of first
// refusals, or for an impostor (a peer that poses as the trusted party) under its uid's
// limiter of impostors and the impostors' allowance; a peer refused before counts like its
// other lines.
void IpcLogRefusal(const ipc_peer_log_t *log, bool impostor, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The one flush path: the summaries of every limiter of the budget whose window is over.
void IpcLogBudgetFlushDue(ipc_log_budget_t *budget, uint64_t now_ms);
// Every summary held back, window over or not.
void IpcLogBudgetFlush(ipc_log_budget_t *budget);
// Milliseconds until the budget's next summary is due (0 now), -1 for none.
int64_t IpcLogBudgetDueIn(const ipc_log_budget_t *budget, uint64_t now_ms);
// The first IPC_LOG_EXCERPT bytes of the len bytes of text, with "... (N bytes)" after
// them when there were more, in out (IPC_LOG_EXCERPT_SIZE bytes); returns out.
const char *IpcLogExcerpt(const char *text, size_t len, char *out);
