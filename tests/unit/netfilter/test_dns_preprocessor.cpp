// The DNS preprocessor: which transport bytes give a "dns:" text, and hostile messages.
#include "dns_preprocessor.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "netfilter_fixtures.h"

namespace {

// Checks the DNS preprocessor at three levels: whole transport payloads through
// _dns_parse_processor, then the name reader, the formatter and the message parser called
// directly. Small builders put a DNS message behind a UDP or TCP header, and dns_cases pairs such
// bytes with the result and text they must give. run hands them over with a flow link whose ports
// and protocol are set apart from the header bytes, so a test can make the two disagree. In these
// tests 1 means handled, 2 means not parsed and -1 means unusable arguments.
netflow_link_t udp_link(uint16_t sport = 53, uint16_t dport = 40000) {
  netflow_link_t link = {};
  link.family = AF_INET;
  link.protocol = IPPROTO_UDP;
  link.src_port = htons(sport);
  link.dst_port = htons(dport);
  return link;
}

// Keeps the default ports 53 and 40000 of udp_link, so the two links differ in protocol alone.
netflow_link_t tcp_link() {
  netflow_link_t link = udp_link();
  link.protocol = IPPROTO_TCP;
  return link;
}

Bytes over_udp(const Bytes &msg) { return udp_header(53, 40000, msg.size()) + msg; }

Bytes over_tcp(const Bytes &msg) {
  // DNS over TCP puts a two-byte big-endian length before the message: the 40-byte response for
  // "t.test" gets {0, 40}.
  Bytes length = {static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
  return tcp_header(53, 40000, kTcpAck) + length + msg;
}

struct Outcome {
  int result;
  std::string text;
};

// The buffer starts zeroed, so a call that writes nothing gives an empty text rather than stray
// bytes.
Outcome run(const netflow_link_t &link, const Bytes &l4) {
  char out[CUSTOM_INFO_TEXT_SIZE] = {0};
  int result = _dns_parse_processor(&link, l4.data(), l4.size(), out, sizeof(out));
  return {result, out};
}

// The length is not checked here; a DNS label holds at most 63 bytes, so callers must stay within
// that.
std::string label(size_t n, char c) { return std::string(n, c); }

// A response for name with one A record, the answer's owner pointing at the question.
Bytes simple_response(const std::string &name, const char *addr = "192.0.2.1") {
  return dns_header(kDnsResponse, 1, 1) + dns_question(name) + dns_a(kDnsQuestionOffset, addr);
}

// Replaces the 12 header bytes and leaves the records alone, so the counts can claim more or less
// than the message holds. msg must already start with a header, and its flags become those of a
// response.
Bytes with_counts(Bytes msg, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  Bytes header = dns_header(kDnsResponse, qd, an, ns, ar);
  std::copy(header.begin(), header.end(), msg.begin());
  return msg;
}

// The first answer's owner points at a name placed after 300 bytes of TXT data.
Bytes far_owner_response() {
  Bytes head = dns_header(kDnsResponse, 1, 2) + dns_question("a.b");
  // The head is 12 + 9 = 21 bytes, the A record takes 16 and the TXT record 12 before its data, so
  // the data starts at 49.
  size_t txt_start = head.size() + 16 + 12;  // after the A record and the TXT fixed bytes
  Bytes txt(300, 'x');
  Bytes far = dns_name("far.example");
  txt.insert(txt.end(), far.begin(), far.end());
  // This gives 349, or 0x15D, which needs the upper bits of the pointer. A reader that kept just
  // the low byte would land at 93, among the 'x' bytes.
  uint16_t far_offset = static_cast<uint16_t>(txt_start + 300);
  return head + dns_a(far_offset, "198.51.100.7") + dns_record(kDnsQuestionOffset, kTypeTxt, txt);
}

// l4 starts at the transport header, and tcp must agree with the kind of header it holds, because
// it picks the link given to run.
struct DnsCase {
  const char *name;
  Bytes l4;
  bool tcp;
  int result;
  std::string text;
};

std::vector<DnsCase> dns_cases() {
  // Two names either side of the length limit: 63 + 1 + 63 = 127 characters are accepted, 63 + 1 +
  // 62 + 2 = 128 are refused.
  std::string name127 = label(63, 'a') + "." + label(63, 'b');
  std::string name128 = label(63, 'a') + "." + label(62, 'b') + ".c";
  Bytes two_a_and_zero = dns_header(kDnsResponse, 1, 3) + dns_question("z.test") +
                         dns_a(kDnsQuestionOffset, "1.2.3.4") +
                         dns_a(kDnsQuestionOffset, "0.0.0.0") +
                         dns_a(kDnsQuestionOffset, "5.6.7.8");
  Bytes cname_only = dns_header(kDnsResponse, 1, 1) + dns_question("c.test") +
                     dns_record(kDnsQuestionOffset, kTypeCname, dns_name("d.test"));
  Bytes aaaa_only = dns_header(kDnsResponse, 1, 1) + dns_question("c.test") +
                    dns_record(kDnsQuestionOffset, kTypeAaaa, Bytes(16, 0x20));
  // The first A record carries two data bytes instead of four. It must be stepped over by its own
  // length, or the valid record behind it would be missed.
  Bytes short_a = dns_header(kDnsResponse, 1, 2) + dns_question("s.test") +
                  dns_record(kDnsQuestionOffset, kTypeA, {10, 0}) +
                  dns_a(kDnsQuestionOffset, "10.0.0.9");
  Bytes only_short_a = dns_header(kDnsResponse, 1, 1) + dns_question("s.test") +
                       dns_record(kDnsQuestionOffset, kTypeA, {10, 0});
  Bytes rdlength_beyond = simple_response("r.test");
  // The message ends with a two-byte RDLENGTH and four address bytes, so size - 5 is the low byte
  // of that length.
  rdlength_beyond[rdlength_beyond.size() - 5] = 5;  // RDLENGTH 5 with 4 bytes left
  // 0x3FF0 still fits the 14 bits of a compression pointer but lies far past the end of this
  // message.
  Bytes owner_outside = dns_header(kDnsResponse, 1, 1) + dns_question("o.test") +
                        dns_a(0x3FF0, "1.1.1.1");
  Bytes owner_zero = dns_header(kDnsResponse, 1, 1) + dns_question("o.test") + dns_a(0, "1.1.1.1");
  // The label announces 40 bytes and two follow.
  Bytes question_past_end = dns_header(kDnsResponse, 1, 1) + Bytes{40, 'a', 'b'};
  // The first answer's owner points at its own data: "www" and a pointer to the question.
  Bytes pointer_first = dns_header(kDnsResponse, 1, 2) + dns_question("example.com");
  // The question ends at 12 + 17 = 29 and the record's fixed part takes 12 more, so the data lies
  // at 41. Both answers name 41 as owner, which reads "www" and then jumps to "example.com" at 12.
  uint16_t rdata_at = static_cast<uint16_t>(pointer_first.size() + 12);
  Bytes www_rdata = Bytes{3, 'w', 'w', 'w', 0xC0, kDnsQuestionOffset};
  pointer_first = pointer_first + dns_record(rdata_at, kTypeCname, www_rdata) +
                  dns_a(rdata_at, "192.0.2.55");
  // Carries a well-formed answer, so the missing response flag is what sets it apart from a
  // message that would be parsed.
  Bytes query = dns_header(kDnsQuery, 1, 1) + dns_question("q.test") +
                dns_a(kDnsQuestionOffset, "192.0.2.1");
  Bytes ancount21 = with_counts(dns_cname_response({"1.1.1.1"}), 1, 21, 0, 0);
  // Names are the sender's bytes: what is not printable ASCII, '|' and '\\' are written as
  // \xNN; the separators the text itself puts between name and addresses stay.
  std::string odd = "\xff\xfe\xc3.a|b.c\\d\x01\x7f";
  // A raw '|' in the name would read as the separator before an address, and a raw backslash as
  // the start of an escape.
  std::string odd_text = "\\xff\\xfe\\xc3.a\\x7cb.c\\x5cd\\x01\\x7f";
  // Worst case for the text's length: 126 escaped bytes and a dot make 505 characters, and with
  // "dns:" and two addresses 529, which must fit CUSTOM_INFO_TEXT_SIZE with the terminator.
  std::string odd127 = label(63, '\xff') + "." + label(63, '\x80');
  std::string odd127_text;
  for (int i = 0; i < 63; i++) odd127_text += "\\xff";
  odd127_text += ".";
  for (int i = 0; i < 63; i++) odd127_text += "\\x80";

  // Result 1 does not promise a text: only_zero_address_gives_empty_text expects 1 with nothing
  // written.
  return {
      {"query_is_not_parsed", over_udp(query), false, 2, ""},
      {"cname_then_two_a",
       over_udp(dns_cname_response({"93.184.216.34", "93.184.216.35"})), false, 1,
       "dns:www.example.com|93.184.216.34|93.184.216.35"},
      {"cname_only", over_udp(cname_only), false, 2, ""},
      {"aaaa_only", over_udp(aaaa_only), false, 2, ""},
      {"ancount_21", over_udp(ancount21), false, 2, ""},
      {"zero_address_ends_list", over_udp(two_a_and_zero), false, 1, "dns:z.test|1.2.3.4"},
      {"only_zero_address_gives_empty_text",
       over_udp(simple_response("z.test", "0.0.0.0")), false, 1, ""},
      {"label_then_pointer", over_udp(pointer_first), false, 1, "dns:www.example.com|192.0.2.55"},
      {"pointer_above_255", over_udp(far_owner_response()), false, 1,
       "dns:far.example|198.51.100.7"},
      {"name_of_127", over_udp(simple_response(name127)), false, 1,
       "dns:" + name127 + "|192.0.2.1"},
      {"odd_bytes_escaped", over_udp(simple_response(odd, "192.0.2.9")), false, 1,
       "dns:" + odd_text + "|192.0.2.9"},
      {"name_of_127_all_escaped", over_udp(dns_header(kDnsResponse, 1, 2) + dns_question(odd127) +
                                           dns_a(kDnsQuestionOffset, "192.0.2.1") +
                                           dns_a(kDnsQuestionOffset, "192.0.2.2")),
       false, 1, "dns:" + odd127_text + "|192.0.2.1|192.0.2.2"},
      {"name_of_128_refused", over_udp(simple_response(name128)), false, 2, ""},
      {"over_tcp", over_tcp(simple_response("t.test")), true, 1, "dns:t.test|192.0.2.1"},
      {"short_a_stepped_over", over_udp(short_a), false, 1, "dns:s.test|10.0.0.9"},
      {"only_short_a", over_udp(only_short_a), false, 2, ""},
      {"rdlength_beyond_message", over_udp(rdlength_beyond), false, 2, ""},
      {"owner_outside_message", over_udp(owner_outside), false, 2, ""},
      {"owner_offset_zero", over_udp(owner_zero), false, 2, ""},
      {"question_past_end", over_udp(question_past_end), false, 2, ""},
      {"ancount_above_records", over_udp(with_counts(simple_response("x.test"), 1, 2, 0, 0)),
       false, 2, ""},
      {"qdcount_5", over_udp(with_counts(simple_response("x.test"), 5, 1, 0, 0)), false, 2, ""},
      {"nscount_100", over_udp(with_counts(simple_response("x.test"), 1, 1, 100, 0)), false, 2,
       ""},
      {"arcount_100", over_udp(with_counts(simple_response("x.test"), 1, 1, 0, 100)), false, 2,
       ""},
      {"message_of_12_bytes", over_udp(dns_header(kDnsResponse, 0, 1)), false, 2, ""},
      {"udp_without_payload", udp_header(53, 40000, 0), false, 2, ""},
      {"tcp_without_dns_length", tcp_header(53, 40000, kTcpAck) + Bytes{0, 20}, true, 2, ""},
  };
}

class DnsTable : public ::testing::TestWithParam<DnsCase> {};

// The text is compared for refused messages too, so a refusal must leave the output empty.
TEST_P(DnsTable, ParsesOrRefuses) {
  const DnsCase &c = GetParam();
  Outcome got = run(c.tcp ? tcp_link() : udp_link(), c.l4);
  EXPECT_EQ(got.result, c.result);
  EXPECT_EQ(got.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Messages, DnsTable, ::testing::ValuesIn(dns_cases()),
                         [](const ::testing::TestParamInfo<DnsCase> &p) {
                           // GoogleTest needs these names to be unique and made of letters, digits
                           // and underscores, so a new case's name must be too.
                           return std::string(p.param.name);
                         });

TEST(DnsSelection, RefusesWhatIsNotForIt) {
  LogCapture log;
  Bytes l4 = over_udp(simple_response("x.test"));
  netflow_link_t link = udp_link();
  char out[64];
  EXPECT_EQ(_dns_parse_processor(nullptr, l4.data(), l4.size(), out, sizeof(out)), -1);
  EXPECT_EQ(_dns_parse_processor(&link, nullptr, l4.size(), out, sizeof(out)), -1);
  EXPECT_EQ(_dns_parse_processor(&link, l4.data(), 0, out, sizeof(out)), -1);
  // Four bytes cannot hold the 8-byte UDP header; unlike an empty payload, this counts as not
  // parsed, not as a bad argument.
  EXPECT_EQ(_dns_parse_processor(&link, l4.data(), 4, out, sizeof(out)), 2);
  // The header bytes still say port 53, so the refusal shows that the link's ports decide.
  EXPECT_EQ(run(udp_link(5353, 40000), l4).result, 2);
  EXPECT_EQ(run(udp_link(40000, 53), l4).result, 1);  // either port may be 53
  netflow_link_t icmp = udp_link();
  icmp.protocol = IPPROTO_ICMP;
  EXPECT_EQ(run(icmp, l4).result, 2);
  netflow_link_t proto0 = udp_link();
  proto0.protocol = 0;
  EXPECT_EQ(run(proto0, over_tcp(simple_response("x.test"))).result, 2);

  // One byte short of a UDP header; the TCP check below does the same with 19 of 20 bytes.
  EXPECT_EQ(run(udp_link(), Bytes(7, 0)).result, 2);
  EXPECT_TRUE(log.has("no room for IPv4 + UDP header, skip"));
  log.clear();
  EXPECT_EQ(run(tcp_link(), Bytes(19, 0)).result, 2);
  EXPECT_TRUE(log.has("no room for IPv4 + TCP header, skip."));
  // The next check expects the same log line, which the one already logged would otherwise
  // satisfy.
  log.clear();
  Bytes deep = tcp_header(53, 40000, kTcpAck, 15) + Bytes(10, 0);  // data offset 60 of 30
  EXPECT_EQ(run(tcp_link(), deep).result, 2);
  EXPECT_TRUE(log.has("no room for IPv4 + TCP header, skip."));
}

// Calls the name reader directly with hand-laid offsets; changing any piece of msg shifts the
// numbers used below.
TEST(DnsReadName, FollowsPointersAndStaysInsideTheMessage) {
  // offset 0: padding; 2: "example.com"; 15: "www" + pointer to 2; 21: pointer to itself.
  Bytes msg = Bytes{0, 0} + dns_name("example.com") + Bytes{3, 'w', 'w', 'w', 0xC0, 2} +
              Bytes{0xC0, 21};
  char out[DNS_NAME_SIZE];
  memset(out, 0, sizeof(out));
  ASSERT_EQ(dnsReadName(out, sizeof(out), 15, msg.data(), static_cast<int32_t>(msg.size())), 0);
  EXPECT_STREQ(out, "www.example.com");

  // A pointer loop ends when the room runs out; the name is then empty.
  memset(out, 0, sizeof(out));
  // Returning 0 therefore does not mean that a name was found; callers must also expect an empty
  // one.
  EXPECT_EQ(dnsReadName(out, sizeof(out), 21, msg.data(), static_cast<int32_t>(msg.size())), 0);
  EXPECT_STREQ(out, "");

  // Small output: the pointed-to part that does not fit is left off.
  char small[8];
  memset(small, 0, sizeof(small));
  EXPECT_EQ(dnsReadName(small, sizeof(small), 15, msg.data(), static_cast<int32_t>(msg.size())), 0);
  EXPECT_STREQ(small, "www");

  // Offset 0 is refused although it lies inside the message, and len is the first offset outside
  // it.
  int32_t len = static_cast<int32_t>(msg.size());
  EXPECT_EQ(dnsReadName(out, sizeof(out), 0, msg.data(), len), -1);
  EXPECT_EQ(dnsReadName(out, sizeof(out), static_cast<uint16_t>(len), msg.data(), len), -1);
  EXPECT_EQ(dnsReadName(out, 0, 2, msg.data(), len), -1);
  EXPECT_EQ(dnsReadName(nullptr, sizeof(out), 2, msg.data(), len), -1);
  // Cut inside a label, and cut after a label with no terminating zero.
  EXPECT_EQ(dnsReadName(out, sizeof(out), 2, msg.data(), 6), -1);
  // With 10 bytes the message ends right after "example", whose letters fill offsets 3 to 9.
  EXPECT_EQ(dnsReadName(out, sizeof(out), 2, msg.data(), 10), -1);
  // A pointer whose second byte is missing.
  Bytes cut = Bytes{0, 1, 'a', 0xC0};
  EXPECT_EQ(dnsReadName(out, sizeof(out), 1, cut.data(), static_cast<int32_t>(cut.size())), -1);
}

TEST(FormatDnsInfo, StopsWhereTheBufferEnds) {
  dns_answer_t answer = {};
  strcpy(answer.qname, "n.test");
  for (int i = 0; i < DNS_MAX_ADDRESSES; i++) answer.ipv4[i] = htonl(0xC0000200u + i + 1);
  char out[CUSTOM_INFO_TEXT_SIZE] = {0};
  format_dns_info(&answer, out, sizeof(out));
  std::string text = out;
  EXPECT_EQ(text.rfind("dns:n.test|192.0.2.1|192.0.2.2|", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 11), "|192.0.2.20");

  // Each address needs 18 bytes of room: 40 bytes take the name and two of them.
  char small[40] = {0};
  // After "dns:n.test" 30 bytes remain, after one address 20 and after two 10, which is below 18.
  format_dns_info(&answer, small, sizeof(small));
  EXPECT_STREQ(small, "dns:n.test|192.0.2.1|192.0.2.2");
  // "dns:n.test" takes 10 characters plus the terminator, one byte too many; the result is empty,
  // not a cut name.
  char tiny[10] = {0};  // the name does not fit
  format_dns_info(&answer, tiny, sizeof(tiny));
  EXPECT_STREQ(tiny, "");
}

TEST(DnsAnswers, TwentyAddressesAtMost) {
  Bytes msg = dns_header(kDnsResponse, 1, 20) + dns_question("m.test");
  for (int i = 0; i < 20; i++) {
    std::string addr = "10.0.1." + std::to_string(i + 1);
    msg = msg + dns_a(kDnsQuestionOffset, addr.c_str());
  }
  dns_answer_t *answer = parse_dns_package(msg.data(), static_cast<int32_t>(msg.size()));
  ASSERT_NE(answer, nullptr);
  EXPECT_STREQ(answer->qname, "m.test");
  EXPECT_EQ(answer->ipv4[19], htonl(0x0A000114u));
  // The parsed answer belongs to the caller, who releases it with free.
  free(answer);
  EXPECT_EQ(parse_dns_package(nullptr, 100), nullptr);
  // Twelve bytes are the header alone, with no room for a question or an answer.
  EXPECT_EQ(parse_dns_package(msg.data(), 12), nullptr);
}

}  // namespace
