// What the kernel says about the process at the other end of an accepted connection, and
// the log budget under which the lines peers cause are written.
#include "ipc_peer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdarg.h>

#include "common.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace {

// A pidfd for the socket's peer: the kernel's own handle on the process that connected
// (newer kernels), or one opened by pid right after the accept (a pid reused in between
// is then caught by the file identity checks, since the new process did not connect).
int open_process_handle(int fd, int pid) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) return pidfd;
#ifdef SYS_pidfd_open
  if (pid > 0) {
    const long r = syscall(SYS_pidfd_open, pid, 0);
    if (r >= 0) return static_cast<int>(r);
  }
#endif
  return -1;
}

bool process_exited(int pidfd) {
  struct pollfd p = {pidfd, POLLIN, 0};
  // Readable once the process has exited; an error counts as gone as well.
  return poll(&p, 1, 0) != 0;
}

bool stat_process_exe(int pid, struct stat *st) {
  char link[64];
  snprintf(link, sizeof link, "/proc/%d/exe", pid);
  return stat(link, st) == 0;
}

}  // namespace

uint64_t IpcProcessStartTime(int pid) {
  if (pid <= 0) return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // The command name in parentheses may hold anything, blanks and ')' included: the
  // fields are counted from the last ')'. The state is field 3, the start time field 22.
  const char *p = strrchr(buf, ')');
  if (!p) return 0;
  int field = 2;
  for (++p; *p && field < 22; ++p) {
    if (*p == ' ') ++field;
  }
  if (field != 22) return 0;
  return strtoull(p, nullptr, 10);
}

void IpcPeerInit(ipc_peer_t *peer, int pid) {
  memset(peer, 0, sizeof *peer);
  peer->pid = pid;
  peer->uid = -1;
  peer->pidfd = -1;
}

void IpcPeerFromSocket(ipc_peer_t *peer, int fd, ipc_log_budget_t *log) {
  IpcPeerInit(peer, -1);
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
    IpcLogListener(log, IPC_LOG_ACCEPT, "getsockopt error");
    return;
  }
  peer->pid = cred.pid;
  peer->uid = cred.uid;
  if (cred.pid <= 0) return;
  peer->pidfd = open_process_handle(fd, cred.pid);
  if (peer->pidfd >= 0) fcntl(peer->pidfd, F_SETFD, FD_CLOEXEC);
  if (peer->pidfd < 0) peer->start_time = IpcProcessStartTime(cred.pid);
  struct stat st;
  if (IpcPeerExe(peer, &st)) {
    peer->exe_known = true;
    peer->exe_dev = st.st_dev;
    peer->exe_ino = st.st_ino;
  }
}

void IpcPeerRelease(ipc_peer_t *peer) {
  if (peer->pidfd >= 0) close(peer->pidfd);
  peer->pidfd = -1;
}

bool IpcPeerExe(const ipc_peer_t *peer, struct stat *st) {
  if (peer->pid <= 0 || !stat_process_exe(peer->pid, st)) return false;
  // Checked after the stat: a process that had not exited then was the one looked at.
  if (peer->pidfd >= 0) return !process_exited(peer->pidfd);
  return peer->start_time != 0 && IpcProcessStartTime(peer->pid) == peer->start_time;
}

