// Which entries a period keeps when more arrive than a report takes, and that everything
// left out is counted in the report: no sender can crowd out a later connection of the
// device or a real DNS answer by sending first or sending more.
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_capture.h"
#include "netfilter_fixtures.h"
#include "service_netfilter.h"

namespace {

const char kLo[] = "127.0.0.1";


Bytes udp_to(const char *dst, uint16_t sport, uint16_t dport) {
  return ipv4_frame(IPPROTO_UDP, kLo, dst, udp_header(sport, dport, 4) + Bytes{1, 2, 3, 4});
}
Bytes syn_to(const char *dst, uint16_t sport, uint16_t dport) {
  return ipv4_frame(IPPROTO_TCP, kLo, dst, tcp_header(sport, dport, kTcpSyn));
}
Bytes dns_answer(const char *from, uint16_t sport, const std::string &name, const char *addr) {
  Bytes msg = dns_header(kDnsResponse, 1, 1) + dns_question(name) + dns_a(kDnsQuestionOffset, addr);
  return ipv4_frame(IPPROTO_UDP, from, kLo, udp_header(sport, 53, msg.size()) + msg);
}

bool has(const std::vector<std::string> &turn, const std::string &text) {
  return std::find(turn.begin(), turn.end(), text) != turn.end();
}

// A record of the test's own, fed what a program of the device sent on loopback or what
// reached the device on Ethernet.
class Feeding : public NetfilterTest {
 protected:
  void sent(const Bytes &frame) const { feed(frame, ARPHRD_LOOPBACK, PACKET_OUTGOING); }
  void received(const Bytes &frame) const { feed(frame, ARPHRD_ETHER, PACKET_HOST); }
};
using SelectionOrder = Feeding;
using SelectionCount = Feeding;
using SeenTable = Feeding;

class Selection : public Feeding, public ::testing::WithParamInterface<int> {
 protected:
  LogCapture log_;
};

// A local sender's flood of datagrams to one host, or of connection attempts to it, and
// then the device connects to a new host.
TEST_P(Selection, AFloodToOneHostDoesNotHideALaterConnectionToANewHost) {
  const int flood = GetParam();
  for (int i = 0; i < flood; i++) sent(udp_to(kLo, 40000, static_cast<uint16_t>(1 + i)));
  for (int i = 0; i < flood; i++) sent(syn_to(kLo, static_cast<uint16_t>(1 + i), 9));
  sent(syn_to("127.0.0.2", 45000, 443));
  std::vector<std::string> turn = drain_turn();
  ASSERT_EQ(turn.size(), static_cast<size_t>(NETFILTER_QUEUE_LIMIT) + 1);
  EXPECT_EQ(turn[0], "netflow_dropped:flows=" + std::to_string(2 * flood + 1 - NETFILTER_QUEUE_LIMIT) +
                         ",dns=0,frames=0,kernel=0");
  EXPECT_TRUE(has(turn, "netflow:127.0.0.1|45000|127.0.0.2|443|2|tcp"));
  // The device's connection attempts come before its datagrams.
  EXPECT_EQ(std::count_if(turn.begin(), turn.end(),
                          [](const std::string &t) { return t.find("|udp") != std::string::npos; }),
            0);
}

// Sixty DNS-looking answers sent to port 53 by a local program, then a real answer from a
// server's port 53.
TEST_P(Selection, FakeAnswersDoNotHideARealOne) {
  const int flood = GetParam();
  for (int i = 0; i < flood; i++) {
    sent(dns_answer(kLo, 40000, "fake" + std::to_string(i) + ".test", "10.66.0.1"));
  }
  received(dns_answer("127.0.0.53", 53, "real.test", "10.1.2.3"));
  std::vector<std::string> turn = drain_turn();
  EXPECT_TRUE(has(turn, "dns:real.test|10.1.2.3"));
  ASSERT_FALSE(turn.empty());
  EXPECT_NE(turn[0].find(",dns=" + std::to_string(flood + 1 - NETFILTER_QUEUE_LIMIT) + ","),
            std::string::npos)
      << turn[0];
}

INSTANTIATE_TEST_SUITE_P(Floods, Selection, ::testing::Values(60, 10000));

TEST_F(SelectionOrder, UnaskedTrafficDoesNotDisplaceWhatTheDeviceSent) {
  sent(udp_to("192.0.2.1", 5000, 53));
  char host[32];
  for (int i = 0; i < 200; i++) {
    snprintf(host, sizeof(host), "198.51.%d.%d", i / 250, 1 + i % 250);
    received(ipv4_frame(IPPROTO_UDP, host, kLo, udp_header(1000, 2000, 0)));
  }
  std::vector<std::string> turn = drain_turn();
  EXPECT_EQ(turn[0], "netflow_dropped:flows=151,dns=0,frames=0,kernel=0");
  EXPECT_TRUE(has(turn, "netflow:127.0.0.1|5000|192.0.2.1|53|2|udp"));
}

TEST_F(SelectionOrder, EveryRemoteHostBeforeASecondFlowOfAny) {
  // 40 hosts with 10 flows each: the 50 kept are one of each host and 10 more.
  char host[32];
  for (int flow = 0; flow < 10; flow++) {
    for (int h = 0; h < 40; h++) {
      snprintf(host, sizeof(host), "203.0.113.%d", 1 + h);
      sent(udp_to(host, static_cast<uint16_t>(2000 + flow), 7));
    }
  }
  std::vector<std::string> turn = drain_turn();
  ASSERT_EQ(turn.size(), 51u);
  for (int h = 0; h < 40; h++) {
    std::string dst = "|203.0.113." + std::to_string(1 + h) + "|";
    EXPECT_TRUE(std::any_of(turn.begin(), turn.end(),
                            [&](const std::string &t) { return t.find(dst) != std::string::npos; }))
        << dst;
  }
}

// Left-out flows are counted exactly, far beyond what a bitmap of flow hashes could tell.
TEST_F(SelectionCount, AHundredThousandFlowsAreCountedExactly) {
  char host[32];
  for (int i = 0; i < 100000; i++) {
    snprintf(host, sizeof(host), "10.%d.%d.%d", i >> 16, (i >> 8) & 0xFF, i & 0xFF);
    Bytes frame = udp_to(host, 4000, 4000);
    sent(frame);
    sent(frame);  // a repeat is no new flow
  }
  std::vector<std::string> turn = drain_turn();
  ASSERT_FALSE(turn.empty());
  EXPECT_EQ(turn[0], "netflow_dropped:flows=99950,dns=0,frames=0,kernel=0");
  EXPECT_EQ(turn.size(), 51u);
}

// Past what the seen table holds, flows can no longer be told from repeats; a later
// connection is still kept, and the count says it is a lower bound.
TEST_F(SelectionCount, PastTheSeenTableALaterConnectionIsStillKept) {
  const int flood = NETFILTER_SEEN_MAX_ENTRIES + 100;
  for (int i = 0; i < flood; i++) {
    sent(udp_to(kLo, static_cast<uint16_t>(1 + i % 60000), static_cast<uint16_t>(1 + i / 60000)));
  }
  sent(syn_to("127.0.0.2", 45000, 443));
  std::vector<std::string> turn = drain_turn();
  ASSERT_FALSE(turn.empty());
  unsigned left_out = 0;
  char plus = 0;
  ASSERT_EQ(sscanf(turn[0].c_str(), "netflow_dropped:flows=%u%c", &left_out, &plus), 2) << turn[0];
  EXPECT_EQ(plus, '+');
  EXPECT_GE(left_out, NETFILTER_SEEN_MAX_ENTRIES - NETFILTER_QUEUE_LIMIT);
  EXPECT_LE(left_out, static_cast<unsigned>(flood - NETFILTER_QUEUE_LIMIT));
  EXPECT_TRUE(has(turn, "netflow:127.0.0.1|45000|127.0.0.2|443|2|tcp"));
}

TEST_F(SelectionCount, ALowerBoundIsMarked) {
  netfilter_omissions_t o = {7, 0, true, false, 0, 0};
  char text[128];
  netfilter_omissions_format(&o, text, sizeof(text));
  EXPECT_STREQ(text, "netflow_dropped:flows=7+,dns=0,frames=0,kernel=0");
  netfilter_omissions_t none = {};
  EXPECT_EQ(netfilter_omissions_format(&none, text, sizeof(text)), 0u);
  EXPECT_STREQ(text, "");
}

// Connection attempts of a local program to thousands of loopback "hosts", then the
// device's connections to a real one: loopback ranks after every flow with another host.
TEST_F(SelectionOrder, LoopbackFlowsRankAfterTheDevicesOtherHosts) {
  char host[32];
  for (int i = 0; i < 3000; i++) {
    snprintf(host, sizeof(host), "127.%d.%d.1", i >> 8, i & 0xFF);
    sent(syn_to(host, 40000, 80));
  }
  // Unasked traffic from a real host ranks after what the device sent, but before loopback.
  received(ipv4_frame(IPPROTO_UDP, "198.51.100.9", "10.0.0.1", udp_header(7, 5000, 0)));
  for (int i = 0; i < 5; i++) {
    sent(ipv4_frame(IPPROTO_TCP, "10.0.0.1", "203.0.113.5",
                    tcp_header(static_cast<uint16_t>(41000 + i), 443, kTcpSyn)));
  }
  std::vector<std::string> turn = drain_turn();
  ASSERT_EQ(turn.size(), static_cast<size_t>(NETFILTER_QUEUE_LIMIT) + 1);
  EXPECT_EQ(turn[0], "netflow_dropped:flows=2956,dns=0,frames=0,kernel=0");
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(has(turn, "netflow:10.0.0.1|" + std::to_string(41000 + i) + "|203.0.113.5|443|2|tcp"));
  }
  EXPECT_TRUE(has(turn, "netflow:198.51.100.9|7|10.0.0.1|5000|2|udp"));
}

