// A limit on log lines that outside input causes (a peer's frames, network traffic), so
// that no sender can push the log through its rotation and erase what was logged before.
// One limiter per source and kind of line (a connection's frame errors, the capture's
// SYN lines); each is used by one thread only.
#pragma once

#include <stdint.h>

// Lines of one limiter written per window; the rest are counted and summarised.
#define TAV_LOG_LIMIT_LINES 20
#define TAV_LOG_LIMIT_WINDOW_MS 1000

typedef struct {
  uint64_t window_start_ms;  // start of the current window
  uint32_t lines;            // lines allowed in the current window
  uint32_t suppressed;       // lines dropped since the last summary
} tav_log_limit_t;

// 1 when one more line may be written at now_ms, 0 when it is to be dropped. The first
// line of a window after a burst was cut is preceded by "suppressed %d similar lines".
int tav_log_limit_allow(tav_log_limit_t *limit, uint64_t now_ms);
// Writes the summary of the lines dropped since the last one, if any: when the source
// goes away (a connection closes), so a burst's end is always on record.
void tav_log_limit_flush(tav_log_limit_t *limit);

// A log line under a limiter, timed by the millisecond wall clock.
#define tav_log_limited(limit, ...)                                          \
  do {                                                                       \
    if (tav_log_limit_allow((limit), current_time_ms())) tav_log_to_file(__VA_ARGS__); \
  } while (0)