namespace {

const char *const kListenerKinds[IPC_LOG_LISTENER_KINDS] = {"accepts", "disconnects", "closes", "client count"};

// Makes limit one of uid record u's, of the given kind and lines a window, within the
// uid's allowance and all peers'.
void init_uid_limit(ipc_log_budget_t *budget, ipc_uid_log_t *u, tav_log_limit_t *limit, const char *kind,
                    uint32_t lines, tav_log_level_t level) {
  tav_log_limit_init(limit, kind, lines, false);
  tav_log_limit_set_level(limit, level);
  tav_log_limit_set_allowance(limit, 0, &u->allowance, &budget->peers_allowance);
}

// The record of uid in the budget: its own, a free one, or the one unused longest, whose
// summaries are written before it changes hands.
ipc_uid_log_t *uid_log(ipc_log_budget_t *budget, int64_t uid, uint64_t now_ms) {
  ipc_uid_log_t *free_one = nullptr;
  ipc_uid_log_t *oldest = &budget->uids[0];
  for (ipc_uid_log_t &u : budget->uids) {
    if (u.used && u.uid == uid) {
      u.last_ms = now_ms;
      return &u;
    }
    if (!u.used && !free_one) free_one = &u;
    if (u.used && u.last_ms < oldest->last_ms) oldest = &u;
  }
  ipc_uid_log_t *u = free_one ? free_one : oldest;
  if (u->used) {
    for (ipc_log_slot_t &slot : u->kinds) tav_log_limit_flush(&slot.limit);
    tav_log_limit_flush(&u->refusals);
    tav_log_limit_flush(&u->impostors);
  }
  memset(u, 0, sizeof *u);
  u->used = true;
  u->uid = uid;
  u->last_ms = now_ms;
  char name[TAV_LOG_ALLOWANCE_NAME_SIZE];
  snprintf(name, sizeof name, "uid %lld", static_cast<long long>(uid));
  tav_log_allowance_init(&u->allowance, TAV_LOG_SHARE_UID, name);
  init_uid_limit(budget, u, &u->refusals, "refusals of new peers", IPC_LOG_NEW_REFUSALS_LINES, TAV_LOG_NOTICE);
  // Impostors share nothing with the uid's other lines.
  tav_log_limit_init(&u->impostors, "refusals of impostors", IPC_LOG_IMPOSTOR_LINES, false);
  tav_log_limit_set_level(&u->impostors, TAV_LOG_NOTICE);
  tav_log_limit_set_allowance(&u->impostors, TAV_LOG_SHARE_SOURCE, &budget->impostors_allowance, nullptr);
  snprintf(u->impostors.own.name, sizeof u->impostors.own.name, "impostors of uid %lld", static_cast<long long>(uid));
  return u;
}

// The limiter of lines of this format for the uid (the last slot is shared once all are
// taken).
tav_log_limit_t *kind_limit(ipc_log_budget_t *budget, ipc_uid_log_t *u, const char *format, tav_log_level_t level) {
  for (ipc_log_slot_t &slot : u->kinds) {
    if (slot.format == format) return &slot.limit;
    if (!slot.format) {
      slot.format = format;
      init_uid_limit(budget, u, &slot.limit, format, 0, level);
      return &slot.limit;
    }
  }
  return &u->kinds[IPC_LOG_KINDS - 1].limit;
}

// The time on the budget's clock.
uint64_t budget_now(const ipc_log_budget_t *budget) {
  return budget->clock && *budget->clock ? (*budget->clock)() : tav_monotonic_ms();
}

// The source naming the peer's process in a summary.
void process_source(const ipc_peer_t *peer, uint64_t key, char (&name)[TAV_LOG_LIMIT_SOURCE_SIZE],
                    tav_log_source_t *source) {
  snprintf(name, sizeof name, "pid %d uid %lld", peer ? peer->pid : -1, static_cast<long long>(peer ? peer->uid : -1));
  *source = {key, name};
}

// True when the line may be written: always for the identified peer (the trusted party,
// whose every line is kept; *limit is then null), else under the uid's limiter of the
// format (left in *limit, to be charged with the line) and the total.
bool peer_may_write(const ipc_peer_log_t *log, const char *format, tav_log_level_t level, uint64_t now_ms,
                    tav_log_limit_t **limit) {
  const ipc_peer_t *peer = log->peer;
  *limit = nullptr;
  if (peer && peer->identified) return true;
  const int pid = peer ? peer->pid : -1;
  const int64_t uid = peer ? peer->uid : -1;
  char name[TAV_LOG_LIMIT_SOURCE_SIZE];
  tav_log_source_t process;
  process_source(peer, static_cast<uint64_t>(static_cast<uint32_t>(pid)), name, &process);
  *limit = kind_limit(log->budget, uid_log(log->budget, uid, now_ms), format, level);
  if (!tav_log_limit_take(*limit, now_ms, &process)) return false;
  snprintf(name, sizeof name, "uid %lld", static_cast<long long>(uid));
  const tav_log_source_t user = {static_cast<uint64_t>(uid), name};
  return tav_log_limit_take(&log->budget->all_peers, now_ms, &user);
}

// Writes the line under limit (null: without limit, as a line of this kind).
__attribute__((format(printf, 4, 0))) void write_under(tav_log_limit_t *limit, tav_log_level_t level, bool first,
                                                       const char *format, va_list args) {
  if (limit) {
    tav_log_limit_vwrite_under(limit, first, format, args);
  } else {
    tav_log_vcaused(level, first, format, args);
  }
}

// A key for the refused peer: its process (pid and the handle's identity or start time),
// its uid and the file it ran.
uint64_t refusal_key(const ipc_peer_t *peer) {
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xff;
      h *= 1099511628211ULL;
    }
  };
  mix(static_cast<uint64_t>(static_cast<uint32_t>(peer->pid)));
  mix(static_cast<uint64_t>(peer->uid));
  mix(peer->start_time);
  mix(static_cast<uint64_t>(peer->exe_dev));
  mix(static_cast<uint64_t>(peer->exe_ino));
  return h ? h : 1;
}

// True the first time (within the last IPC_LOG_REFUSED distinct ones) key is refused.
bool first_refusal(ipc_refused_t *refused, uint64_t key) {
  for (uint64_t k : refused->keys)
    if (k == key) return false;
  refused->keys[refused->next] = key;
  refused->next = (refused->next + 1) % IPC_LOG_REFUSED;
  return true;
}

