// Fuzzes the capture's per-frame handling over every link type it knows and one it does
// not: frame parsing, the preprocessor walk and the period's choice of flows, then drains
// one report turn so that memory stays bounded.
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <stddef.h>
#include <stdint.h>

#include "service_netfilter.h"
#include "tav_limits.h"

namespace {

// The service's record this process works on (no capture: frames come from the input).
netfilter_service_t *fuzz_net(void) {
  static netfilter_service_t *net = [] {
    static netfilter_service_t n;
    netfilter_service_init(&n);
    return &n;
  }();
  return net;
}

void drain_one_turn(size_t state_size) {
  char state[TAV_STATE_TEXT_SIZE];
  int status = TAV_HOOK_FIRST;
  for (int call = 0; call < 2 * NETFILTER_QUEUE_LIMIT + 3; call++) {
    if (netfilter_info(fuzz_net(), state, state_size, &status) != 0 || status == TAV_HOOK_LAST) break;
  }
}

}  // namespace

// The link types and directions a frame may come with; the input's first byte picks one.
const struct {
  uint16_t hatype;
  uint8_t pkttype;
} kLinks[] = {{ARPHRD_ETHER, PACKET_HOST},  {ARPHRD_ETHER, PACKET_OUTGOING},
              {ARPHRD_LOOPBACK, PACKET_HOST}, {ARPHRD_NONE, PACKET_HOST},
              {ARPHRD_RAWIP, PACKET_OUTGOING}, {ARPHRD_IEEE80211, PACKET_HOST}};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  netfilter_service_t *net = fuzz_net();
  if (netfilter_setup(net) != 0 || size == 0) return 0;
  const auto &link = kLinks[(data[0] & 0x7F) % (sizeof(kLinks) / sizeof(kLinks[0]))];
  // The first byte's high bit: the frame was cut below its length on the wire.
  const bool cut = (data[0] & 0x80) != 0;
  data++;
  size--;
  // The capture receives into a buffer of fixed size; nothing longer ever reaches parsing.
  size_t len = size < NETFILTER_FRAME_BUF_SIZE ? size : NETFILTER_FRAME_BUF_SIZE;
  netfilter_frame_t frame = {data, len, link.hatype, link.pkttype, cut ? size + 1 : size};
  netfilter_flows_frame(&net->flows, &frame);
  netfilter_flows_frame(&net->flows, &frame);  // seen again while still kept
  // The report buffer's size varies with the input, down to sizes the texts do not fit.
  size_t state_size = size > 0 ? 1 + (data[0] * 4u) % TAV_STATE_TEXT_SIZE : TAV_STATE_TEXT_SIZE;
  drain_one_turn(state_size);
  netfilter_reset(net);
  return 0;
}
