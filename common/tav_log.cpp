// The daemon's one diagnostic call: time-stamped lines appended to a per-day file of the
// log directory, with size rotation and expiry of old days; and the program's clocks.
//
// The day file stays open between lines. What can change between two lines is checked
// only when it can have changed: the day (from the clock read for the time stamp), the
// size (counted from what the file held when it was opened plus what was written since),
// and whether the open file is still the one at its path (compared at most once a
// second, and after a failed write). Old days are expired when a day's file is first
// opened, so at start and when the day changes.
//
// Lines are of two kinds: errors, warnings and evidence, written whatever TAV_DEBUG says,
// and the trace, written only while logging is on. Errors and warnings also go to standard
// error with the service manager's priority prefix. The day's evidence is written a second
// time into a small file of its own ("tav-log-DATE.first") until that is full: the day's
// first evidence, which no rotation of the day file reaches. Lines written before the log
// directory is known are held, a bounded number, and written once it is.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "common.h"
#include "common_internal.h"

namespace {

constexpr char kLogPrefix[] = "tav-log-";
constexpr int32_t kStampSize = 26;                 // date and time texts
constexpr int64_t kDefaultLogLimit = 10485760;     // bytes, when no size is configured
constexpr int64_t kDefaultNumLogs = 3;             // days, when no window is configured
constexpr int64_t kSecondsPerDay = 86400;
constexpr size_t kMessageSize = 1024;              // 1023 bytes of message survive
// Escaping can make each message byte four ("\xNN"); the line adds "[", the time stamp,
// "] " and the final newline.
constexpr size_t kEscapedSize = (kMessageSize - 1) * 4 + 1;
constexpr size_t kLineSize = 1 + kStampSize + 2 + kEscapedSize + 1;
// Log files and a log directory the logger makes hold what peers did and the device's
// identity: for the daemon's user only.
constexpr mode_t kLogFileMode = 0600;
constexpr mode_t kLogDirMode = 0700;
// The day of a line whose clock could not be read (its file has an empty date).
constexpr int64_t kNoDay = INT64_MIN;
constexpr char kFirstSuffix[] = ".first";  // the day's evidence file: "tav-log-DATE.first"

// scandir's selection predicate takes no user pointer, so the call that runs the scan
// leaves its cut-off name here. Being per thread, two threads expiring at the same time
// each compare with their own name.
thread_local const char *t_cutoff_name = nullptr;

// The time stamp of the second the calling thread last logged in, formatted once.
thread_local time_t t_stamp_second = 0;
thread_local char t_stamp[kStampSize] = {0};

// The open day file and what the logger knows about it. Everything here is guarded by
// s_log_mutex; the file's own advisory lock keeps lines whole against other processes.
struct log_file_t {
  int fd = -1;
  char dir[TAV_PATH_SIZE] = {0};   // the log directory the file was opened in
  char path[TAV_PATH_SIZE] = {0};  // the day file's name
  int64_t day = kNoDay;            // the UTC day of the file
  int64_t size = 0;                // its size when opened plus every byte written since
  dev_t dev = 0;                   // its identity when opened
  ino_t ino = 0;
  time_t checked_second = 0;       // when the path was last compared with the open file
  bool check_now = false;          // a write failed: compare at the next line
  // Where and for which day old files were last expired.
  char expired_dir[TAV_PATH_SIZE] = {0};
  int64_t expired_day = kNoDay;
};

// Lines held until the log directory is known, in the order they came, with their time
// stamps. Guarded by s_log_mutex.
struct held_line_t {
  uint32_t offset;
  uint32_t len;
  tav_log_level_t level;
  bool first;  // evidence for the day's evidence file
};
struct held_lines_t {
  char bytes[TAV_LOG_HELD_BYTES];
  size_t used = 0;
  held_line_t lines[TAV_LOG_HELD_LINES];
  size_t count = 0;
  uint32_t dropped = 0;  // lines that did not fit
};

pthread_mutex_t s_log_mutex = PTHREAD_MUTEX_INITIALIZER;
log_file_t s_log;
held_lines_t s_held;

int32_t retention_offset(void) {
  int64_t days = g_num_logs > 0 ? g_num_logs : kDefaultNumLogs;
  int64_t seconds = -days * kSecondsPerDay;
  // Windows beyond what a 32-bit offset can express keep everything the clock can reach.
  return seconds < INT32_MIN ? INT32_MIN : static_cast<int32_t>(seconds);
}

int64_t size_limit(void) {
  return g_log_file_size > 0 ? static_cast<int64_t>(g_log_file_size) * 1024 : kDefaultLogLimit;
}

bool read_clock(time_t *now) {
  struct timespec ts;
  int rc;
  while ((rc = clock_gettime(CLOCK_REALTIME, &ts)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return false;
  *now = ts.tv_sec;
  return true;
}

// Formats a UTC time; the length, or -1 when it can't be converted or doesn't fit. Every
// date and time stamp of the logger is UTC; gmtime_r keeps no shared state, so threads
// logging at once neither race on the zone nor on a result buffer.
int format_utc(time_t when, const char *format, char *buf, size_t size) {
  struct tm tm;
  if (!gmtime_r(&when, &tm)) return -1;
  // The format is the caller's (get_local_timestamp passes its own caller's through), and
  // gcc has no attribute that carries a strftime format's check out to the callers; this
  // one call is exempt from the literal-format warning, nothing else in the file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  size_t len = strftime(buf, size, format, &tm);
#pragma GCC diagnostic pop
  return len == 0 ? -1 : static_cast<int>(len);
}

int64_t utc_day(time_t when) {
  int64_t t = static_cast<int64_t>(when);
  return t >= 0 ? t / kSecondsPerDay : -((-t + kSecondsPerDay - 1) / kSecondsPerDay);
}

// Deletes every log file of the directory at or before the cut-off name, last first.
void expire_old_logs(const char *dir, const char *cutoff_name) {
  struct dirent **entries = nullptr;
  t_cutoff_name = cutoff_name;
  int count = scandir(dir, &entries, log_file_filter, alphasort);
  t_cutoff_name = nullptr;
  if (count < 0) return;
  for (int i = count - 1; i >= 0; --i) {
    char path[TAV_PATH_SIZE];
    int n = snprintf(path, sizeof path, "%s%s", dir, entries[i]->d_name);
    if (n > 0 && static_cast<size_t>(n) < sizeof path) {
      while (unlink(path) != 0 && errno == EINTR) {
      }
    }
    free(entries[i]);
  }
  free(entries);
}

// Expires the days at or before the cut-off once per directory and day: the cut-off
// moves only with the day.
void expire_for_day(const char *dir, int64_t day, time_t now, const char *today) {
  if (s_log.expired_day == day && strcmp(s_log.expired_dir, dir) == 0) return;
  snprintf(s_log.expired_dir, sizeof s_log.expired_dir, "%s", dir);
  s_log.expired_day = day;
  char cutoff_date[kStampSize] = {0};
  if (day != kNoDay) format_utc(now + retention_offset(), "%Y-%m-%d", cutoff_date, sizeof cutoff_date);
  char cutoff_name[TAV_PATH_SIZE];
  if (snprintf(cutoff_name, sizeof cutoff_name, "%s%s.txt", kLogPrefix, cutoff_date) < 0) return;
  if (strcmp(cutoff_date, today) < 0) expire_old_logs(dir, cutoff_name);
}

// Moves the full day file to its overflow name, after moving the overflow file of an
// earlier rotation of the same day to ".scr.1", so the two latest overflows are kept.
void rotate(const char *day_file) {
  char overflow[TAV_PATH_SIZE];
  char previous[TAV_PATH_SIZE];
  int n = snprintf(overflow, sizeof overflow, "%s.scr", day_file);
  int m = snprintf(previous, sizeof previous, "%s.scr.1", day_file);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof overflow) return;
  if (m > 0 && static_cast<size_t>(m) < sizeof previous) rename(overflow, previous);
  rename(day_file, overflow);
}

void close_day_file(void) {
  if (s_log.fd >= 0) close(s_log.fd);
  s_log.fd = -1;
}

// Opens the day file of the given day for appending, creating it (and the log directory,
// one level) when missing, and records its size and identity. Old days are expired on
// the first open of a day. False when it can't be opened: the line is dropped.
bool open_day_file(const char *dir, int64_t day, time_t now) {
  if (access(dir, F_OK) != 0 && mkdir(dir, kLogDirMode) == 0) chmod(dir, kLogDirMode);
  char today[kStampSize] = {0};
  if (day != kNoDay) format_utc(now, "%Y-%m-%d", today, sizeof today);
  // Names longer than the buffers are cut, as any path of the daemon would be.
  if (snprintf(s_log.path, TAV_PATH_SIZE - 1, "%s%s%s.txt", dir, kLogPrefix, today) < 0) return false;
  expire_for_day(dir, day, now, today);

  int fd = open(s_log.path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  // Set explicitly, whatever the umask and whatever mode an earlier version left.
  if ((st.st_mode & 07777) != kLogFileMode) fchmod(fd, kLogFileMode);
  s_log.fd = fd;
  snprintf(s_log.dir, sizeof s_log.dir, "%s", dir);
  s_log.day = day;
  s_log.size = static_cast<int64_t>(st.st_size);
  s_log.dev = st.st_dev;
  s_log.ino = st.st_ino;
  s_log.checked_second = now;
  s_log.check_now = false;
  return true;
}

// True while the day file's name still leads to the open file: it was not removed,
// replaced or moved away by another process since it was opened.
bool still_at_its_path(void) {
  struct stat st;
  return stat(s_log.path, &st) == 0 && st.st_dev == s_log.dev && st.st_ino == s_log.ino;
}

// Makes s_log.fd the day file that a line of this moment belongs to; false when there
// is none to write to.
bool ready_day_file(const char *dir, time_t now, bool clock_ok) {
  const int64_t day = clock_ok ? utc_day(now) : kNoDay;
  if (s_log.fd >= 0 && (s_log.day != day || strcmp(s_log.dir, dir) != 0)) close_day_file();
  if (s_log.fd >= 0 && (s_log.check_now || s_log.checked_second != now)) {
    s_log.checked_second = now;
    s_log.check_now = false;
    if (!still_at_its_path()) close_day_file();
  }
  if (s_log.fd < 0 && !open_day_file(dir, day, now)) return false;
  // The size test comes before the write: a file may pass the limit by the line that
  // crossed it, and moves to its overflow name before the next one.
  if (s_log.size > size_limit()) {
    rotate(s_log.path);
    close_day_file();
    if (!open_day_file(dir, day, now)) return false;
  }
  return true;
}

size_t write_all(int fd, const char *data, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Appends one whole line to the day file; the caller holds s_log_mutex. One line per
// exclusive lock, so lines of concurrent writers (threads here, through the mutex; other
// processes, through the file's advisory lock) never interleave.
void append_line_locked(const char *dir, time_t now, bool clock_ok, const char *line, size_t len) {
  if (ready_day_file(dir, now, clock_ok) && flock(s_log.fd, LOCK_EX) == 0) {
    size_t written = write_all(s_log.fd, line, len);
    flock(s_log.fd, LOCK_UN);
    s_log.size += static_cast<int64_t>(written);
    // A file that can't take the line may have been replaced or its directory taken
    // away: the next line compares it with its path at once.
    if (written < len) s_log.check_now = true;
  }
}

// Appends the line to the day's evidence file unless that holds TAV_LOG_FIRST_BYTES
// already; the caller holds s_log_mutex. Opened for each line: evidence is rare.
void append_first_locked(const char *dir, time_t now, bool clock_ok, const char *line, size_t len) {
  char today[kStampSize] = {0};
  if (clock_ok) format_utc(now, "%Y-%m-%d", today, sizeof today);
  char path[TAV_PATH_SIZE];
  int n = snprintf(path, sizeof path, "%s%s%s%s", dir, kLogPrefix, today, kFirstSuffix);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) + len <= TAV_LOG_FIRST_BYTES &&
      flock(fd, LOCK_EX) == 0) {
    if ((st.st_mode & 07777) != kLogFileMode) fchmod(fd, kLogFileMode);
    write_all(fd, line, len);
    flock(fd, LOCK_UN);
  }
  close(fd);
}

// Writes one built line where it belongs; the caller holds s_log_mutex.
void put_line_locked(const char *dir, time_t now, bool clock_ok, tav_log_level_t level, bool first,
                     const char *line, size_t len) {
  if (level == TAV_LOG_TRACE && g_tav_debug == 0) return;
  append_line_locked(dir, now, clock_ok, line, len);
  if (first && level != TAV_LOG_TRACE) append_first_locked(dir, now, clock_ok, line, len);
}

// Keeps a line for the log directory that is not known yet; the caller holds s_log_mutex.
void hold_line_locked(tav_log_level_t level, bool first, const char *line, size_t len) {
  if (s_held.count == TAV_LOG_HELD_LINES || len > sizeof s_held.bytes - s_held.used) {
    if (s_held.dropped < UINT32_MAX) ++s_held.dropped;
    return;
  }
  memcpy(s_held.bytes + s_held.used, line, len);
  s_held.lines[s_held.count++] = {static_cast<uint32_t>(s_held.used), static_cast<uint32_t>(len), level, first};
  s_held.used += len;
}

// Writes the held lines, now that the log directory is known; the caller holds
// s_log_mutex. Trace lines only when logging is on: the setting is known by now.
void write_held_locked(const char *dir, time_t now, bool clock_ok);

void append_line(const char *dir, time_t now, bool clock_ok, tav_log_level_t level, bool first,
                 const char *line, size_t len) {
  pthread_mutex_lock(&s_log_mutex);
  if (!dir[0]) {
    hold_line_locked(level, first, line, len);
  } else {
    if (s_held.count || s_held.dropped) write_held_locked(dir, now, clock_ok);
    put_line_locked(dir, now, clock_ok, level, first, line, len);
  }
  pthread_mutex_unlock(&s_log_mutex);
}

// The time stamp of a second, formatted once per second and thread; empty when the
// clock can't be read.
const char *stamp_of(time_t now, bool clock_ok) {
  if (!clock_ok) return "";
  if (t_stamp_second != now || !t_stamp[0]) {
    t_stamp[0] = '\0';
    if (format_utc(now, "%Y-%m-%d %H:%M:%S", t_stamp, sizeof t_stamp) < 0) t_stamp[0] = '\0';
    t_stamp_second = now;
  }
  return t_stamp;
}

// Builds "[time stamp] message\n" from the expanded message, escaping what outside text
// could use to start a line of its own.
size_t build_line(char *line, size_t size, const char *stamp, const char *format,
                  const char *message) {
  const size_t stamp_len = strlen(stamp);
  if (stamp_len + 3 >= size) return 0;
  line[0] = '[';
  memcpy(line + 1, stamp, stamp_len);
  line[stamp_len + 1] = ']';
  line[stamp_len + 2] = ' ';
  size_t len = stamp_len + 3;
  size_t format_len = strlen(format);
  bool format_ends_line = format_len > 0 && format[format_len - 1] == '\n';
  len += tav_escape_log_text(message, strlen(message), format_ends_line, line + len, size - len);
  if (len + 1 < size) line[len++] = '\n';
  return len;
}

}  // namespace
size_t tav_escape_log_text(const char *in, size_t len, bool keep_final_newline, char *out,
                           size_t out_size) {
  static const char kHex[] = "0123456789abcdef";
  if (out_size == 0) return 0;
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c >= 0x20 && c != 0x7f) {  // most bytes: themselves
      if (o + 1 >= out_size) break;
      out[o++] = static_cast<char>(c);
      continue;
    }
    char esc[5] = {static_cast<char>(c), 0, 0, 0, 0};
    size_t esc_len = 1;
    bool keep = keep_final_newline && c == '\n' && i + 1 == len;
    if (!keep && c == '\n') {
      esc_len = 2, esc[0] = '\\', esc[1] = 'n';
    } else if (!keep && c == '\r') {
      esc_len = 2, esc[0] = '\\', esc[1] = 'r';
    } else if (!keep && (c < 0x20 || c == 0x7f)) {
      esc_len = 4, esc[0] = '\\', esc[1] = 'x', esc[2] = kHex[c >> 4], esc[3] = kHex[c & 15];
    }
    if (o + esc_len >= out_size) break;  // never half an escape
    memcpy(out + o, esc, esc_len);
    o += esc_len;
  }
  out[o] = '\0';
  return o;
}

