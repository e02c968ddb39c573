// Frame parsing and link detection of the capture: which frames become queued flows, what
// each refused frame logs, and the limits on those lines.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common.h"
#include "log_capture.h"
#include "netfilter_capture.h"
#include "netfilter_fixtures.h"
#include "service_netfilter.h"

namespace {

// Feeds hand-built frames to the capture and compares the flows and texts it queues, and the lines
// it logs, with what each case expects. Frames go in through feed() and come out through
// drain_turn() or the info hook, so a test sees a whole report turn rather than the queue itself.
// The preprocessor tests skip the frame parser and hand tables of their own records to
// netfilter_run_pre_processors. Queues, line limits and the call counter outlive a single test, so
// the fixtures reset the capture before and after each one, and tests that count calls zero
// g_calls themselves.
const char kA[] = "10.0.0.1";
const char kB[] = "10.0.0.2";
const char kB6[] = "fd00::2";

// The length given to udp_header counts the four payload bytes appended here; the two must change
// together.
Bytes udp4(const char *src, uint16_t sport, const char *dst, uint16_t dport) {
  return ipv4_frame(IPPROTO_UDP, src, dst, udp_header(sport, dport, 4) + Bytes{1, 2, 3, 4});
}

class FrameTable : public NetfilterTestWithParam<FrameCase> {
 protected:
  LogCapture log_;
};

TEST_P(FrameTable, QueuesExactlyTheNewFlows) {
  const FrameCase &c = GetParam();
  for (const Bytes &frame : c.frames) feed(frame, c.hatype);
  EXPECT_EQ(drain_turn(), c.flows);
  for (const std::string &message : c.messages) EXPECT_TRUE(log_.has(message)) << message;
  if (c.flows.empty()) {
    EXPECT_EQ(log_.text().find("] insert "), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameTable, ::testing::ValuesIn(netfilter_frame_cases()),
                         [](const ::testing::TestParamInfo<FrameCase> &p) {
                           // GoogleTest builds the test name from this string, so case names must
                           // be unique and hold only letters, digits and underscores.
                           return std::string(p.param.name);
                         });

// Every frame of the table cut below its length on the wire, at every length the parser
// could stop at: parsed as far as it holds, counted, or dropped for what its bytes say
// (another EtherType, a later fragment), as the whole frame is; never dropped uncounted
// for want of the bytes that were cut.
TEST(CutFrames, AreParsedCountedOrDroppedAsWhole) {
  size_t cuts = 0, counted = 0;
  for (const FrameCase &c : netfilter_frame_cases()) {
    for (const Bytes &whole : c.frames) {
      netfilter_parsed_t parsed;
      const size_t len = std::min<size_t>(whole.size(), NETFILTER_FRAME_BUF_SIZE);
      const netfilter_frame_t as_whole = {whole.data(), len, c.hatype, 0, whole.size()};
      const netfilter_verdict_t whole_verdict = netfilter_parse_frame(&as_whole, &parsed);
      for (size_t cut = 0; cut < len; cut++) {
        const netfilter_frame_t f = {whole.data(), cut, c.hatype, 0, whole.size()};
        const netfilter_verdict_t verdict = netfilter_parse_frame(&f, &parsed);
        EXPECT_TRUE(verdict == NETFILTER_PARSED || netfilter_verdict_counted(verdict) ||
                    verdict == whole_verdict)
            << c.name << " cut at " << cut << " of " << whole.size() << ": verdict " << static_cast<int>(verdict);
        cuts++;
        counted += verdict == NETFILTER_DROP_CUT;
      }
    }
  }
  EXPECT_GT(counted, 100u);
  EXPECT_GT(cuts, counted);
}

// Frames handed over in a row (as a ring block gives them) make the same report as the
// same frames one by one: every frame of the table, each twice in a row as loopback
// delivers it, and more than one batch of them.
using FrameBatches = NetfilterTest;

TEST_F(FrameBatches, KeepWhatFramesOneByOneKeep) {
  std::vector<Bytes> frames;
  // The table twice over: the second time, each flow was seen in an earlier batch.
  for (int round = 0; round < 2; round++) {
    for (const FrameCase &c : netfilter_frame_cases()) {
      if (c.hatype != 1) continue;  // one link type for the whole row
      for (const Bytes &frame : c.frames) {
        frames.push_back(frame);
        frames.push_back(frame);
      }
    }
  }
  ASSERT_GT(frames.size(), 2u * NETFILTER_FRAME_BATCH);
  std::vector<netfilter_frame_t> row;
  for (const Bytes &frame : frames) {
    const size_t len = std::min<size_t>(frame.size(), NETFILTER_FRAME_BUF_SIZE);
    row.push_back({frame.data(), len, 1, 0, frame.size()});
  }
  for (const netfilter_frame_t &f : row) netfilter_flows_frame(flows(), &f);
  const std::vector<std::string> one_by_one = drain_turn();
  netfilter_reset(net());  // the same key again
  netfilter_flows_frames(flows(), row.data(), row.size());
  EXPECT_EQ(drain_turn(), one_by_one);
  EXPECT_GT(one_by_one.size(), 10u);
}

class LinkQueue : public NetfilterTest {
 protected:
  LogCapture log_;
};

TEST_F(LinkQueue, TakesFiftyNewFlowsBetweenTurns) {
  for (uint16_t port = 1; port <= NETFILTER_QUEUE_LIMIT + 1; port++) feed(udp4(kA, port, kB, 9));
  std::vector<std::string> turn = drain_turn();
  // The report says first that one was left out, then gives the fifty kept, in the order
  // they came; which one was left out no sender can choose.
  ASSERT_EQ(turn.size(), static_cast<size_t>(NETFILTER_QUEUE_LIMIT) + 1);
  EXPECT_EQ(turn.front(), "netflow_dropped:flows=1,dns=0,frames=0,kernel=0");
  std::vector<int> ports;
  for (size_t i = 1; i < turn.size(); i++) {
    int port = 0;
    ASSERT_EQ(sscanf(turn[i].c_str(), "netflow:10.0.0.1|%d|10.0.0.2|9|2|udp", &port), 1) << turn[i];
    ports.push_back(port);
  }
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
  // The flow left out is new again once a turn has begun.
  int left_out = 1;
  while (std::find(ports.begin(), ports.end(), left_out) != ports.end()) left_out++;
  ASSERT_LE(left_out, NETFILTER_QUEUE_LIMIT + 1);
  feed(udp4(kA, static_cast<uint16_t>(left_out), kB, 9));
  EXPECT_EQ(drain_turn(), std::vector<std::string>{"netflow:10.0.0.1|" + std::to_string(left_out) +
                                                   "|10.0.0.2|9|2|udp"});
}

TEST_F(LinkQueue, SeenAgainFlowIsQueuedAgainOnlyAfterItsTurnDrainedIt) {
  Bytes flow = udp4(kA, 5000, kB, 6000);
  feed(flow);
  feed(flow);
  std::vector<std::string> once = {"netflow:10.0.0.1|5000|10.0.0.2|6000|2|udp"};
  EXPECT_EQ(drain_turn(), once);
  // The first drain took the entry out of the queue, which is what lets the same flow in again
  // below.
  EXPECT_EQ(drain_turn(), std::vector<std::string>{});
  feed(flow);
  EXPECT_EQ(drain_turn(), once);
}

// A flow kept just as a turn began (the turn took the period's flows, then the capture
// thread kept one more before it started its seen table again): its mark went with the old
// table, yet a repeat of it is not kept a second time, while a new flow still is.
TEST_F(LinkQueue, AFlowKeptAcrossANewSeenTableIsNotKeptTwice) {
  Bytes flow = udp4(kA, 5000, kB, 6000);
  feed(flow);
  __atomic_add_fetch(&flows()->turn, 1, __ATOMIC_RELEASE);
  feed(udp4(kA, 5001, kB, 6000));
  feed(flow);
  EXPECT_EQ(drain_turn(), (std::vector<std::string>{"netflow:10.0.0.1|5000|10.0.0.2|6000|2|udp",
                                                    "netflow:10.0.0.1|5001|10.0.0.2|6000|2|udp"}));
}

TEST_F(LinkQueue, TurnDrainsOnlyWhatWasQueuedWhenItBegan) {
  feed(udp4(kA, 1, kB, 9));
  feed(udp4(kA, 2, kB, 9));
  int status = TAV_HOOK_FIRST;
  char state[TAV_STATE_TEXT_SIZE];
  ASSERT_EQ(netfilter_info(net(), state, sizeof(state), &status), 0);
  EXPECT_STREQ(state, "netflow:10.0.0.1|1|10.0.0.2|9|2|udp");
  EXPECT_EQ(status, TAV_HOOK_MORE);
  feed(udp4(kA, 3, kB, 9));  // arrives during the turn
  ASSERT_EQ(netfilter_info(net(), state, sizeof(state), &status), 0);
  EXPECT_STREQ(state, "netflow:10.0.0.1|2|10.0.0.2|9|2|udp");
  EXPECT_EQ(status, TAV_HOOK_LAST);
  EXPECT_EQ(drain_turn(), std::vector<std::string>{"netflow:10.0.0.1|3|10.0.0.2|9|2|udp"});
}

TEST_F(LinkQueue, ReverseMatchComparesWholeIpv6Addresses) {
  // The ports of the two frames mirror each other and fd00::2 is in both, so only the tail of the
  // other address tells them apart. A comparison of four bytes, enough for IPv4, would take the
  // second frame for a reply to the first and lose its flow.
  feed(ipv6_frame(IPPROTO_UDP, "fd00::1:1", kB6, udp_header(5000, 53, 0)));
  // Same first four bytes, different rest: a reply from another host is another flow.
  feed(ipv6_frame(IPPROTO_UDP, kB6, "fd00::1:2", udp_header(53, 5000, 0)));
  EXPECT_EQ(drain_turn(), (std::vector<std::string>{"netflow:fd00::1:1|5000|fd00::2|53|2|udp",
                                                    "netflow:fd00::2|53|fd00::1:2|5000|2|udp"}));
}

// Preprocessors are consulted in table order; tests give the walk a table of their own.
int g_calls = 0;
// A result other than 0 means the record is not ready, and the walk passes over it.
int failing_init() { return 1; }
// Result 2 leaves no text and lets the walk go on to the next record; the limit of eight can only
// be counted because of that.
int count_and_pass(const netflow_link_t *, const uint8_t *, size_t, char *, size_t) {
  g_calls++;
  return 2;
}
// Result 0 ends the walk at once and becomes the result of the walk itself.
int ask_to_drop(const netflow_link_t *, const uint8_t *, size_t, char *, size_t) { return 0; }
// Writes no terminator, so the expected text "T" of length 1 depends on the buffer arriving
// zeroed.
int write_text(const netflow_link_t *, const uint8_t *, size_t, char *out, size_t) {
  out[0] = 'T';
  return 1;
}

class PreProcessorWalk : public LinkQueue {
 protected:
  int walk(const netfilter_pre_processor_t *const *table) {
    netflow_link_t link = {};
    uint8_t l4[8] = {0};
    return pre_process_with(table, &link, l4, sizeof(l4));
  }
};

TEST_F(PreProcessorWalk, SkipsRecordsWhoseInitFailsOrThatHaveNoProcess) {
  netfilter_pre_processor_t not_ready = {"NOT_READY", failing_init, count_and_pass, 0};
  netfilter_pre_processor_t no_process = {"NO_PROCESS", nullptr, nullptr, 0};
  netfilter_pre_processor_t counting = {"COUNTING", nullptr, count_and_pass, 0};
  const netfilter_pre_processor_t *table[] = {&not_ready, &no_process, &counting, nullptr};
  g_calls = 0;
  EXPECT_EQ(walk(table), 1);
  EXPECT_EQ(g_calls, 1);
}

TEST_F(PreProcessorWalk, RecordWithoutNameEndsTheWalk) {
  netfilter_pre_processor_t unnamed = {nullptr, nullptr, count_and_pass, 0};
  netfilter_pre_processor_t counting = {"COUNTING", nullptr, count_and_pass, 0};
  const netfilter_pre_processor_t *table[] = {&counting, &unnamed, &counting, nullptr};
  g_calls = 0;
  EXPECT_EQ(walk(table), 1);
  EXPECT_EQ(g_calls, 1);
  EXPECT_TRUE(log_.has("invalid preprocessor 1"));
}

TEST_F(PreProcessorWalk, ResultZeroDropsTheFrame) {
  netfilter_pre_processor_t dropper = {"DROPPER", nullptr, ask_to_drop, 0};
  netfilter_pre_processor_t counting = {"COUNTING", nullptr, count_and_pass, 0};
  const netfilter_pre_processor_t *table[] = {&dropper, &counting, nullptr};
  g_calls = 0;
  EXPECT_EQ(walk(table), 0);
  EXPECT_EQ(g_calls, 0);
  EXPECT_TRUE(log_.has("preprocessor DROPPER return ignored."));
}

TEST_F(PreProcessorWalk, ARecordOfOnePortSeesOnlyFramesOfThatPort) {
  netfilter_pre_processor_t dns_only = {"DNS_ONLY", nullptr, count_and_pass, 53};
  const netfilter_pre_processor_t *table[] = {&dns_only, nullptr};
  uint8_t l4[8] = {0};
  g_calls = 0;
  for (uint16_t sport : {53, 40000}) {
    for (uint16_t dport : {53, 40001}) {
      netflow_link_t link = {};
      link.src_port = htons(sport);
      link.dst_port = htons(dport);
      EXPECT_EQ(pre_process_with(table, &link, l4, sizeof(l4)), 1);
    }
  }
  EXPECT_EQ(g_calls, 3);  // all but the frame with neither port 53
}

TEST_F(PreProcessorWalk, ConsultsAtMostEightRecords) {
  netfilter_pre_processor_t counting = {"COUNTING", nullptr, count_and_pass, 0};
  const netfilter_pre_processor_t *table[10];
  for (auto &slot : table) slot = &counting;
  g_calls = 0;
  walk(table);
  EXPECT_EQ(g_calls, NETFILTER_MAX_PRE_PROCESSORS);
}

TEST_F(PreProcessorWalk, QueuesATextOnceAndFiftyTextsBetweenTurns) {
  netfilter_pre_processor_t writer = {"WRITER", nullptr, write_text, 0};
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
    expected.push_back("dns:a.test|" + addr);
  }
  std::vector<std::string> turn = drain_turn();
  // The omission, the flow, then fifty of the 51 texts in the order they came.
  ASSERT_EQ(turn.size(), static_cast<size_t>(NETFILTER_QUEUE_LIMIT + 2));
  EXPECT_EQ(turn[0], "netflow_dropped:flows=0,dns=1,frames=0,kernel=0");
  EXPECT_EQ(turn[1], "netflow:10.0.0.2|53|10.0.0.1|5000|2|udp");
  std::vector<std::string> texts(turn.begin() + 2, turn.end());
  size_t next = 0;
  for (const std::string &text : texts) {
    while (next < expected.size() && expected[next] != text) next++;
    ASSERT_LT(next, expected.size()) << text << " out of order or unknown";
  }
}

// ---- Limits on the lines that traffic makes the capture write ---------------------------

size_t count_of(const std::vector<std::string> &messages, const std::string &message) {
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

// True when every line of this message is followed by the empty line that its own line
// feed leaves.
bool each_followed_by_empty_line(const std::vector<std::string> &messages, const std::string &message) {
  for (size_t i = 0; i < messages.size(); i++) {
    // A matching message at the very end of the list fails too, since its empty line is missing.
    if (messages[i] == message && (i + 1 == messages.size() || !messages[i + 1].empty())) return false;
  }
  return true;
}

TEST_F(LinkQueue, AFloodOfOneKindOfLineWritesAFewAndOneSummary) {
  const int kFlood = 3 * TAV_LOG_LIMIT_LINES;
  for (int i = 0; i < kFlood; i++) feed(ipv4_frame(IPPROTO_ICMP, kA, kB, icmp_echo()));
  // Another kind has a limit of its own.
  feed(ipv4_frame(IPPROTO_TCP, kA, kB, tcp_header(40000, 80, kTcpSyn)));
  std::vector<std::string> messages = log_.messages();
  EXPECT_EQ(count_of(messages, "not TCP/UDP, protocol: 1"),
            static_cast<size_t>(TAV_LOG_LIMIT_LINES));
  EXPECT_EQ(count_of(messages, "find new link tcp."), 1u);
  EXPECT_TRUE(each_followed_by_empty_line(messages, "not TCP/UDP, protocol: 1")) << log_.text();
  EXPECT_TRUE(each_followed_by_empty_line(messages, "find new link tcp.")) << log_.text();
  // The flood still made its flows: one ICMP flow and the connection attempt.
  EXPECT_EQ(drain_turn(), (std::vector<std::string>{"netflow:10.0.0.1|0|10.0.0.2|0|2|icmp",
                                                    "netflow:10.0.0.1|40000|10.0.0.2|80|2|tcp"}));
  // Once the window has passed, the summary is written without waiting for another line.
  netfilter_flows_lines_flush_due(flows(), tav_monotonic_ms() + TAV_LOG_LIMIT_WINDOW_MS);
  EXPECT_TRUE(
      log_.has("suppressed " + std::to_string(kFlood - TAV_LOG_LIMIT_LINES) +
               " similar lines of \"not TCP/UDP\""))
      << log_.text();
  EXPECT_EQ(netfilter_flows_lines_due_in(flows(), tav_monotonic_ms()), -1);
}

TEST_F(LinkQueue, LimitedSynLinesLoseNoFlow) {
  std::vector<std::string> expected;
  // Twice the line limit has to stay within the 50 entries of the queue; beyond that the queue
  // would refuse flows and the expected list would no longer match.
  for (uint16_t port = 1; port <= 2 * TAV_LOG_LIMIT_LINES; port++) {
    feed(ipv4_frame(IPPROTO_TCP, kA, kB, tcp_header(port, 80, kTcpSyn)));
    expected.push_back("netflow:10.0.0.1|" + std::to_string(port) + "|10.0.0.2|80|2|tcp");
  }
  EXPECT_EQ(count_of(log_.messages(), "find new link tcp."),
            static_cast<size_t>(TAV_LOG_LIMIT_LINES));
  // Every flow is queued and logged as inserted: those lines are bounded by the queue.
  EXPECT_TRUE(log_.has("insert 10.0.0.1|40|10.0.0.2|80|2|tcp"));
  EXPECT_EQ(drain_turn(), expected);
}

}  // namespace
