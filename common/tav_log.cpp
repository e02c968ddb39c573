// The daemon's one diagnostic call: time-stamped lines appended to a per-day file of the
// log directory, with size rotation and expiry of old days; and the program's clocks.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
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

// scandir's selection predicate takes no user pointer, so the call that runs the scan
// leaves its cut-off name here. Being per thread, two threads expiring at the same time
// each compare with their own name.
thread_local const char *t_cutoff_name = nullptr;

int32_t retention_offset(void) {
  int64_t days = g_num_logs > 0 ? g_num_logs : kDefaultNumLogs;
  int64_t seconds = -days * kSecondsPerDay;
  // Windows beyond what a 32-bit offset can express keep everything the clock can reach.
  return seconds < INT32_MIN ? INT32_MIN : static_cast<int32_t>(seconds);
}

int64_t size_limit(void) {
  return g_log_file_size > 0 ? static_cast<int64_t>(g_log_file_size) * 1024 : kDefaultLogLimit;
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

// Moves the day file to its overflow name once it has grown past the limit.
void rotate_if_full(const char *day_file, int64_t limit) {
  struct stat st;
  if (stat(day_file, &st) != 0 || static_cast<int64_t>(st.st_size) <= limit) return;
  char overflow[TAV_PATH_SIZE];
  int n = snprintf(overflow, sizeof overflow, "%s.scr", day_file);
  if (n > 0 && static_cast<size_t>(n) < sizeof overflow) rename(day_file, overflow);
}

void write_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// Builds "[time stamp] message\n" from the expanded message, escaping what outside text
// could use to start a line of its own.
size_t build_line(char *line, size_t size, const char *format, const char *message) {
  char stamp[kStampSize] = {0};
  get_local_timestamp(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", 0);
  int n = snprintf(line, size, "[%s] ", stamp);
  if (n < 0 || static_cast<size_t>(n) >= size) return 0;
  size_t len = static_cast<size_t>(n);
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

void tav_log_to_file(const char *format, ...) {
  if (g_tav_debug == 0 || g_data_log_dir[0] == '\0' || !format) return;
  const char *dir = g_data_log_dir;
  if (access(dir, F_OK) != 0) mkdir(dir, 0755);

  int64_t limit = size_limit();
  char today[kStampSize] = {0};
  char cutoff_date[kStampSize] = {0};
  get_local_timestamp(today, sizeof today, "%Y-%m-%d", 0);
  get_local_timestamp(cutoff_date, sizeof cutoff_date, "%Y-%m-%d", retention_offset());

  // Names longer than the buffers are cut, as any path of the daemon would be.
  char day_file[TAV_PATH_SIZE];
  char cutoff_name[TAV_PATH_SIZE];
  if (snprintf(day_file, TAV_PATH_SIZE - 1, "%s%s%s.txt", dir, kLogPrefix, today) < 0) return;
  if (snprintf(cutoff_name, sizeof cutoff_name, "%s%s.txt", kLogPrefix, cutoff_date) < 0) return;

  if (strcmp(cutoff_date, today) < 0) expire_old_logs(dir, cutoff_name);
  rotate_if_full(day_file, limit);

  int fd = open(day_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;

  char message[kMessageSize];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (n < 0) message[0] = '\0';

  char line[kLineSize] = {0};
  size_t len = build_line(line, sizeof line, format, message);
  // One line per exclusive lock, so lines of concurrent writers (threads or processes,
  // each with its own open file) never interleave.
  if (flock(fd, LOCK_EX) == 0) write_all(fd, line, len);
  close(fd);
  chmod(day_file, 0755);
}

int get_local_timestamp(char *buf, int32_t size, const char *format, int32_t offset) {
  if (!buf || size <= 0 || !format) return -1;
  struct timespec now;
  int rc;
  while ((rc = clock_gettime(CLOCK_REALTIME, &now)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return -1;
  // Every date and time stamp of the logger is UTC; gmtime_r keeps no shared state, so
  // threads logging at once neither race on the zone nor on a result buffer.
  time_t when = now.tv_sec + offset;
  struct tm tm;
  if (!gmtime_r(&when, &tm)) return -1;
  size_t len = strftime(buf, static_cast<size_t>(size), format, &tm);
  return len == 0 ? -1 : static_cast<int>(len);
}

uint64_t tav_ms_from_timeval(int64_t sec, int64_t usec) {
  return static_cast<uint64_t>(sec) * 1000u + static_cast<uint64_t>(usec / 1000);
}

uint64_t current_time_ms(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tav_ms_from_timeval(tv.tv_sec, tv.tv_usec);
}