TEST_F(SelectionOrder, LoopbackAddresses) {
  uint8_t addr[16] = {127, 200, 0, 9};
  EXPECT_TRUE(netfilter_is_loopback(AF_INET, addr));
  addr[0] = 128;
  EXPECT_FALSE(netfilter_is_loopback(AF_INET, addr));
  inet_pton(AF_INET6, "::1", addr);
  EXPECT_TRUE(netfilter_is_loopback(AF_INET6, addr));
  inet_pton(AF_INET6, "::ffff:127.0.0.53", addr);
  EXPECT_TRUE(netfilter_is_loopback(AF_INET6, addr));
  inet_pton(AF_INET6, "::2", addr);
  EXPECT_FALSE(netfilter_is_loopback(AF_INET6, addr));
  inet_pton(AF_INET6, "::ffff:10.0.0.1", addr);
  EXPECT_FALSE(netfilter_is_loopback(AF_INET6, addr));
}

// A decoy whose address differs from the real flow's source in bit 0x80 of byte 7, 0x04 of
// byte 12 and 0x80 of byte 15, sent first: the real flow is still new.
TEST_F(SeenTable, ADecoyFlowDoesNotHideTheRealOne) {
  for (int start = 0; start < 4; start++) {  // each with a fresh key
    ASSERT_EQ(netfilter_flows_init(flows(), flows()->pre_processors), 0);
    uint8_t addr[16];
    inet_pton(AF_INET6, "2001:db8:1:2:3:4:5:6", addr);
    char real[INET6_ADDRSTRLEN], decoy[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, addr, real, sizeof(real));
    addr[7] ^= 0x80;
    addr[12] ^= 0x04;
    addr[15] ^= 0x80;
    inet_ntop(AF_INET6, addr, decoy, sizeof(decoy));
    for (const char *from : {decoy, real}) {
      received(ipv6_frame(IPPROTO_UDP, from, "fd00::2", udp_header(5000, 6000, 0)));
    }
    std::vector<std::string> turn = drain_turn();
    EXPECT_EQ(turn, (std::vector<std::string>{
                        std::string("netflow:") + decoy + "|5000|fd00::2|6000|2|udp",
                        std::string("netflow:") + real + "|5000|fd00::2|6000|2|udp"}));
  }
}

