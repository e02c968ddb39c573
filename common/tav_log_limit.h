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
//
// Besides its lines a second, a limiter has a daily allowance of bytes, its own and those
// of the pools it shares with others (all the kinds of one uid, all peers, all remote
// senders). Each is a share of the log's file size (LOG_FILE_SIZE), so that what all
// outside sources together write in a day stays well within the day file and its two
// overflow files. Once an allowance is spent its limiters write nothing but their
// summaries, until its day is over: the first a second after, then after windows that
// double up to an hour, so a flood's count is on record soon and then about hourly; the
// first time, one line says that the allowance is spent.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "common.h"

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

// The longest window of a limiter whose allowance is spent.
#define TAV_LOG_SPENT_WINDOW_MS (3600 * 1000)
// An allowance's day, from the first line counted under it.
#define TAV_LOG_ALLOWANCE_DAY_MS (24 * 3600 * 1000)
// The shares of the log's file size an allowance holds a day, as divisors: a limiter's own
// (each kind of the capture, each kind of the listener, each uid's impostors), one uid's,
// all peers' together, all remote senders' together, all impostors' together.
#define TAV_LOG_SHARE_SOURCE 16
#define TAV_LOG_SHARE_UID 16
#define TAV_LOG_SHARE_PEERS 4
#define TAV_LOG_SHARE_REMOTE 8
#define TAV_LOG_SHARE_IMPOSTORS 8
#define TAV_LOG_ALLOWANCE_NAME_SIZE 40
// Pools a limiter may share besides its own allowance.
#define TAV_LOG_LIMIT_POOLS 2

// Bytes a day: 1/share of the log's file size; share 0 is no limit.
typedef struct {
  uint32_t share;
  bool started;
  bool noted;              // its spending is on record this day
  uint64_t day_start_ms;
  uint64_t bytes;          // written this day
  char name[TAV_LOG_ALLOWANCE_NAME_SIZE];  // for the line that tells it is spent
} tav_log_allowance_t;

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
  tav_log_level_t level;                // of its lines and summary; init: trace
  tav_log_allowance_t own;              // init: TAV_LOG_SHARE_SOURCE, named by the kind
  tav_log_allowance_t *pools[TAV_LOG_LIMIT_POOLS];  // shared allowances, not owned; null none
  bool spent;                           // an allowance is spent: summaries only
  uint32_t spent_window_ms;             // the window while spent, doubling
} tav_log_limit_t;

// An allowance of 1/share of the log's file size a day (0: none), named name.
void tav_log_allowance_init(tav_log_allowance_t *allowance, uint32_t share, const char *name);
// True when the allowance has nothing left at now_ms (its day renewed when over).
bool tav_log_allowance_spent(tav_log_allowance_t *allowance, uint64_t now_ms);

// Makes limit a fresh limiter of max_lines a window (0: TAV_LOG_LIMIT_LINES) for lines
// of the kind named kind (null: none); keeps_latest for a state line.
void tav_log_limit_init(tav_log_limit_t *limit, const char *kind, uint32_t max_lines, bool keeps_latest);
// Sets the kind of the limiter's lines and summaries (trace unless set).
void tav_log_limit_set_level(tav_log_limit_t *limit, tav_log_level_t level);
// Sets the limiter's own daily allowance (share as in tav_log_allowance_init) and the
// pools it shares (up to TAV_LOG_LIMIT_POOLS, null ends the list; not owned).
void tav_log_limit_set_allowance(tav_log_limit_t *limit, uint32_t share, tav_log_allowance_t *pool0,
                                 tav_log_allowance_t *pool1);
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
// The same for a line taken under limit: of the limiter's kind, charged to its allowances,
// and into the day's evidence file as well when first (see tav_log_vcaused).
void tav_log_limit_vwrite_under(tav_log_limit_t *limit, bool first, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
// Keeps text as the latest line dropped by a state limiter.
void tav_log_limit_keep_latest(tav_log_limit_t *limit, const char *text);
// Writes the summary of the lines dropped since the last one, if any.
void tav_log_limit_flush(tav_log_limit_t *limit);
// The one flush path of an owner: writes the summaries of the n limiters whose window
// is over at now_ms (a clock that went back ends the window as well).
void tav_log_limit_flush_due(tav_log_limit_t *limits, size_t n, uint64_t now_ms);
// Milliseconds from now_ms until limit has a summary due (0: due now), -1 for none.
int64_t tav_log_limit_due_in(const tav_log_limit_t *limit, uint64_t now_ms);

