// The DNS preprocessor: which transport bytes give a "dns:" text, and hostile messages.
#include "dns_preprocessor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "netfilter_fixtures.h"
#include "service_netfilter.h"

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

Outcome run(const netflow_link_t &link, const Bytes &l4) {
  char out[CUSTOM_INFO_TEXT_SIZE] = {0};
  int result = dns_parse_processor(&link, l4.data(), l4.size(), out, sizeof(out));
  return {result, out};
}

// The length is not checked here; a DNS label holds at most 63 bytes, so callers must stay within
// that.
std::string label(size_t n, char c) { return std::string(n, c); }

// A response for name with one A record, the answer's owner pointing at the question.
Bytes simple_response(const std::string &name, const char *addr = "192.0.2.1") {
  return dns_header(kDnsResponse, 1, 1) + dns_question(name) + dns_a(kDnsQuestionOffset, addr);
}

// A record whose owner is written out in labels, without a pointer.
Bytes uncompressed_record(const std::string &owner, uint16_t type, const Bytes &rdata) {
  Bytes pointed = dns_record(0, type, rdata);
  return dns_name(owner) + Bytes(pointed.begin() + 2, pointed.end());
}

Bytes address_bytes(int family, const char *addr) {
  uint8_t bytes[16] = {0};
  inet_pton(family, addr, bytes);
  return Bytes(bytes, bytes + (family == AF_INET ? 4 : 16));
}

Bytes uncompressed_a(const std::string &owner, const char *addr) {
  return uncompressed_record(owner, kTypeA, address_bytes(AF_INET, addr));
}

