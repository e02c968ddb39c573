// Frame parsing and link detection of the capture: which frames become queued flows, and
// what each refused frame logs.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "netfilter_fixtures.h"
#include "service_netfilter.h"

namespace {

struct FrameCase {
  const char *name;
  std::vector<Bytes> frames;
  std::vector<std::string> flows;     // the texts of the next report turn
  std::vector<std::string> messages;  // log lines that must be there
};

const char kA[] = "10.0.0.1";
const char kB[] = "10.0.0.2";
const char kA6[] = "fd00::1";
const char kB6[] = "fd00::2";

Bytes tcp4(uint8_t flags, uint8_t protocol = IPPROTO_TCP) {
  return ipv4_frame(protocol, kA, kB, tcp_header(40000, 80, flags));
}

// IPv6 hop-by-hop options (next header 0) ahead of a TCP SYN. The capture reads "ports" and
// the TCP fields from byte 54, i.e. from the options header; its sequence number is set
// so that the bytes read as data offset and flags say 5 words and SYN.
Bytes ipv6_hop_by_hop_syn() {
  Bytes hop = {IPPROTO_TCP, 0, 1, 4, 0, 0, 0, 0};
  Bytes tcp = tcp_header(40000, 80, kTcpSyn);
  tcp[4] = 0x50;
  tcp[5] = kTcpSyn;
  return ipv6_frame(0, kA6, kB6, hop + tcp);
}

Bytes udp4(const char *src, uint16_t sport, const char *dst, uint16_t dport) {
  return ipv4_frame(IPPROTO_UDP, src, dst, udp_header(sport, dport, 4) + Bytes{1, 2, 3, 4});
}

const char kTcpShort[] = "no room for IPv4 + TCP header, skip.";

std::vector<FrameCase> frame_cases() {
  Bytes vlan = with_ether_type(tcp4(kTcpSyn), 0x8100);
  Bytes ipv4_33 = ipv4_frame(IPPROTO_UDP, kA, kB, {});
  ipv4_33.resize(33);
  Bytes ipv6_53 = ipv6_frame(IPPROTO_UDP, kA6, kB6, {});
  ipv6_53.resize(53);
  Bytes tcp_19 = ipv4_frame(IPPROTO_TCP, kA, kB, tcp_header(40000, 80, kTcpSyn));
  tcp_19.resize(tcp_19.size() - 1);
  Bytes udp_7 = ipv4_frame(IPPROTO_UDP, kA, kB, udp_header(5000, 6000, 0));
  udp_7.resize(udp_7.size() - 1);
  Bytes ihl_beyond = ipv4_frame(IPPROTO_UDP, kA, kB, udp_header(5000, 6000, 0), 5);
  ihl_beyond[14] = 0x4F;  // 60-byte header in a 42-byte frame
  return {
      {"ipv4_tcp_syn", {tcp4(kTcpSyn)}, {"netflow:10.0.0.1|40000|10.0.0.2|80|2|tcp"},
       {"find new link tcp.", "insert 10.0.0.1|40000|10.0.0.2|80|2|tcp"}},
      {"ipv6_tcp_syn", {ipv6_frame(IPPROTO_TCP, kA6, kB6, tcp_header(40001, 443, kTcpSyn))},
       {"netflow:fd00::1|40001|fd00::2|443|2|tcp"}, {"find new link tcp."}},
      {"tcp_syn_ack_is_no_link", {tcp4(kTcpSyn | kTcpAck)}, {}, {}},
      {"tcp_ack_is_no_link", {tcp4(kTcpAck)}, {}, {}},
      {"protocol_0_syn_is_tcp", {tcp4(kTcpSyn, 0)}, {"netflow:10.0.0.1|40000|10.0.0.2|80|2|ip"},
       {"find new link tcp."}},
      {"protocol_0_syn_ack_is_no_link", {tcp4(kTcpSyn | kTcpAck, 0)}, {}, {}},
      {"protocol_0_short_is_tcp_short",
       {ipv4_frame(0, kA, kB, Bytes(19, 0))}, {}, {kTcpShort}},
      {"udp_both_directions_one_link", {udp4(kA, 5000, kB, 53), udp4(kB, 53, kA, 5000)},
       {"netflow:10.0.0.1|5000|10.0.0.2|53|2|udp"}, {"insert 10.0.0.1|5000|10.0.0.2|53|2|udp"}},
      {"udp_same_direction_twice_one_link", {udp4(kA, 5000, kB, 53), udp4(kA, 5000, kB, 53)},
       {"netflow:10.0.0.1|5000|10.0.0.2|53|2|udp"}, {}},
      {"udp_other_port_is_another_link", {udp4(kA, 5000, kB, 53), udp4(kA, 5001, kB, 53)},
       {"netflow:10.0.0.1|5000|10.0.0.2|53|2|udp", "netflow:10.0.0.1|5001|10.0.0.2|53|2|udp"},
       {}},
      {"icmp", {ipv4_frame(IPPROTO_ICMP, kA, kB, icmp_echo()),
                ipv4_frame(IPPROTO_ICMP, kB, kA, icmp_echo(0))},
       {"netflow:10.0.0.1|0|10.0.0.2|0|2|icmp"},
       {"not TCP/UDP, protocol: 1", "insert 10.0.0.1|0|10.0.0.2|0|2|icmp"}},
      {"unnamed_protocol", {ipv4_frame(200, kA, kB, {9, 9})},
       {"netflow:10.0.0.1|0|10.0.0.2|0|2|unknow"},
       {"not TCP/UDP, protocol: 200", "insert 10.0.0.1|0|10.0.0.2|0|2|unkonw"}},
      {"no_transport_bytes_is_dropped", {ipv4_frame(IPPROTO_ICMP, kA, kB, {})}, {},
       {"not TCP/UDP, protocol: 1"}},
      {"ipv6_hop_by_hop_read_at_54", {ipv6_hop_by_hop_syn()},
       {"netflow:fd00::1|1536|fd00::2|260|2|ip"}, {"find new link tcp."}},
      {"ipv6_icmp", {ipv6_frame(IPPROTO_ICMPV6, kA6, kB6, icmp_echo(128))},
       {"netflow:fd00::1|0|fd00::2|0|2|icmpv6"}, {"not TCP/UDP, protocol: 58"}},
      {"vlan_tagged_ignored", {vlan}, {}, {}},
      {"arp_ignored", {with_ether_type(tcp4(kTcpSyn), 0x0806)}, {}, {}},
      {"shorter_than_ethernet", {Bytes(13, 0x08)}, {}, {}},
      {"ipv4_33_bytes", {ipv4_33}, {}, {"no room for IPv4 header."}},
      {"ipv4_wrong_version", {ipv4_frame(IPPROTO_UDP, kA, kB, udp_header(1, 2, 0), 5, 6)}, {},
       {"not IPv4, skipping"}},
      {"ipv4_header_length_beyond_frame", {ihl_beyond}, {}, {"no room for IPv4 header."}},
      {"ipv4_options_move_transport",
       {ipv4_frame(IPPROTO_UDP, kA, kB, udp_header(7000, 53, 0), 6)},
       {"netflow:10.0.0.1|7000|10.0.0.2|53|2|udp"}, {}},
      {"ipv6_53_bytes", {ipv6_53}, {}, {"no room for IPv6 header."}},
      {"ipv6_wrong_version", {ipv6_frame(IPPROTO_UDP, kA6, kB6, udp_header(1, 2, 0), 4)}, {},
       {"not IPv6, skipping"}},
      {"tcp_19_bytes", {tcp_19}, {}, {kTcpShort}},
      {"tcp_data_offset_beyond_frame",
       {ipv4_frame(IPPROTO_TCP, kA, kB, tcp_header(40000, 80, kTcpSyn, 15))}, {}, {kTcpShort}},
      {"ipv6_tcp_short", {ipv6_frame(IPPROTO_TCP, kA6, kB6, Bytes(10, 0))}, {}, {kTcpShort}},
      {"udp_7_bytes", {udp_7}, {}, {"no room for IPv4 + UDP header, skip"}},
  };
}

class FrameTable : public ::testing::TestWithParam<FrameCase> {
 protected:
  void SetUp() override { netfilter_reset(); }
  void TearDown() override { netfilter_reset(); }
  LogCapture log_;
};

TEST_P(FrameTable, QueuesExactlyTheNewFlows) {
  const FrameCase &c = GetParam();
  for (const Bytes &frame : c.frames) feed(frame);
  EXPECT_EQ(drain_turn(), c.flows);
  for (const std::string &message : c.messages) EXPECT_TRUE(log_.has(message)) << message;
  if (c.flows.empty()) {
    EXPECT_EQ(log_.text().find("] insert "), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameTable, ::testing::ValuesIn(frame_cases()),
                         [](const ::testing::TestParamInfo<FrameCase> &info) {
                           return std::string(info.param.name);
                         });

class LinkQueue : public ::testing::Test {
 protected:
  void SetUp() override { netfilter_reset(); }
  void TearDown() override { netfilter_reset(); }
  LogCapture log_;
};

TEST_F(LinkQueue, TakesFiftyNewFlowsBetweenTurns) {
  for (uint16_t port = 1; port <= NETFILTER_QUEUE_LIMIT + 1; port++) feed(udp4(kA, port, kB, 9));
  std::vector<std::string> turn = drain_turn();
  ASSERT_EQ(turn.size(), static_cast<size_t>(NETFILTER_QUEUE_LIMIT));
  EXPECT_EQ(turn.front(), "netflow:10.0.0.1|1|10.0.0.2|9|2|udp");
  EXPECT_EQ(turn.back(), "netflow:10.0.0.1|50|10.0.0.2|9|2|udp");
  EXPECT_EQ(log_.text().find("10.0.0.1|51|"), std::string::npos);
  // The refused 51st flow is new again once a turn has begun.
  feed(udp4(kA, 51, kB, 9));
  EXPECT_EQ(drain_turn(), std::vector<std::string>{"netflow:10.0.0.1|51|10.0.0.2|9|2|udp"});
}

TEST_F(LinkQueue, SeenAgainFlowIsQueuedAgainOnlyAfterItsTurnDrainedIt) {
  Bytes flow = udp4(kA, 5000, kB, 6000);
  feed(flow);
  feed(flow);
  std::vector<std::string> once = {"netflow:10.0.0.1|5000|10.0.0.2|6000|2|udp"};
  EXPECT_EQ(drain_turn(), once);
  EXPECT_EQ(drain_turn(), std::vector<std::string>{});
  feed(flow);
  EXPECT_EQ(drain_turn(), once);
}

TEST_F(LinkQueue, TurnDrainsOnlyWhatWasQueuedWhenItBegan) {
  feed(udp4(kA, 1, kB, 9));
  feed(udp4(kA, 2, kB, 9));
  int status = TAV_HOOK_FIRST;
  char state[TAV_STATE_TEXT_SIZE];
  ASSERT_EQ(_netfilter_info(state, sizeof(state), &status), 0);
  EXPECT_STREQ(state, "netflow:10.0.0.1|1|10.0.0.2|9|2|udp");
  EXPECT_EQ(status, TAV_HOOK_MORE);
  feed(udp4(kA, 3, kB, 9));  // arrives during the turn
  ASSERT_EQ(_netfilter_info(state, sizeof(state), &status), 0);
  EXPECT_STREQ(state, "netflow:10.0.0.1|2|10.0.0.2|9|2|udp");
  EXPECT_EQ(status, TAV_HOOK_LAST);
  EXPECT_EQ(drain_turn(), std::vector<std::string>{"netflow:10.0.0.1|3|10.0.0.2|9|2|udp"});
}

TEST_F(LinkQueue, ReverseMatchComparesWholeIpv6Addresses) {
  feed(ipv6_frame(IPPROTO_UDP, "fd00::1:1", kB6, udp_header(5000, 53, 0)));
  // Same first four bytes, different rest: a reply from another host is another flow.
  feed(ipv6_frame(IPPROTO_UDP, kB6, "fd00::1:2", udp_header(53, 5000, 0)));
  EXPECT_EQ(drain_turn(), (std::vector<std::string>{"netflow:fd00::1:1|5000|fd00::2|53|2|udp",
                                                    "netflow:fd00::2|53|fd00::1:2|5000|2|udp"}));
}

// Preprocessors are consulted in table order; tests give the walk a table of their own.
int g_calls = 0;
int failing_init() { return 1; }
int count_and_pass(const netflow_link_t *, const uint8_t *, size_t, char *, size_t) {
  g_calls++;
  return 2;
}
int ask_to_drop(const netflow_link_t *, const uint8_t *, size_t, char *, size_t) { return 0; }
int write_text(const netflow_link_t *, const uint8_t *, size_t, char *out, size_t) {
  out[0] = 'T';
  return 1;
}

class PreProcessorWalk : public LinkQueue {
 protected:
  int walk(const netfilter_pre_processor_t *const *table) {
    netflow_link_t link = {};
    uint8_t l4[8] = {0};
    return netfilter_run_pre_processors(table, &link, l4, sizeof(l4));
  }
};

TEST_F(PreProcessorWalk, SkipsRecordsWhoseInitFailsOrThatHaveNoProcess) {
  netfilter_pre_processor_t not_ready = {"NOT_READY", failing_init, count_and_pass};
  netfilter_pre_processor_t no_process = {"NO_PROCESS", nullptr, nullptr};
  netfilter_pre_processor_t counting = {"COUNTING", nullptr, count_and_pass};
  const netfilter_pre_processor_t *table[] = {&not_ready, &no_process, &counting, nullptr};
  g_calls = 0;
  EXPECT_EQ(walk(table), 1);
  EXPECT_EQ(g_calls, 1);
}

TEST_F(PreProcessorWalk, RecordWithoutNameEndsTheWalk) {
  netfilter_pre_processor_t unnamed = {nullptr, nullptr, count_and_pass};
  netfilter_pre_processor_t counting = {"COUNTING", nullptr, count_and_pass};
  const netfilter_pre_processor_t *table[] = {&counting, &unnamed, &counting, nullptr};
  g_calls = 0;
  EXPECT_EQ(walk(table), 1);
  EXPECT_EQ(g_calls, 1);
  EXPECT_TRUE(log_.has("invalid preprocessor 1"));
}

TEST_F(PreProcessorWalk, ResultZeroDropsTheFrame) {
  netfilter_pre_processor_t dropper = {"DROPPER", nullptr, ask_to_drop};
  netfilter_pre_processor_t counting = {"COUNTING", nullptr, count_and_pass};
  const netfilter_pre_processor_t *table[] = {&dropper, &counting, nullptr};
  g_calls = 0;
  EXPECT_EQ(walk(table), 0);
  EXPECT_EQ(g_calls, 0);
  EXPECT_TRUE(log_.has("preprocessor DROPPER return ignored."));
}

TEST_F(PreProcessorWalk, ConsultsAtMostEightRecords) {
  netfilter_pre_processor_t counting = {"COUNTING", nullptr, count_and_pass};
  const netfilter_pre_processor_t *table[10];
  for (auto &slot : table) slot = &counting;
  g_calls = 0;
  walk(table);
  EXPECT_EQ(g_calls, NETFILTER_MAX_PRE_PROCESSORS);
}

TEST_F(PreProcessorWalk, QueuesATextOnceAndFiftyTextsBetweenTurns) {
  netfilter_pre_processor_t writer = {"WRITER", nullptr, write_text};
  const netfilter_pre_processor_t *table[] = {&writer, nullptr};
  walk(table);
  walk(table);
  EXPECT_TRUE(log_.has("insert custom info to queue: T, length: 1."));
  EXPECT_EQ(drain_turn(), std::vector<std::string>{"T"});

  // Distinct texts from the real table's DNS preprocessor: the 51st is refused.
  std::vector<std::string> expected;
  for (int i = 0; i <= NETFILTER_QUEUE_LIMIT; i++) {
    std::string addr = "10.9.0." + std::to_string(i + 1);
    Bytes dns = dns_header(kDnsResponse, 1, 1) + dns_question("a.test") +
                dns_a(kDnsQuestionOffset, addr.c_str());
    feed(ipv4_frame(IPPROTO_UDP, kB, kA, udp_header(53, 5000, dns.size()) + dns));
    if (i < NETFILTER_QUEUE_LIMIT) expected.push_back("dns:a.test|" + addr);
  }
  std::vector<std::string> turn = drain_turn();
  ASSERT_EQ(turn.size(), static_cast<size_t>(NETFILTER_QUEUE_LIMIT + 1));  // with the flow
  EXPECT_EQ(turn[0], "netflow:10.0.0.2|53|10.0.0.1|5000|2|udp");
  EXPECT_EQ(std::vector<std::string>(turn.begin() + 1, turn.end()), expected);
}

}  // namespace