// A refusal: the first of a distinct peer under its uid's limiter of first refusals, or
// of impostors, into the evidence file as well when it is the uid's first written refusal
// or an impostor's; a peer refused before counts like its other lines.
__attribute__((format(printf, 3, 0))) void refusal(const ipc_peer_log_t *log, bool impostor, const char *format,
                                                   va_list args) {
  if (!log || !log->budget) {
    tav_log_vcaused(TAV_LOG_NOTICE, true, format, args);
    return;
  }
  ipc_log_budget_t *budget = log->budget;
  const uint64_t now = budget_now(budget);
  const ipc_peer_t *peer = log->peer;
  tav_log_limit_t *limit = nullptr;
  bool first = false;
  if (peer && !peer->identified && first_refusal(impostor ? &budget->impostors : &budget->refused, refusal_key(peer))) {
    ipc_uid_log_t *u = uid_log(budget, peer->uid, now);
    char name[TAV_LOG_LIMIT_SOURCE_SIZE];
    tav_log_source_t source;
    process_source(peer, refusal_key(peer), name, &source);
    limit = impostor ? &u->impostors : &u->refusals;
    if (!tav_log_limit_take(limit, now, &source)) return;
    first = impostor || !u->refused;
    if (!impostor) u->refused = true;
  } else if (!peer_may_write(log, format, TAV_LOG_NOTICE, now, &limit)) {
    return;
  }
  write_under(limit, TAV_LOG_NOTICE, first, format, args);
}

}  // namespace

void IpcLogBudgetInit(ipc_log_budget_t *budget, const ipc_clock_t *clock) {
  memset(budget, 0, sizeof *budget);
  budget->clock = clock;
  tav_log_allowance_init(&budget->peers_allowance, TAV_LOG_SHARE_PEERS, "all peers");
  tav_log_allowance_init(&budget->impostors_allowance, TAV_LOG_SHARE_IMPOSTORS, "all impostors");
  for (int k = 0; k < IPC_LOG_LISTENER_KINDS; ++k) {
    tav_log_limit_init(&budget->listener[k], kListenerKinds[k], 0, k == IPC_LOG_COUNT);
    tav_log_limit_set_allowance(&budget->listener[k], TAV_LOG_SHARE_SOURCE, &budget->peers_allowance, nullptr);
  }
  // A gate of lines a second only: the lines it lets through are charged to their uid.
  tav_log_limit_init(&budget->all_peers, "lines of all peers", IPC_LOG_ALL_PEERS_LINES, false);
  tav_log_limit_set_allowance(&budget->all_peers, 0, nullptr, nullptr);
}

void IpcLogListener(ipc_log_budget_t *budget, ipc_listener_log_kind_t kind, const char *format, ...) {
  va_list args;
  va_start(args, format);
  if (budget) {
    tav_log_limit_vline(&budget->listener[kind], budget_now(budget), nullptr, format, args);
  } else {
    tav_log_limit_vwrite(format, args);
  }
  va_end(args);
}

void IpcLogPeer(const ipc_peer_log_t *log, const char *format, ...) {
  // The trace: nothing to count while it is off.
  if (g_tav_debug == 0) return;
  tav_log_limit_t *limit = nullptr;
  if (log && log->budget && !peer_may_write(log, format, TAV_LOG_TRACE, budget_now(log->budget), &limit)) return;
  va_list args;
  va_start(args, format);
  write_under(limit, TAV_LOG_TRACE, false, format, args);
  va_end(args);
}

void IpcLogRefusal(const ipc_peer_log_t *log, bool impostor, const char *format, ...) {
  va_list args;
  va_start(args, format);
  refusal(log, impostor, format, args);
  va_end(args);
}

namespace {

// Calls visit for every limiter of the budget.
template <typename Budget, typename Visit>
void each_limit(Budget *budget, Visit visit) {
  for (auto &limit : budget->listener) visit(&limit);
  visit(&budget->all_peers);
  for (auto &u : budget->uids) {
    if (!u.used) continue;
    for (auto &slot : u.kinds) visit(&slot.limit);
    visit(&u.refusals);
    visit(&u.impostors);
  }
}

}  // namespace

void IpcLogBudgetFlushDue(ipc_log_budget_t *budget, uint64_t now_ms) {
  if (budget) each_limit(budget, [now_ms](tav_log_limit_t *limit) { tav_log_limit_flush_due(limit, 1, now_ms); });
}

void IpcLogBudgetFlush(ipc_log_budget_t *budget) {
  if (budget) each_limit(budget, [](tav_log_limit_t *limit) { tav_log_limit_flush(limit); });
}

int64_t IpcLogBudgetDueIn(const ipc_log_budget_t *budget, uint64_t now_ms) {
  int64_t due = -1;
  if (!budget) return due;
  each_limit(budget, [&due, now_ms](const tav_log_limit_t *limit) {
    const int64_t d = tav_log_limit_due_in(limit, now_ms);
    if (d >= 0 && (due < 0 || d < due)) due = d;
  });
  return due;
}

const char *IpcLogExcerpt(const char *text, size_t len, char *out) {
  if (!text) text = "";
  if (len <= IPC_LOG_EXCERPT) {
    snprintf(out, IPC_LOG_EXCERPT_SIZE, "%.*s", static_cast<int>(len), text);
  } else {
    snprintf(out, IPC_LOG_EXCERPT_SIZE, "%.*s... (%zu bytes)", IPC_LOG_EXCERPT, text, len);
  }
  return out;
}
