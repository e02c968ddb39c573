// The NETFILTER service's hooks and the daemon's one flow state and capture.
#include "service_netfilter.h"

#include <string.h>

#include "common.h"
#include "dns_preprocessor.h"

netfilter_flows_t g_netfilter;
netfilter_capture_t g_netfilter_capture = {-1, {}, nullptr, nullptr};

const netfilter_pre_processor_t *netfilter_pre_processor_table[NETFILTER_MAX_PRE_PROCESSORS + 1] = {
    &dns_parser_pre_processor,
    nullptr,
};

namespace {

void sink_frame(void *ctx, const netfilter_frame_t *frame) {
  netfilter_flows_frame(static_cast<netfilter_flows_t *>(ctx), frame);
}
void sink_frames(void *ctx, const netfilter_frame_t *frames, size_t count) {
  netfilter_flows_frames(static_cast<netfilter_flows_t *>(ctx), frames, count);
}
int64_t sink_due_in(void *ctx) {
  return netfilter_flows_lines_due_in(static_cast<const netfilter_flows_t *>(ctx), tav_monotonic_ms());
}
void sink_flush(void *ctx) {
  netfilter_flows_lines_flush_due(static_cast<netfilter_flows_t *>(ctx), tav_monotonic_ms());
}

}  // namespace

const netfilter_sink_t netfilter_flows_sink = {sink_frame, sink_due_in, sink_flush, sink_frames};

int netfilter_setup(void) {
  static int result = netfilter_flows_init(&g_netfilter, netfilter_pre_processor_table);
  return result;
}

void netfilter_reset(void) {
  if (netfilter_setup() == 0) netfilter_flows_reset(&g_netfilter);
}

int _netfilter_init(void) {
  if (netfilter_setup() != 0) return -1;
  netfilter_capture_t *cap = &g_netfilter_capture;
  if (netfilter_capture_open(cap, true) != 0) return -1;
  cap->sink = &netfilter_flows_sink;
  cap->ctx = &g_netfilter;
  int err = netfilter_capture_start(cap);
  if (err != 0) {
    tav_log_to_file("service netfilter pthread_create error.\n");
    netfilter_capture_close(cap);
    return err;
  }
  return 0;
}

int _netfilter_info(char *state, size_t state_size, int *status) {
  // The kernel's drops of the period just ended, read as its turn begins.
  uint64_t drops = 0;
  if (status && *status == TAV_HOOK_FIRST) drops = netfilter_capture_drops(&g_netfilter_capture);
  return netfilter_flows_report(&g_netfilter, state, state_size, status, drops);
}

const tav_service_t service_netfilter = {"NETFILTER", _netfilter_init, _netfilter_info, nullptr,
                                         nullptr};
