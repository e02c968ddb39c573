// A limit on log lines that outside input causes (a peer's frames, network traffic), so
// that no sender can push the log through its rotation and erase what was logged before.
// One limiter per source and kind of line, owned by whoever owns the source (the
// communication task for its listener and for each peer uid, the capture for its flows),
// passed explicitly and used by one thread only. Times are milliseconds of the owner's
// monotonic clock.
//
// What a limiter drops it sums up in one line once its window is over:
//   suppressed N similar lines[ of "KIND"][ from SOURCE, SOURCE | from M sources][, latest: TEXT]
// naming the kind of line, the distinct sources of the dropped lines when there are at
// most TAV_LOG_LIMIT_NAMED (their number otherwise) and, for a state line, the last
// line dropped, so that the last line of a kind in the log always tells the latest state.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// Lines of one limiter written per window unless its owner sets another number; the
// rest are counted and summarised.
#define TAV_LOG_LIMIT_LINES 20
#define TAV_LOG_LIMIT_WINDOW_MS 1000
// Sources named in a summary, and distinct sources counted exactly (beyond that the
// summary says "more than").
#define TAV_LOG_LIMIT_NAMED 4
#define TAV_LOG_LIMIT_KEYS 16
#define TAV_LOG_LIMIT_KIND_SIZE 48
#define TAV_LOG_LIMIT_SOURCE_SIZE 40
#define TAV_LOG_LIMIT_LATEST_SIZE 96

// Who caused a line: a key that tells sources apart and the text naming it in a summary.
typedef struct {
  uint64_t key;
  const char *name;
} tav_log_source_t;

typedef struct {
  uint64_t window_start_ms;  // start of the current window
  uint32_t lines;            // lines allowed in the current window
  uint32_t suppressed;       // lines dropped since the last summary
  // Set by the owner (tav_log_limit_init); all zero: TAV_LOG_LIMIT_LINES lines of no named
  // kind, and the summary is just "suppressed N similar lines".
  uint32_t max_lines;                   // lines per window; 0: TAV_LOG_LIMIT_LINES
  bool keeps_latest;                    // a state line: the summary ends with the last one
  char kind[TAV_LOG_LIMIT_KIND_SIZE];   // names the lines in the summary; "" none
  // The sources of the lines dropped since the last summary.
  uint32_t source_count;                // distinct sources seen (at most TAV_LOG_LIMIT_KEYS + 1)
  uint64_t source_keys[TAV_LOG_LIMIT_KEYS];
  char sources[TAV_LOG_LIMIT_NAMED][TAV_LOG_LIMIT_SOURCE_SIZE];
  char latest[TAV_LOG_LIMIT_LATEST_SIZE];  // the last line dropped, for a state line
} tav_log_limit_t;

// Makes limit a fresh limiter of max_lines a window (0: TAV_LOG_LIMIT_LINES) for lines
// of the kind named kind (null: none); keeps_latest for a state line.
void tav_log_limit_init(tav_log_limit_t *limit, const char *kind, uint32_t max_lines, bool keeps_latest);
// True when one more line from source (null: unnamed) may be written at now_ms; otherwise
// the line is counted as dropped. A new window first writes the summary of the last.
[[nodiscard]] bool tav_log_limit_take(tav_log_limit_t *limit, uint64_t now_ms, const tav_log_source_t *source);
// Writes one line under limit at now_ms: the line, or (when dropped) its count, and for
// a state line its text as the latest. A null limit writes every line.
void tav_log_limit_line(tav_log_limit_t *limit, uint64_t now_ms, const tav_log_source_t *source, const char *format,
                        ...) __attribute__((format(printf, 4, 5)));
// The same with the arguments of a variadic caller.
void tav_log_limit_vline(tav_log_limit_t *limit, uint64_t now_ms, const tav_log_source_t *source,
                         const char *format, va_list args) __attribute__((format(printf, 4, 0)));
// Formats and writes one line as tav_log_to_file does (a format that ends the line keeps
// its final newline), for the owners that decide themselves whether a line is written.
void tav_log_limit_vwrite(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
// Keeps text as the latest line dropped by a state limiter.
void tav_log_limit_keep_latest(tav_log_limit_t *limit, const char *text);
// Writes the summary of the lines dropped since the last one, if any.
void tav_log_limit_flush(tav_log_limit_t *limit);
// The one flush path of an owner: writes the summaries of the n limiters whose window
// is over at now_ms (a clock that went back ends the window as well).
void tav_log_limit_flush_due(tav_log_limit_t *limits, size_t n, uint64_t now_ms);
// Milliseconds from now_ms until limit has a summary due (0: due now), -1 for none.
int64_t tav_log_limit_due_in(const tav_log_limit_t *limit, uint64_t now_ms);

