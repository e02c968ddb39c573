// The NETFILTER service's hooks over its record: the flow state and the capture.
#include "service_netfilter.h"

#include <string.h>

#include "common.h"
#include "dns_preprocessor.h"

const netfilter_pre_processor_t *const netfilter_pre_processor_table[NETFILTER_MAX_PRE_PROCESSORS + 1] = {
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

void netfilter_service_init(netfilter_service_t *n) {
  memset(n, 0, sizeof *n);
  n->capture.fd = -1;
}

int netfilter_setup(netfilter_service_t *n) {
  if (!n->set_up) {
    n->setup_result = netfilter_flows_init(&n->flows, netfilter_pre_processor_table);
    n->set_up = true;
  }
  return n->setup_result;
}

void netfilter_reset(netfilter_service_t *n) {
  if (netfilter_setup(n) == 0) netfilter_flows_reset(&n->flows);
}

int netfilter_init(void *self) {
  netfilter_service_t *n = static_cast<netfilter_service_t *>(self);
  if (netfilter_setup(n) != 0) return -1;
  netfilter_capture_t *cap = &n->capture;
  if (netfilter_capture_open(cap, true) != 0) return -1;
  cap->sink = &netfilter_flows_sink;
  cap->ctx = &n->flows;
  int err = netfilter_capture_start(cap);
  if (err != 0) {
    tav_log_to_file("service netfilter pthread_create error.\n");
    netfilter_capture_close(cap);
    return err;
  }
  return 0;
}

int netfilter_info(void *self, char *state, size_t state_size, int *status) {
  netfilter_service_t *n = static_cast<netfilter_service_t *>(self);
  // The kernel's drops of the period just ended, read as its turn begins.
  uint64_t drops = 0;
  if (status && *status == TAV_HOOK_FIRST) drops = netfilter_capture_drops(&n->capture);
  return netfilter_flows_report(&n->flows, state, state_size, status, drops);
}

const tav_service_t service_netfilter = {"NETFILTER", netfilter_init, netfilter_info, nullptr,
                                         nullptr};