Bytes dns_aaaa(uint16_t owner, const char *addr) {
  return dns_record(owner, kTypeAaaa, address_bytes(AF_INET6, addr));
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
  Bytes head = dns_header(kDnsResponse, 1, 2) + dns_question("far.example");
  size_t txt_start = head.size() + 16 + 12;  // after the A record and the TXT fixed bytes
  Bytes txt(300, 'x');
  Bytes far = dns_name("far.example");
  txt.insert(txt.end(), far.begin(), far.end());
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
  std::string name127 = label(63, 'a') + "." + label(63, 'b');
  std::string name253 = label(63, 'a') + "." + label(63, 'b') + "." + label(63, 'c') + "." + label(61, 'd');
  std::string name254 = name253 + "d";
  Bytes two_a_and_zero = dns_header(kDnsResponse, 1, 3) + dns_question("z.test") +
                         dns_a(kDnsQuestionOffset, "1.2.3.4") +
                         dns_a(kDnsQuestionOffset, "0.0.0.0") +
                         dns_a(kDnsQuestionOffset, "5.6.7.8");
  Bytes cname_only = dns_header(kDnsResponse, 1, 1) + dns_question("c.test") +
                     dns_record(kDnsQuestionOffset, kTypeCname, dns_name("d.test"));
  Bytes aaaa_only = dns_header(kDnsResponse, 1, 1) + dns_question("c.test") +
                    dns_record(kDnsQuestionOffset, kTypeAaaa, Bytes(16, 0x20));
  Bytes short_a = dns_header(kDnsResponse, 1, 2) + dns_question("s.test") +
                  dns_record(kDnsQuestionOffset, kTypeA, {10, 0}) +
                  dns_a(kDnsQuestionOffset, "10.0.0.9");
  Bytes only_short_a = dns_header(kDnsResponse, 1, 1) + dns_question("s.test") +
                       dns_record(kDnsQuestionOffset, kTypeA, {10, 0});
  Bytes rdlength_beyond = simple_response("r.test");
  rdlength_beyond[rdlength_beyond.size() - 5] = 5;  // RDLENGTH 5 with 4 bytes left
  Bytes owner_outside = dns_header(kDnsResponse, 1, 1) + dns_question("o.test") +
                        dns_a(0x3FF0, "1.1.1.1");
  Bytes owner_zero = dns_header(kDnsResponse, 1, 1) + dns_question("o.test") + dns_a(0, "1.1.1.1");
  Bytes question_past_end = dns_header(kDnsResponse, 1, 1) + Bytes{40, 'a', 'b'};
  // The answer's owner points at a TXT record's data: "www" and a pointer to the
  // question's "example.com".
  Bytes pointer_first = dns_header(kDnsResponse, 1, 2) + dns_question("www.example.com");
  uint16_t rdata_at = static_cast<uint16_t>(pointer_first.size() + 12);
  Bytes www_rdata = Bytes{3, 'w', 'w', 'w', 0xC0, kDnsQuestionOffset + 4};
  pointer_first = pointer_first + dns_record(rdata_at, kTypeTxt, www_rdata) +
                  dns_a(rdata_at, "192.0.2.55");
  Bytes query = dns_header(kDnsQuery, 1, 1) + dns_question("q.test") +
                dns_a(kDnsQuestionOffset, "192.0.2.1");
  Bytes ancount21 = with_counts(dns_cname_response({"1.1.1.1"}), 1, 21, 0, 0);
  // Names are the sender's bytes: what is not printable ASCII, '|' and '\\' are written as
  // \xNN; the separators the text itself puts between name and addresses stay.
  std::string odd = "\xff\xfe\xc3.a|b.c\\d\x01\x7f";
  std::string odd_text = "\\xff\\xfe\\xc3.a\\x7cb.c\\x5cd\\x01\\x7f";
  std::string odd127 = label(63, '\xff') + "." + label(63, '\x80');
  std::string odd127_text;
  for (int i = 0; i < 63; i++) odd127_text += "\\xff";
  odd127_text += ".";
  for (int i = 0; i < 63; i++) odd127_text += "\\x80";

  // The cases the resolver reads and a parser that expected compressed owners, at most
  // 20 answers or 99 other records did not.
  Bytes uncompressed = dns_header(kDnsResponse, 1, 1) + dns_question("u.test") +
                       uncompressed_a("u.test", "192.0.2.8");
  Bytes a21 = dns_header(kDnsResponse, 1, 21) + dns_question("m.test");
  std::string a21_text = "dns:m.test";
  for (int i = 1; i <= 21; i++) {
    std::string addr = "10.0.1." + std::to_string(i);
    a21 = a21 + dns_a(kDnsQuestionOffset, addr.c_str());
    a21_text += "|" + addr;
  }
  Bytes authority100 = with_counts(simple_response("n.test"), 1, 1, 100, 0);
  for (int i = 0; i < 100; i++) {
    authority100 = authority100 + dns_record(kDnsQuestionOffset, 2, dns_name("ns.n.test"));
  }
  // The first record a TXT of another owner, then the question's A record.
  Bytes other_owner_first = dns_header(kDnsResponse, 1, 2) + dns_question("evil.test") +
                            uncompressed_record("www.example.org", kTypeTxt, Bytes{3, 'a', 'b', 'c'}) +
                            dns_a(kDnsQuestionOffset, "10.66.6.6");
  Bytes other_owner_a = dns_header(kDnsResponse, 1, 2) + dns_question("q.test") +
                        uncompressed_a("other.test", "10.66.6.7") +
                        dns_a(kDnsQuestionOffset, "10.1.1.1");
  Bytes mixed = dns_header(kDnsResponse, 1, 3) + dns_question("v6.test") +
                dns_aaaa(kDnsQuestionOffset, "2001:db8::1") + dns_a(kDnsQuestionOffset, "192.0.2.3") +
                dns_aaaa(kDnsQuestionOffset, "::ffff:192.0.2.4");
  // A chain of two CNAMEs, the records in reverse order, the names in another case.
  Bytes chain = dns_header(kDnsResponse, 1, 3) + dns_question("a.chain.test") +
                uncompressed_a("C.Chain.Test", "198.51.100.1") +
                uncompressed_record("b.chain.test", kTypeCname, dns_name("c.chain.test")) +
                uncompressed_record("A.CHAIN.TEST", kTypeCname, dns_name("b.chain.test"));
  // An owner that points forward, to a name in the last record's data.
  Bytes forward = dns_header(kDnsResponse, 1, 2) + dns_question("f.test");
  // After the A record, the TXT record's owner and its fixed bytes.
  const uint16_t forward_name =
      static_cast<uint16_t>(forward.size() + 16 + dns_name("x.test").size() + 10);
  forward = forward + dns_a(forward_name, "192.0.2.77") +
            uncompressed_record("x.test", kTypeTxt, dns_name("f.test"));
  // Owners that point at themselves, or into the header.
  Bytes loop = dns_header(kDnsResponse, 1, 1) + dns_question("l.test");
  loop = loop + dns_a(static_cast<uint16_t>(loop.size()), "192.0.2.1");
  Bytes into_header = dns_header(kDnsResponse, 1, 1) + dns_question("o.test") + dns_a(4, "1.1.1.1");
  // More AAAA addresses than a report text holds: the text takes what fits.
  Bytes many6 = dns_header(kDnsResponse, 1, 40) + dns_question("many.test");
  std::string many6_text = "dns:many.test";
  for (int i = 0; i < 40; i++) {
    std::string addr = "2001:db8:ffff:ffff:ffff:ffff:ffff:" + std::to_string(1000 + i);
    many6 = many6 + dns_aaaa(kDnsQuestionOffset, addr.c_str());
    if (many6_text.size() + 1 + addr.size() < CUSTOM_INFO_TEXT_SIZE) many6_text += "|" + addr;
  }

  return {
      {"query_is_not_parsed", over_udp(query), false, 2, ""},
      {"cname_then_two_a",
       over_udp(dns_cname_response({"93.184.216.34", "93.184.216.35"})), false, 1,
       "dns:www.example.com|93.184.216.34|93.184.216.35"},
      {"cname_only", over_udp(cname_only), false, 2, ""},
      {"aaaa_only", over_udp(aaaa_only), false, 1, "dns:c.test|2020:2020:2020:2020:2020:2020:2020:2020"},
      {"ancount_21_with_two_records", over_udp(ancount21), false, 3, ""},
      {"zero_address_is_an_address", over_udp(two_a_and_zero), false, 1,
       "dns:z.test|1.2.3.4|0.0.0.0|5.6.7.8"},
      {"only_zero_address", over_udp(simple_response("z.test", "0.0.0.0")), false, 1,
       "dns:z.test|0.0.0.0"},
      {"label_then_pointer", over_udp(pointer_first), false, 1, "dns:www.example.com|192.0.2.55"},
      {"pointer_above_255", over_udp(far_owner_response()), false, 1,
       "dns:far.example|198.51.100.7"},
      {"name_of_253", over_udp(simple_response(name253)), false, 1,
       "dns:" + name253 + "|192.0.2.1"},
      {"odd_bytes_escaped", over_udp(simple_response(odd, "192.0.2.9")), false, 1,
       "dns:" + odd_text + "|192.0.2.9"},
      {"name_of_127_all_escaped", over_udp(dns_header(kDnsResponse, 1, 2) + dns_question(odd127) +
                                           dns_a(kDnsQuestionOffset, "192.0.2.1") +
                                           dns_a(kDnsQuestionOffset, "192.0.2.2")),
       false, 1, "dns:" + odd127_text + "|192.0.2.1|192.0.2.2"},
      {"name_of_254_unread", over_udp(simple_response(name254)), false, 3, ""},
      {"over_tcp", over_tcp(simple_response("t.test")), true, 1, "dns:t.test|192.0.2.1"},
      {"short_a_stepped_over", over_udp(short_a), false, 1, "dns:s.test|10.0.0.9"},
      {"only_short_a", over_udp(only_short_a), false, 2, ""},
      {"rdlength_beyond_message", over_udp(rdlength_beyond), false, 3, ""},
      {"owner_outside_message", over_udp(owner_outside), false, 3, ""},
      {"owner_offset_zero", over_udp(owner_zero), false, 3, ""},
      {"owner_into_header", over_udp(into_header), false, 3, ""},
      {"owner_pointer_loop", over_udp(loop), false, 3, ""},
      {"question_past_end", over_udp(question_past_end), false, 3, ""},
      {"ancount_above_records", over_udp(with_counts(simple_response("x.test"), 1, 2, 0, 0)),
       false, 3, ""},
      {"qdcount_above_questions", over_udp(with_counts(simple_response("x.test"), 5, 1, 0, 0)),
       false, 3, ""},
      {"answers_without_question", over_udp(with_counts(simple_response("x.test"), 0, 1, 0, 0)),
       false, 3, ""},
      {"authority_and_additional_counts_not_read",
       over_udp(with_counts(simple_response("x.test"), 1, 1, 100, 100)), false, 1,
       "dns:x.test|192.0.2.1"},
      {"message_of_12_bytes", over_udp(dns_header(kDnsResponse, 0, 1)), false, 3, ""},
      {"message_of_2_bytes", over_udp(Bytes{0x12, 0x34}), false, 3, ""},
      {"udp_without_payload", udp_header(53, 40000, 0), false, 2, ""},
      {"tcp_without_payload", tcp_header(53, 40000, kTcpAck), true, 2, ""},
      {"tcp_without_dns_length", tcp_header(53, 40000, kTcpAck) + Bytes{0, 20}, true, 3, ""},
      {"owner_not_compressed", over_udp(uncompressed), false, 1, "dns:u.test|192.0.2.8"},
      {"twenty_one_a", over_udp(a21), false, 1, a21_text},
      {"hundred_authority_records", over_udp(authority100), false, 1, "dns:n.test|192.0.2.1"},
      {"other_owner_first_is_not_the_name", over_udp(other_owner_first), false, 1,
       "dns:evil.test|10.66.6.6"},
      {"other_owners_address_not_attributed", over_udp(other_owner_a), false, 1,
       "dns:q.test|10.1.1.1"},
      {"aaaa_and_a_in_answer_order", over_udp(mixed), false, 1,
       "dns:v6.test|2001:db8::1|192.0.2.3|::ffff:192.0.2.4"},
      {"cname_chain_in_any_order_and_case", over_udp(chain), false, 1,
       "dns:a.chain.test|198.51.100.1"},
      {"pointer_forward", over_udp(forward), false, 1, "dns:f.test|192.0.2.77"},
      {"more_addresses_than_the_text_holds", over_udp(many6), false, 4, many6_text},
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
  EXPECT_EQ(dns_parse_processor(nullptr, l4.data(), l4.size(), out, sizeof(out)), -1);
  EXPECT_EQ(dns_parse_processor(&link, nullptr, l4.size(), out, sizeof(out)), -1);
  EXPECT_EQ(dns_parse_processor(&link, l4.data(), 0, out, sizeof(out)), -1);
  EXPECT_EQ(dns_parse_processor(&link, l4.data(), 4, out, sizeof(out)), 2);
  EXPECT_EQ(run(udp_link(5353, 40000), l4).result, 2);
  EXPECT_EQ(run(udp_link(40000, 53), l4).result, 1);  // either port may be 53
  netflow_link_t icmp = udp_link();
  icmp.protocol = IPPROTO_ICMP;
  EXPECT_EQ(run(icmp, l4).result, 2);
  netflow_link_t proto0 = udp_link();
  proto0.protocol = 0;
  EXPECT_EQ(run(proto0, over_tcp(simple_response("x.test"))).result, 2);

  EXPECT_EQ(run(udp_link(), Bytes(7, 0)).result, 2);
  EXPECT_TRUE(log.has("no room for IPv4 + UDP header, skip"));
  log.clear();
  EXPECT_EQ(run(tcp_link(), Bytes(19, 0)).result, 2);
  EXPECT_TRUE(log.has("no room for IPv4 + TCP header, skip."));
  log.clear();
  Bytes deep = tcp_header(53, 40000, kTcpAck, 15) + Bytes(10, 0);  // data offset 60 of 30
  EXPECT_EQ(run(tcp_link(), deep).result, 2);
  EXPECT_TRUE(log.has("no room for IPv4 + TCP header, skip."));
}

TEST(DnsReadName, FollowsPointersAndStaysInsideTheMessage) {
  // 0-11: a header's room; 12: "example.com"; 25: "www" + pointer to 12; 31: pointer to
  // itself; 33: pointer forward to 35; 35: "a" + pointer to 25.
  Bytes msg = Bytes(12, 0) + dns_name("example.com") + Bytes{3, 'w', 'w', 'w', 0xC0, 12} +
              Bytes{0xC0, 31} + Bytes{0xC0, 35} + Bytes{1, 'a', 0xC0, 25};
  char out[DNS_NAME_SIZE];
  ASSERT_EQ(dnsReadName(out, sizeof(out), 25, msg.data(), msg.size()), 0);
  EXPECT_STREQ(out, "www.example.com");
  ASSERT_EQ(dnsReadName(out, sizeof(out), 33, msg.data(), msg.size()), 0);
  EXPECT_STREQ(out, "a.www.example.com");

  // A pointer loop ends after the pointers allowed: the name cannot be read.
  EXPECT_EQ(dnsReadName(out, sizeof(out), 31, msg.data(), msg.size()), -1);
  // A name that does not fit the output is not cut.
  char small[8];
  EXPECT_EQ(dnsReadName(small, sizeof(small), 25, msg.data(), msg.size()), -1);

  EXPECT_EQ(dnsReadName(out, sizeof(out), 0, msg.data(), msg.size()), -1);  // the header
  EXPECT_EQ(dnsReadName(out, sizeof(out), static_cast<uint16_t>(msg.size()), msg.data(), msg.size()), -1);
  EXPECT_EQ(dnsReadName(out, 0, 12, msg.data(), msg.size()), -1);
  EXPECT_EQ(dnsReadName(nullptr, sizeof(out), 12, msg.data(), msg.size()), -1);
  // Cut inside a label, and cut after a label with no terminating zero.
  EXPECT_EQ(dnsReadName(out, sizeof(out), 12, msg.data(), 16), -1);
  EXPECT_EQ(dnsReadName(out, sizeof(out), 12, msg.data(), 20), -1);
  // A pointer whose second byte is missing; a label type no resolver reads.
  Bytes cut = Bytes(12, 0) + Bytes{1, 'a', 0xC0};
  EXPECT_EQ(dnsReadName(out, sizeof(out), 12, cut.data(), cut.size()), -1);
  Bytes extended = Bytes(12, 0) + Bytes{0x41, 'a', 0};
  EXPECT_EQ(dnsReadName(out, sizeof(out), 12, extended.data(), extended.size()), -1);
}

TEST(FormatDnsInfo, StopsWhereTheBufferEnds) {
  dns_answer_t answer = {};
  strcpy(answer.qname, "n.test");
  for (uint32_t i = 0; i < 20; i++) {
    answer.address[i].family = AF_INET;
    uint32_t addr = htonl(0xC0000200u + i + 1);
    memcpy(answer.address[i].addr, &addr, 4);
  }
  answer.count = 20;
  char out[CUSTOM_INFO_TEXT_SIZE] = {0};
  EXPECT_EQ(format_dns_info(&answer, out, sizeof(out)), 0);
  std::string text = out;
  EXPECT_EQ(text.rfind("dns:n.test|192.0.2.1|192.0.2.2|", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 11), "|192.0.2.20");

  // 31 bytes take the name and two addresses; 18 are left out.
  char small[31] = {0};
  EXPECT_EQ(format_dns_info(&answer, small, sizeof(small)), 18);
  EXPECT_STREQ(small, "dns:n.test|192.0.2.1|192.0.2.2");
  char tiny[10] = {0};  // the name does not fit
  EXPECT_EQ(format_dns_info(&answer, tiny, sizeof(tiny)), -1);
  EXPECT_STREQ(tiny, "");
}

// Responses the preprocessor cannot read, or whose addresses its text cannot hold, are
// counted in the next report with the texts left out, each once.
using DnsCount = NetfilterTest;

TEST_F(DnsCount, UnreadResponsesAreCounted) {
  LogCapture log;
  Bytes bad = dns_header(kDnsResponse, 1, 2) + dns_question("x.test");  // no answers in it
  Bytes bad_frame =
      ipv4_frame(IPPROTO_UDP, "192.0.2.53", "10.0.0.1", udp_header(53, 40000, bad.size()) + bad);
  // Seen twice, as loopback shows each frame: one message, counted once.
  feed(bad_frame);
  feed(bad_frame);
  Bytes query = dns_header(kDnsQuery, 1, 0) + dns_question("x.test");
  feed(ipv4_frame(IPPROTO_UDP, "10.0.0.1", "192.0.2.53", udp_header(40001, 53, query.size()) + query));
  std::vector<std::string> turn = drain_turn();
  ASSERT_FALSE(turn.empty());
  EXPECT_EQ(turn[0], "netflow_dropped:flows=0,dns=1,frames=0,kernel=0");
  EXPECT_TRUE(log.has("preprocessor DNS_PARSE_PROCESSOR could not read a message whole, counted"));
}

}  // namespace
