// A limit on log lines caused by outside input: a fixed window of TAV_LOG_LIMIT_WINDOW_MS
// with at most TAV_LOG_LIMIT_LINES lines, and one summary line for what was dropped.
#include "tav_log_limit.h"

#include "common.h"

void tav_log_limit_flush(tav_log_limit_t *limit) {
  if (!limit || limit->suppressed == 0) return;
  tav_log_to_file("suppressed %d similar lines", static_cast<int>(limit->suppressed));
  limit->suppressed = 0;
}

int tav_log_limit_allow(tav_log_limit_t *limit, uint64_t now_ms) {
  if (!limit) return 1;
  // A clock that went back starts a new window as well.
  if (now_ms < limit->window_start_ms || now_ms - limit->window_start_ms >= TAV_LOG_LIMIT_WINDOW_MS) {
    tav_log_limit_flush(limit);
    limit->window_start_ms = now_ms;
    limit->lines = 0;
  }
  if (limit->lines >= TAV_LOG_LIMIT_LINES) {
    if (limit->suppressed < UINT32_MAX) ++limit->suppressed;
    return 0;
  }
  ++limit->lines;
  return 1;
}
