// A limit on log lines caused by outside input: a fixed window of TAV_LOG_LIMIT_WINDOW_MS
// with at most max_lines lines, and one summary line for what was dropped that names the
// kind, the sources and, for a state line, the latest line; and daily allowances of bytes
// beyond which only summaries are written, in windows that double up to an hour.
#include "tav_log_limit.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "common.h"

namespace {

// The log's own message size: a line longer than this is cut by the logger anyway.
const size_t kLineSize = 1024;

uint32_t window_lines(const tav_log_limit_t *limit) {
  return limit->max_lines ? limit->max_lines : TAV_LOG_LIMIT_LINES;
}

uint64_t window_ms(const tav_log_limit_t *limit) {
  return limit->spent && limit->spent_window_ms ? limit->spent_window_ms : TAV_LOG_LIMIT_WINDOW_MS;
}

bool window_over(const tav_log_limit_t *limit, uint64_t now_ms) {
  return now_ms < limit->window_start_ms || now_ms - limit->window_start_ms >= window_ms(limit);
}

// Copies as much of text as fits, always terminated.
void copy_text(char *out, size_t size, const char *text) {
  const size_t n = text ? strnlen(text, size - 1) : 0;
  if (n) memcpy(out, text, n);
  out[n] = '\0';
}

// Appends to the line of size bytes of which *n are used; never past its end.
void append(char *line, size_t size, size_t *n, const char *format, ...) __attribute__((format(printf, 4, 5)));
void append(char *line, size_t size, size_t *n, const char *format, ...) {
  if (*n >= size) return;
  va_list args;
  va_start(args, format);
  const int r = vsnprintf(line + *n, size - *n, format, args);
  va_end(args);
  if (r > 0) *n += static_cast<size_t>(r);
}

void note_source(tav_log_limit_t *limit, const tav_log_source_t *source) {
  if (!source) return;
  const uint32_t known = limit->source_count < TAV_LOG_LIMIT_KEYS ? limit->source_count : TAV_LOG_LIMIT_KEYS;
  for (uint32_t i = 0; i < known; ++i)
    if (limit->source_keys[i] == source->key) return;
  if (limit->source_count > TAV_LOG_LIMIT_KEYS) return;  // already "more than"
  if (limit->source_count < TAV_LOG_LIMIT_NAMED)
    copy_text(limit->sources[limit->source_count], TAV_LOG_LIMIT_SOURCE_SIZE, source->name);
  if (limit->source_count < TAV_LOG_LIMIT_KEYS) limit->source_keys[limit->source_count] = source->key;
  ++limit->source_count;
}

// Writes a line of the given kind as tav_log_vcaused does; the bytes written.
size_t write_line(tav_log_level_t level, bool first, const char *format, ...) __attribute__((format(printf, 3, 4)));
size_t write_line(tav_log_level_t level, bool first, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const size_t n = tav_log_vcaused(level, first, format, args);
  va_end(args);
  return n;
}

// Formats the caller's line and writes it, keeping a final newline of the format's own.
__attribute__((format(printf, 3, 0))) size_t write_formatted(tav_log_level_t level, bool first, const char *format,
                                                             va_list args) {
  char line[kLineSize];
  vsnprintf(line, sizeof line, format, args);
  const size_t n = strlen(line);
  const size_t f = strlen(format);
  if (n > 0 && line[n - 1] == '\n' && f > 0 && format[f - 1] == '\n') {
    line[n - 1] = '\0';
    return write_line(level, first, "%s\n", line);
  }
  return write_line(level, first, "%s", line);
}

// Calls visit for the limiter's own allowance and every pool it shares.
template <typename Visit>
void each_allowance(tav_log_limit_t *limit, Visit visit) {
  visit(&limit->own);
  for (tav_log_allowance_t *pool : limit->pools)
    if (pool) visit(pool);
}

void charge(tav_log_limit_t *limit, size_t bytes) {
  each_allowance(limit, [bytes](tav_log_allowance_t *a) { a->bytes += bytes; });
}

// True when one of the limiter's allowances is spent at now_ms; the first time in its
// day, a line says so.
bool allowance_spent(tav_log_limit_t *limit, uint64_t now_ms) {
  bool spent = false;
  each_allowance(limit, [&spent, now_ms](tav_log_allowance_t *a) {
    if (!tav_log_allowance_spent(a, now_ms)) return;
    spent = true;
    if (a->noted) return;
    a->noted = true;
    write_line(TAV_LOG_NOTICE, true,
               "log allowance of %lld bytes a day for %s spent: its further lines are only counted and summed up",
               static_cast<long long>(tav_log_file_limit() / a->share), a->name[0] ? a->name : "unnamed lines");
  });
  return spent;
}

}  // namespace

void tav_log_allowance_init(tav_log_allowance_t *allowance, uint32_t share, const char *name) {
  memset(allowance, 0, sizeof *allowance);
  allowance->share = share;
  copy_text(allowance->name, sizeof allowance->name, name);
}

bool tav_log_allowance_spent(tav_log_allowance_t *a, uint64_t now_ms) {
  if (!a || a->share == 0) return false;
  if (!a->started || now_ms < a->day_start_ms || now_ms - a->day_start_ms >= TAV_LOG_ALLOWANCE_DAY_MS) {
    a->started = true;
    a->noted = false;
    a->day_start_ms = now_ms;
    a->bytes = 0;
  }
  return a->bytes >= static_cast<uint64_t>(tav_log_file_limit()) / a->share;
}

