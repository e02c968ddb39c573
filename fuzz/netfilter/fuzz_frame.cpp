// Fuzzes the capture's per-frame handling: frame parsing, the preprocessor walk and link
// detection, then drains the queues through one report turn so memory stays bounded.
#include <stddef.h>
#include <stdint.h>

#include "service_netfilter.h"
#include "tav_limits.h"

namespace {

void drain_one_turn(size_t state_size) {
  char state[TAV_STATE_TEXT_SIZE];
  int status = TAV_HOOK_FIRST;
  for (int call = 0; call < 2 * NETFILTER_QUEUE_LIMIT + 2; call++) {
    if (_netfilter_info(state, state_size, &status) != 0 || status == TAV_HOOK_LAST) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = netfilter_mutex_setup() == 0;
  if (!ready) return 0;
  // The capture receives into a buffer of fixed size; nothing longer ever reaches parsing.
  size_t len = size < NETFILTER_FRAME_BUF_SIZE ? size : NETFILTER_FRAME_BUF_SIZE;
  netfilter_handle_frame(data, len);
  netfilter_handle_frame(data, len);  // seen again while still queued
  // The report buffer's size varies with the input, down to sizes the texts do not fit.
  size_t state_size = size > 0 ? 1 + (data[0] * 4u) % TAV_STATE_TEXT_SIZE : TAV_STATE_TEXT_SIZE;
  drain_one_turn(state_size);
  netfilter_reset();
  return 0;
}