// Random IPv6 flows and flows that differ from them in one to three bits of an address or
// a port: no pair shares a hash, the slot indices collide no more than chance would have
// them, and each changed bit changes about half of the hash's bits.
TEST_F(SeenTable, FlowsAFewBitsApartHashApart) {
  ASSERT_EQ(netfilter_flows_init(flows(), flows()->pre_processors), 0);
  uint64_t state = 0x243F6A8885A308D3ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const int kPairs = 200000;
  const uint32_t kLineMask = NETFILTER_SEEN_MAX_SLOTS / NETFILTER_SEEN_LINE_SLOTS - 1;
  int same_hash = 0, same_line = 0;
  double changed_bits = 0;
  for (int i = 0; i < kPairs; i++) {
    netflow_link_t a = {};
    uint64_t words[4] = {next(), next(), next(), next()};
    memcpy(a.src_addr, words, 16);
    memcpy(a.dst_addr, words + 2, 16);
    a.src_port = static_cast<uint16_t>(next());
    a.dst_port = static_cast<uint16_t>(next());
    a.family = AF_INET6;
    a.protocol = IPPROTO_UDP;
    a.flow_mark = NETFLOW_MARK;
    netflow_link_t b = a;
    // Bits of the two addresses and the two ports, 288 in all.
    uint8_t *fields = reinterpret_cast<uint8_t *>(&b);
    const int flips = 1 + static_cast<int>(next() % 3);
    for (int k = 0; k < flips; k++) {
      uint32_t bit = static_cast<uint32_t>(next() % 288);
      fields[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    if (memcmp(&a, &b, sizeof(a)) == 0) continue;
    const uint64_t ha = netfilter_flow_hash(flows(), &a);
    const uint64_t hb = netfilter_flow_hash(flows(), &b);
    same_hash += ha == hb;
    same_line += (ha & kLineMask) == (hb & kLineMask);
    changed_bits += __builtin_popcountll(ha ^ hb);
  }
  EXPECT_EQ(same_hash, 0);
  // By chance kPairs / 2^16, about three.
  EXPECT_LE(same_line, 16);
  EXPECT_NEAR(changed_bits / kPairs, 32.0, 0.5);
}

// A reply hashes as its request, whichever end's address sorts first (they differ in the
// first or only in the last byte, or are the same and the ports decide), and a flow with
// another port or protocol hashes apart.
TEST_F(SeenTable, AReplyHashesAsItsRequest) {
  ASSERT_EQ(netfilter_flows_init(flows(), flows()->pre_processors), 0);
  struct Case {
    int family;
    const char *a, *b;
    uint16_t a_port, b_port;
  };
  const Case kCases[] = {
      {AF_INET, "10.0.0.1", "192.168.1.1", 5000, 53},
      {AF_INET, "192.168.1.1", "10.0.0.1", 5000, 53},
      {AF_INET, "10.0.0.1", "10.0.0.2", 53, 5000},
      {AF_INET, "127.0.0.1", "127.0.0.1", 5000, 53},
      {AF_INET, "127.0.0.1", "127.0.0.1", 53, 5000},
      {AF_INET6, "fd00::1", "2001:db8::1", 5000, 443},
      {AF_INET6, "2001:db8::1:0:0:1", "2001:db8::1", 5000, 443},
      {AF_INET6, "2001:db8::1", "2001:db8::2", 443, 5000},
      {AF_INET6, "::1", "::1", 443, 5000},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    netflow_link_t there = {};
    ASSERT_EQ(inet_pton(c.family, c.a, there.src_addr), 1);
    ASSERT_EQ(inet_pton(c.family, c.b, there.dst_addr), 1);
    there.src_port = htons(c.a_port);
    there.dst_port = htons(c.b_port);
    there.family = static_cast<uint16_t>(c.family);
    there.protocol = IPPROTO_UDP;
    there.flow_mark = NETFLOW_MARK;
    netflow_link_t back = there;
    memcpy(back.src_addr, there.dst_addr, 16);
    memcpy(back.dst_addr, there.src_addr, 16);
    back.src_port = there.dst_port;
    back.dst_port = there.src_port;
    const uint64_t h = netfilter_flow_hash(flows(), &there);
    EXPECT_EQ(netfilter_flow_hash(flows(), &back), h);
    netflow_link_t other_port = there, other_protocol = there;
    other_port.src_port = htons(static_cast<uint16_t>(c.a_port + 1));
    other_protocol.protocol = IPPROTO_TCP;
    EXPECT_NE(netfilter_flow_hash(flows(), &other_port), h);
    EXPECT_NE(netfilter_flow_hash(flows(), &other_protocol), h);
  }
}

TEST_F(SeenTable, GrowsToItsLimitThenSaysFull) {
  netfilter_seen_t seen = {};
  uint32_t added = 0;
  int last = 1;
  for (uint64_t h = 1; last == 1; h++) {
    last = netfilter_seen_add(&seen, h * 0x9E3779B97F4A7C15ull);
    added += last == 1;
    if (last == 1) {
      ASSERT_EQ(netfilter_seen_add(&seen, h * 0x9E3779B97F4A7C15ull), 0);
    }
  }
  EXPECT_EQ(last, -1);
  EXPECT_EQ(added, NETFILTER_SEEN_MAX_ENTRIES);
  netfilter_seen_release(&seen);
}

// Hashes whose lines fill: more than a line holds with the same first line (the table's
// last, so their search goes on at its start), each found again, before and after the table
// doubles, and never added twice.
TEST_F(SeenTable, HashesOfAFullLineGoOnInTheNextLines) {
  netfilter_seen_t seen = {};
  const uint64_t last_line = NETFILTER_SEEN_MIN_SLOTS / NETFILTER_SEEN_LINE_SLOTS - 1;
  std::vector<uint64_t> crowded;
  for (uint64_t k = 1; k <= 3 * NETFILTER_SEEN_LINE_SLOTS; k++) crowded.push_back(k << 32 | last_line);
  auto all_seen = [&] {
    for (uint64_t h : crowded) {
      if (netfilter_seen_add(&seen, h) != 0) return false;
    }
    return true;
  };
  for (uint64_t h : crowded) ASSERT_EQ(netfilter_seen_add(&seen, h), 1);
  EXPECT_TRUE(all_seen());
  EXPECT_EQ(seen.used, crowded.size());
  // Others fill the table past its first size.
  for (uint64_t h = 1; seen.capacity == NETFILTER_SEEN_MIN_SLOTS; h++) {
    ASSERT_EQ(netfilter_seen_add(&seen, h * 0x9E3779B97F4A7C15ull), 1);
  }
  EXPECT_TRUE(all_seen());
  netfilter_seen_release(&seen);
}

// A table starts at the size the last one reached, so a period of the same traffic fills it
// without doubling; after a quieter period it starts small again.
TEST_F(SeenTable, StartsAtTheSizeTheLastOneReached) {
  netfilter_seen_t seen = {};
  auto fill = [&seen](uint64_t entries, uint64_t salt) {
    std::vector<uint32_t> capacities;
    for (uint64_t h = 1; h <= entries; h++) {
      EXPECT_EQ(netfilter_seen_add(&seen, (h + salt) * 0x9E3779B97F4A7C15ull), 1);
      if (capacities.empty() || capacities.back() != seen.capacity) capacities.push_back(seen.capacity);
    }
    return capacities;
  };
  const std::vector<uint32_t> first = fill(20000, 0);
  ASSERT_GT(first.size(), 1u);
  netfilter_seen_release(&seen);
  EXPECT_EQ(fill(20000, 1u << 20), std::vector<uint32_t>{first.back()});
  netfilter_seen_release(&seen);
  fill(10, 2u << 20);
  netfilter_seen_release(&seen);
  EXPECT_EQ(fill(10, 3u << 20), std::vector<uint32_t>{NETFILTER_SEEN_MIN_SLOTS});
  netfilter_seen_release(&seen);
}

}  // namespace