void tav_log_limit_set_level(tav_log_limit_t *limit, tav_log_level_t level) { limit->level = level; }

void tav_log_limit_set_allowance(tav_log_limit_t *limit, uint32_t share, tav_log_allowance_t *pool0,
                                 tav_log_allowance_t *pool1) {
  limit->own.share = share;
  limit->pools[0] = pool0;
  limit->pools[1] = pool0 ? pool1 : nullptr;
}

void tav_log_limit_init(tav_log_limit_t *limit, const char *kind, uint32_t max_lines, bool keeps_latest) {
  memset(limit, 0, sizeof *limit);
  limit->max_lines = max_lines;
  limit->keeps_latest = keeps_latest;
  copy_text(limit->kind, sizeof limit->kind, kind);
  limit->level = TAV_LOG_TRACE;
  tav_log_allowance_init(&limit->own, TAV_LOG_SHARE_SOURCE, kind);
}

void tav_log_limit_flush(tav_log_limit_t *limit) {
  if (!limit || limit->suppressed == 0) return;
  char line[kLineSize];
  size_t n = 0;
  append(line, sizeof line, &n, "suppressed %d similar lines", static_cast<int>(limit->suppressed));
  if (limit->kind[0]) append(line, sizeof line, &n, " of \"%s\"", limit->kind);
  if (limit->source_count > TAV_LOG_LIMIT_KEYS) {
    append(line, sizeof line, &n, " from more than %d sources", TAV_LOG_LIMIT_KEYS);
  } else if (limit->source_count > TAV_LOG_LIMIT_NAMED) {
    append(line, sizeof line, &n, " from %u sources", limit->source_count);
  } else {
    for (uint32_t i = 0; i < limit->source_count; ++i)
      append(line, sizeof line, &n, "%s%s", i == 0 ? " from " : ", ", limit->sources[i]);
  }
  if (limit->keeps_latest && limit->latest[0]) append(line, sizeof line, &n, ", latest: %s", limit->latest);
  charge(limit, write_line(limit->level, false, "%s", line));
  limit->suppressed = 0;
  limit->source_count = 0;
  limit->latest[0] = '\0';
}

bool tav_log_limit_take(tav_log_limit_t *limit, uint64_t now_ms, const tav_log_source_t *source) {
  if (!limit) return true;
  const bool spent = allowance_spent(limit, now_ms);
  // A renewed allowance ends the long window of the spent state at once.
  if (window_over(limit, now_ms) || (limit->spent && !spent)) {
    tav_log_limit_flush(limit);
    if (limit->spent && spent && limit->spent_window_ms < TAV_LOG_SPENT_WINDOW_MS)
      limit->spent_window_ms = std::min<uint32_t>(2 * limit->spent_window_ms, TAV_LOG_SPENT_WINDOW_MS);
    limit->window_start_ms = now_ms;
    limit->lines = 0;
  }
  if (spent && !limit->spent) limit->spent_window_ms = TAV_LOG_LIMIT_WINDOW_MS;
  limit->spent = spent;
  if (spent || limit->lines >= window_lines(limit)) {
    if (limit->suppressed < UINT32_MAX) ++limit->suppressed;
    note_source(limit, source);
    return false;
  }
  ++limit->lines;
  return true;
}

void tav_log_limit_keep_latest(tav_log_limit_t *limit, const char *text) {
  if (limit && limit->keeps_latest) copy_text(limit->latest, sizeof limit->latest, text);
}

void tav_log_limit_vwrite(const char *format, va_list args) { write_formatted(TAV_LOG_TRACE, false, format, args); }

void tav_log_limit_vwrite_under(tav_log_limit_t *limit, bool first, const char *format, va_list args) {
  if (!limit) {
    write_formatted(TAV_LOG_TRACE, first, format, args);
    return;
  }
  charge(limit, write_formatted(limit->level, first, format, args));
}

void tav_log_limit_vline(tav_log_limit_t *limit, uint64_t now_ms, const tav_log_source_t *source,
                         const char *format, va_list args) {
  const bool write = tav_log_limit_take(limit, now_ms, source);
  if (write) {
    tav_log_limit_vwrite_under(limit, false, format, args);
  } else if (limit->keeps_latest) {
    char line[kLineSize];
    vsnprintf(line, sizeof line, format, args);
    tav_log_limit_keep_latest(limit, line);
  }
}

void tav_log_limit_line(tav_log_limit_t *limit, uint64_t now_ms, const tav_log_source_t *source, const char *format,
                        ...) {
  va_list args;
  va_start(args, format);
  tav_log_limit_vline(limit, now_ms, source, format, args);
  va_end(args);
}

void tav_log_limit_flush_due(tav_log_limit_t *limits, size_t n, uint64_t now_ms) {
  for (size_t i = 0; limits && i < n; ++i)
    if (limits[i].suppressed && window_over(&limits[i], now_ms)) tav_log_limit_flush(&limits[i]);
}

int64_t tav_log_limit_due_in(const tav_log_limit_t *limit, uint64_t now_ms) {
  if (!limit || !limit->suppressed) return -1;
  if (window_over(limit, now_ms)) return 0;
  return static_cast<int64_t>(limit->window_start_ms + window_ms(limit) - now_ms);
}

