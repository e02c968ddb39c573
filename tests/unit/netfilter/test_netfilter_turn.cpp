// The info hook's report turns: statuses, the "netflow:" text and buffer limits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <string>
#include <vector>

#include "common.h"
#include "log_capture.h"
#include "netfilter_fixtures.h"
#include "netfilter_capture.h"
#include "service_netfilter.h"

namespace {

class Turns : public NetfilterTest {
 protected:
  static Bytes dns_answer_frame() {
    Bytes msg = dns_header(kDnsResponse, 1, 1) + dns_question("dns.test") +
                dns_a(kDnsQuestionOffset, "203.0.113.5");
    return ipv4_frame(IPPROTO_UDP, "192.168.1.1", "192.168.1.10",
                      udp_header(53, 51000, msg.size()) + msg);
  }

  LogCapture log_;
};

TEST_F(Turns, NothingQueuedGivesMinusOneWithEmptyText) {
  char state[TAV_STATE_TEXT_SIZE];
  memset(state, 'x', sizeof(state));
  int status = TAV_HOOK_FIRST;
  EXPECT_EQ(netfilter_info(net(), state, sizeof(state), &status), -1);
  EXPECT_EQ(state[0], '\0');
  EXPECT_EQ(status, TAV_HOOK_FIRST);
}

TEST_F(Turns, TwoLinksAndOneDnsTextTakeThreeCalls) {
  feed(ipv4_frame(IPPROTO_TCP, "192.168.1.10", "93.184.216.34", tcp_header(51001, 443, kTcpSyn)));
  feed(dns_answer_frame());
  feed(dns_answer_frame());  // the same answer again is queued once
  std::vector<int> statuses;
  std::vector<std::string> texts = drain_turn(&statuses);
  // The DNS text comes last because both flows go first.
  EXPECT_EQ(texts, (std::vector<std::string>{"netflow:192.168.1.10|51001|93.184.216.34|443|2|tcp",
                                             "netflow:192.168.1.1|53|192.168.1.10|51000|2|udp",
                                             "dns:dns.test|203.0.113.5"}));
  // The first call counts three entries, two flows and one text, so two calls leave something
  // owing and the third ends the turn.
  EXPECT_EQ(statuses, (std::vector<int>{TAV_HOOK_MORE, TAV_HOOK_MORE, TAV_HOOK_LAST}));
  EXPECT_TRUE(log_.has("service netfilter report finished."));
  EXPECT_TRUE(log_.has("netflow info: netflow:192.168.1.10|51001|93.184.216.34|443|2|tcp"));
  // The length leaves out the terminator: 4 for "dns:", 8 for the name, 1 for the bar and 11 for
  // the address make 24.
  EXPECT_TRUE(log_.has("insert custom info to queue: dns:dns.test|203.0.113.5, length: 24."));
  EXPECT_EQ(drain_turn(), std::vector<std::string>{});
}

TEST_F(Turns, NetflowTextLayout) {
  feed(ipv4_frame(IPPROTO_UDP, "192.168.1.10", "8.8.8.8", udp_header(51000, 53, 0)));
  // IPv6 addresses contain colons, so a reader of the text has to split its fields at the bars.
  // Port 65535 also checks that ports are printed unsigned.
  feed(ipv6_frame(IPPROTO_UDP, "2001:db8::10", "2001:db8::53", udp_header(65535, 1, 0)));
  // GRE has no ports, so both port fields read 0.
  feed(ipv4_frame(IPPROTO_GRE, "0.0.0.0", "255.255.255.255", {0, 0, 0, 0}));
  EXPECT_EQ(drain_turn(), (std::vector<std::string>{
                              "netflow:192.168.1.10|51000|8.8.8.8|53|2|udp",
                              "netflow:2001:db8::10|65535|2001:db8::53|1|2|udp",
                              "netflow:0.0.0.0|0|255.255.255.255|0|2|gre",
                          }));
}

TEST_F(Turns, RefusesMissingArguments) {
  char state[16];
  int status = TAV_HOOK_FIRST;
  EXPECT_EQ(netfilter_info(net(), nullptr, sizeof(state), &status), -2);
  EXPECT_EQ(netfilter_info(net(), state, 0, &status), -2);
  EXPECT_EQ(netfilter_info(net(), state, sizeof(state), nullptr), -2);
}

TEST_F(Turns, BufferTooSmallReleasesTheEntry) {
  feed(ipv4_frame(IPPROTO_UDP, "10.0.0.1", "10.0.0.2", udp_header(1, 2, 0)));
  feed(ipv4_frame(IPPROTO_UDP, "10.0.0.1", "10.0.0.2", udp_header(3, 4, 0)));
  feed(ipv4_frame(IPPROTO_UDP, "10.0.0.1", "10.0.0.2", udp_header(5, 6, 0)));
  char state[TAV_STATE_TEXT_SIZE];
  int status = TAV_HOOK_FIRST;
  EXPECT_EQ(netfilter_info(net(), state, 8, &status), -3);
  EXPECT_TRUE(log_.has("No buffer size for netflow info: 8"));
  // "netflow:10.0.0.1|3|10.0.0.2|4|2|udp" is 35 characters.
  memset(state, 'x', sizeof(state));
  status = TAV_HOOK_MORE;
  EXPECT_EQ(netfilter_info(net(), state, 35, &status), -3);
  EXPECT_EQ(state[0], '\0');
  status = TAV_HOOK_MORE;
  ASSERT_EQ(netfilter_info(net(), state, 36, &status), 0);
  EXPECT_STREQ(state, "netflow:10.0.0.1|5|10.0.0.2|6|2|udp");
  EXPECT_EQ(status, TAV_HOOK_LAST);
}

TEST_F(Turns, CustomTextIsCutToTheBuffer) {
  netfilter_pre_processor_t writer = {
      "WRITER", nullptr, [](const netflow_link_t *, const uint8_t *, size_t, char *out, size_t) {
        strcpy(out, "dns:long.name|1.2.3.4");
        return 1;
      },
      0};
  const netfilter_pre_processor_t *table[] = {&writer, nullptr};
  netflow_link_t link = {};
  uint8_t l4[1] = {0};
  (void)pre_process_with(table, &link, l4, sizeof(l4));
  char state[9];
  int status = TAV_HOOK_FIRST;
  ASSERT_EQ(netfilter_info(net(), state, sizeof(state), &status), 0);
  EXPECT_STREQ(state, "dns:long");
  EXPECT_EQ(status, TAV_HOOK_LAST);
}


// The 51st new flow between two turns is not queued; the next turn says how many were
// crowded out, once. Flows already queued are duplicates, not refusals.
TEST_F(Turns, RefusedFlowsAreCountedWhenTheNextTurnBegins) {
  auto flow = [](uint16_t port) {
    return ipv4_frame(IPPROTO_UDP, "10.0.0.1", "10.0.0.2", udp_header(port, 9, 0));
  };
  const auto refusals = [this] {
    std::vector<std::string> lines;
    for (const std::string &m : log_.messages())
      if (m.find("new flows not queued") != std::string::npos) lines.push_back(m);
    return lines;
  };
  for (uint16_t port = 1000; port < 1000 + NETFILTER_QUEUE_LIMIT + 3; port++) feed(flow(port));
  feed(flow(1000));  // queued already
  feed(flow(1000 + NETFILTER_QUEUE_LIMIT));  // refused again: one flow, counted once
  EXPECT_TRUE(refusals().empty()) << "counted before the turn";

  std::vector<std::string> turn = drain_turn();
  ASSERT_EQ(turn.size(), static_cast<size_t>(NETFILTER_QUEUE_LIMIT) + 1);
  // The report itself says so first.
  EXPECT_EQ(turn[0], "netflow_dropped:flows=3,dns=0,frames=0,kernel=0");
  EXPECT_EQ(refusals(), std::vector<std::string>{"3 new flows not queued"});

  // Nothing refused since: the next turns say nothing more.
  feed(flow(2000));
  EXPECT_EQ(drain_turn(), std::vector<std::string>{"netflow:10.0.0.1|2000|10.0.0.2|9|2|udp"});
  EXPECT_EQ(drain_turn().size(), 0u);
  EXPECT_EQ(refusals().size(), 1u);
}

// A test starts from the state of a fresh process whatever the one before left: full
// queues, refused flows, a turn under way and a kind of line at its limit.
TEST_F(Turns, ResetForgetsQueuesRefusalsTurnAndLineLimits) {
  auto flow = [](uint16_t port) {
    return ipv4_frame(IPPROTO_UDP, "10.0.0.1", "10.0.0.2", udp_header(port, 9, 0));
  };
  for (uint16_t port = 1; port <= 3; port++) feed(flow(port));
  feed(dns_answer_frame());
  char state[TAV_STATE_TEXT_SIZE];
  int status = TAV_HOOK_FIRST;
  ASSERT_EQ(netfilter_info(net(), state, sizeof(state), &status), 0);
  ASSERT_EQ(status, TAV_HOOK_MORE);
  // The queue fills up again while the turn is under way; the rest is refused.
  for (uint16_t port = 100; port < 100 + NETFILTER_QUEUE_LIMIT + 2; port++) feed(flow(port));
  for (int i = 0; i <= TAV_LOG_LIMIT_LINES; i++) {
    feed(ipv4_frame(IPPROTO_ICMP, "10.0.0.3", "10.0.0.4", icmp_echo()));
  }
  ASSERT_GT(flows()->flows_left_out, 0u);
  ASSERT_GE(netfilter_flows_lines_due_in(flows(), tav_monotonic_ms()), 0);

  netfilter_reset(net());
  EXPECT_EQ(flows()->kept_flows.count, 0u);
  EXPECT_EQ(flows()->kept_texts.count, 0u);
  EXPECT_EQ(flows()->turn_flow_count, 0u);
  EXPECT_EQ(flows()->turn_text_count, 0u);
  EXPECT_EQ(flows()->flows_left_out, 0u);
  EXPECT_EQ(flows()->seen_flows.used, 0u);
  EXPECT_EQ(netfilter_flows_lines_due_in(flows(), tav_monotonic_ms()), -1);
  log_.clear();
  // A flow refused before the reset is a new one after it, and the next turn owes nothing
  // from before.
  feed(flow(100 + NETFILTER_QUEUE_LIMIT));
  EXPECT_EQ(drain_turn(), std::vector<std::string>{"netflow:10.0.0.1|" +
                                                   std::to_string(100 + NETFILTER_QUEUE_LIMIT) + "|10.0.0.2|9|2|udp"});
  EXPECT_EQ(log_.text().find("new flows not queued"), std::string::npos) << log_.text();
}

TEST(NetfilterRecord, IsRegisteredWithInitAndInfoOnly) {
  EXPECT_STREQ(service_netfilter.name, "NETFILTER");
  EXPECT_EQ(service_netfilter.init, &netfilter_init);
  EXPECT_EQ(service_netfilter.info, &netfilter_info);
  EXPECT_EQ(service_netfilter.attest, nullptr);
  EXPECT_EQ(service_netfilter.measure, nullptr);
  EXPECT_STREQ(prototo2str[6], "tcp");
  EXPECT_STREQ(prototo2str[136], "udplite");
  EXPECT_EQ(prototo2str[255], nullptr);
}

}  // namespace
