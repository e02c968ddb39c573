// Fuzzes the DNS preprocessor over arbitrary transport bytes of UDP and TCP packets on
// port 53, and the message parser over the bytes as a bare DNS message.
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>

#include "dns_preprocessor.h"
#include "service_netfilter.h"

// The preprocessor never answers 0, which would stop the frame from being recorded.
static void expect_verdict(int result) {
  if (result != NETFILTER_PP_TEXT && result != NETFILTER_PP_PASS && result != NETFILTER_PP_UNREAD &&
      result != NETFILTER_PP_TEXT_PART && result != -1) {
    abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  netflow_link_t udp = {};
  udp.family = AF_INET;
  udp.protocol = IPPROTO_UDP;
  udp.src_port = htons(53);
  udp.dst_port = htons(40000);
  netflow_link_t tcp = udp;
  tcp.protocol = IPPROTO_TCP;

  char out[CUSTOM_INFO_TEXT_SIZE];
  expect_verdict(dns_parse_processor(&udp, data, size, out, sizeof(out)));
  expect_verdict(dns_parse_processor(&tcp, data, size, out, sizeof(out)));
  // A small output buffer, sized by the input, for the formatting limits.
  size_t small = size > 0 ? 1 + data[size - 1] % 64 : 1;
  expect_verdict(dns_parse_processor(&udp, data, size, out, small));

  dns_answer_t answer;
  if (parse_dns_package(data, size, &answer) == DNS_PARSED) {
    (void)format_dns_info(&answer, out, sizeof(out));
  }
  return 0;
}
