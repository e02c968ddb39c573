// The daemon's one diagnostic call: time-stamped lines appended to a per-day file of the
// log directory, with size rotation and expiry of old days; and the program's clocks.
//
// The day file stays open between lines. What can change between two lines is checked
// only when it can have changed: the day (from the clock read for the time stamp), the
// size (counted from what the file held when it was opened plus what was written since),
// and whether the open file is still the one at its path (compared at most once a
// second, and after a failed write). Old days are expired when a day's file is first
// opened, so at start and when the day changes.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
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

pthread_mutex_t s_log_mutex = PTHREAD_MUTEX_INITIALIZER;
log_file_t s_log;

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

// Appends one whole line to the day file. One line per exclusive lock, so lines of
// concurrent writers (threads here, through the mutex; other processes, through the
// file's advisory lock) never interleave.
void append_line(const char *dir, time_t now, bool clock_ok, const char *line, size_t len) {
  pthread_mutex_lock(&s_log_mutex);
  if (ready_day_file(dir, now, clock_ok) && flock(s_log.fd, LOCK_EX) == 0) {
    size_t written = write_all(s_log.fd, line, len);
    flock(s_log.fd, LOCK_UN);
    s_log.size += static_cast<int64_t>(written);
    // A file that can't take the line may have been replaced or its directory taken
    // away: the next line compares it with its path at once.
    if (written < len) s_log.check_now = true;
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

__attribute__((format(printf, 2, 0))) void log_vline(bool always, const char *format, va_list args) {
  if ((!always && g_tav_debug == 0) || g_data_log_dir[0] == '\0' || !format) return;
  time_t now = 0;
  const bool clock_ok = read_clock(&now);

  char message[kMessageSize];
  int n = vsnprintf(message, sizeof message, format, args);
  if (n < 0) message[0] = '\0';

  char line[kLineSize];
  size_t len = build_line(line, sizeof line, stamp_of(now, clock_ok), format, message);
  if (len > 0) append_line(g_data_log_dir, now, clock_ok, line, len);
}

}  // namespace

void tav_log_to_file(const char *format, ...) {
  va_list args;
  va_start(args, format);
  log_vline(false, format, args);
  va_end(args);
}

void tav_log_at(tav_log_level_t level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  log_vline(level != TAV_LOG_TRACE, format, args);
  va_end(args);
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

uint64_t tav_monotonic_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}