int log_file_filter(const struct dirent *entry) {
  const char *cutoff = t_cutoff_name;
  if (!cutoff || !entry) return 0;
  return strstr(entry->d_name, kLogPrefix) && strcmp(entry->d_name, cutoff) <= 0 ? 1 : 0;
}

namespace {

// Writes "<N>message" to standard error, where the service manager takes N for the line's
// priority (the journal's level; the kernel log's, through Android init's stdio_to_kmsg).
// A line is one write. Never waits: a journal that does not read loses the line, and the
// file keeps it.
void to_stderr(tav_log_level_t level, const char *message) {
  char line[kEscapedSize + 8];
  size_t len = strlen(message);
  if (len > 0 && message[len - 1] == '\n') --len;
  int n = snprintf(line, sizeof line, "<%d>", static_cast<int>(level));
  if (n <= 0) return;
  size_t used = static_cast<size_t>(n);
  used += tav_escape_log_text(message, len, false, line + used, sizeof line - used - 1);
  line[used++] = '\n';
  struct stat st;
  if (fstat(STDERR_FILENO, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    send(STDERR_FILENO, line, used, MSG_DONTWAIT | MSG_NOSIGNAL);
    return;
  }
  if (S_ISFIFO(st.st_mode)) {
    // A pipe nobody reads would block the write once full: the line goes only when it
    // fits now.
    int queued = 0;
    const int room = fcntl(STDERR_FILENO, F_GETPIPE_SZ);
    if (room < 0 || ioctl(STDERR_FILENO, FIONREAD, &queued) != 0 || used > static_cast<size_t>(room - queued)) return;
  }
  // A pipe without a reader must not end the process: its SIGPIPE is held back and taken.
  sigset_t pipe_signal, saved;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &saved);
  if (write(STDERR_FILENO, line, used) < 0 && errno == EPIPE && !sigismember(&saved, SIGPIPE)) {
    const struct timespec none = {0, 0};
    sigtimedwait(&pipe_signal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// Builds and writes one line of the given kind; first puts evidence into the day's
// evidence file as well. The bytes of the line as written (0 when it is not).
// Keeps the caller's errno across a line: a caller logs a failure and then reports its
// errno, which the logger's own file calls must not replace.
struct errno_kept_t {
  int saved = errno;
  ~errno_kept_t() { errno = saved; }
};

__attribute__((format(printf, 3, 0))) size_t log_vline(tav_log_level_t level, bool first, const char *format,
                                                       va_list args) {
  const errno_kept_t kept;
  if (!format || (level == TAV_LOG_TRACE && g_tav_debug == 0)) return 0;
  time_t now = 0;
  const bool clock_ok = read_clock(&now);

  char message[kMessageSize];
  int n = vsnprintf(message, sizeof message, format, args);
  if (n < 0) message[0] = '\0';
  if (level <= TAV_LOG_WARNING) to_stderr(level, message);

  char line[kLineSize];
  size_t len = build_line(line, sizeof line, stamp_of(now, clock_ok), format, message);
  if (len > 0) append_line(g_data_log_dir, now, clock_ok, level, first, line, len);
  return len;
}

void write_held_locked(const char *dir, time_t now, bool clock_ok) {
  const uint32_t dropped = s_held.dropped;
  for (size_t i = 0; i < s_held.count; ++i) {
    const held_line_t &h = s_held.lines[i];
    put_line_locked(dir, now, clock_ok, h.level, h.first, s_held.bytes + h.offset, h.len);
  }
  s_held.count = s_held.used = 0;
  s_held.dropped = 0;
  if (dropped == 0) return;
  char line[kLineSize];
  char message[96];
  snprintf(message, sizeof message, "%u lines written before the log directory was known were left out",
           static_cast<unsigned>(dropped));
  size_t len = build_line(line, sizeof line, stamp_of(now, clock_ok), "%s", message);
  if (len > 0) put_line_locked(dir, now, clock_ok, TAV_LOG_WARNING, true, line, len);
}

}  // namespace

void tav_log_to_file(const char *format, ...) {
  va_list args;
  va_start(args, format);
  log_vline(TAV_LOG_TRACE, false, format, args);
  va_end(args);
}

void tav_log_at(tav_log_level_t level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  log_vline(level, true, format, args);
  va_end(args);
}

size_t tav_log_vcaused(tav_log_level_t level, bool first, const char *format, va_list args) {
  return log_vline(level, first, format, args);
}

int64_t tav_log_file_limit(void) { return size_limit(); }

void tav_log_reset_for_tests(void) {
  pthread_mutex_lock(&s_log_mutex);
  s_held.count = s_held.used = 0;
  s_held.dropped = 0;
  close_day_file();
  pthread_mutex_unlock(&s_log_mutex);
}

void tav_log_reopen(void) {
  pthread_mutex_lock(&s_log_mutex);
  close_day_file();
  pthread_mutex_unlock(&s_log_mutex);
}

int get_local_timestamp(char *buf, int32_t size, const char *format, int32_t offset) {
  if (!buf || size <= 0 || !format) return -1;
  time_t now;
  if (!read_clock(&now)) return -1;
  return format_utc(now + offset, format, buf, static_cast<size_t>(size));
}

uint64_t tav_ms_from_timeval(int64_t sec, int64_t usec) {
  return static_cast<uint64_t>(sec) * 1000u + static_cast<uint64_t>(usec / 1000);
}

uint64_t current_time_ms(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tav_ms_from_timeval(tv.tv_sec, tv.tv_usec);
}

uint64_t tav_monotonic_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec / 1000);
}

uint64_t tav_monotonic_ms(void) { return tav_monotonic_us() / 1000u; }
