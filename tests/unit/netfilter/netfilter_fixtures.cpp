// Builders of test frames and DNS messages, byte by byte in network order.
#include "netfilter_fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include "service_netfilter.h"
#include "tav_limits.h"

namespace {

// The shift picks the high byte and the cast drops everything above the low one, so 0x86DD becomes
// 0x86, 0xDD on a host of either byte order.
void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void put_addr(Bytes &b, int family, const char *text) {
  // Sized for IPv6; an IPv4 address fills the first 4 bytes and only those are appended.
  uint8_t addr[16] = {0};
  inet_pton(family, text, addr);
  b.insert(b.end(), addr, addr + (family == AF_INET ? 4 : 16));
}

// The header is 14 bytes long, which fixes the offsets used further down: IP starts at 14, the
// transport header at 34 after a plain IPv4 header and at 54 after an IPv6 one.
Bytes ethernet(uint16_t ether_type) {
  Bytes b = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // destination and source MAC
  put16(b, ether_type);
  return b;
}

}  // namespace

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The result is 20 bytes whatever data_offset_words says, because the value is only written into
// the header. Passing 15 therefore claims a 60-byte header that the frame does not hold.
Bytes tcp_header(uint16_t sport, uint16_t dport, uint8_t flags, uint8_t data_offset_words) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  b.insert(b.end(), 8, 0);  // sequence and acknowledgement numbers
  b.push_back(static_cast<uint8_t>(data_offset_words << 4));
  b.push_back(flags);
  put16(b, 65535);  // window
  b.insert(b.end(), 4, 0);  // checksum, urgent pointer
  return b;
}

Bytes udp_header(uint16_t sport, uint16_t dport, size_t payload_len) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  // The UDP length counts its own 8 bytes as well. The payload is only announced here, and the
  // caller has to append it.
  put16(b, static_cast<uint16_t>(8 + payload_len));
  put16(b, 0);
  return b;
}

// Eight bytes: type, code 0, an unset checksum, identifier 0x1234 and sequence number 1.
Bytes icmp_echo(uint8_t type) { return {type, 0, 0, 0, 0x12, 0x34, 0, 1}; }

Bytes ipv4_frame(uint8_t protocol, const char *src, const char *dst, const Bytes &l4, uint8_t ihl,
                 uint8_t version) {
  // Version and header length share a byte: 4 and 5 give 0x45. Both can be set to wrong values to
  // build frames that the capture must refuse.
  Bytes ip = {static_cast<uint8_t>((version << 4) | (ihl & 0x0F)), 0};
  put16(ip, static_cast<uint16_t>(20 + l4.size()));
  // Identification 0, the don't-fragment flag, a time to live of 64, the protocol, and a checksum
  // left at zero.
  ip.insert(ip.end(), {0, 0, 0x40, 0, 64, protocol, 0, 0});
  put_addr(ip, AF_INET, src);
  put_addr(ip, AF_INET, dst);
  // Options up to the header length; a length below 5 words keeps the 20 fixed bytes.
  if (ihl > 5) ip.insert(ip.end(), (ihl - 5) * 4u, 1);
  return ethernet(0x0800) + ip + l4;
}

Bytes ipv6_frame(uint8_t next_header, const char *src, const char *dst, const Bytes &l4,
                 uint8_t version) {
  Bytes ip = {static_cast<uint8_t>(version << 4), 0, 0, 0};
  // Unlike the IPv4 total length, this field leaves out the 40-byte IP header.
  put16(ip, static_cast<uint16_t>(l4.size()));
  ip.push_back(next_header);
  ip.push_back(64);
  put_addr(ip, AF_INET6, src);
  put_addr(ip, AF_INET6, dst);
  return ethernet(0x86DD) + ip + l4;
}

Bytes with_ether_type(Bytes frame, uint16_t ether_type) {
  // Overwrites the type in place, so the frame must have at least 14 bytes. Nothing is inserted: a
  // frame changed to 0x8100 has no VLAN tag bytes, and its IP header still starts at 14.
  frame[12] = static_cast<uint8_t>(ether_type >> 8);
  frame[13] = static_cast<uint8_t>(ether_type);
  return frame;
}

// The counts are written as given and not checked against the records appended later, so the
// caller keeps them in step.
Bytes dns_header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  Bytes b;
  put16(b, 0x1234);
  put16(b, flags);
  put16(b, qd);
  put16(b, an);
  put16(b, ns);
  put16(b, ar);
  return b;
}

Bytes dns_name(const std::string &dotted) {
  Bytes b;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    b.push_back(static_cast<uint8_t>(dot - start));
    b.insert(b.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
    // After the last label this lands one past the end of the text, which ends the loop.
    start = dot + 1;
  }
  b.push_back(0);
  return b;
}

Bytes dns_question(const std::string &dotted) {
  Bytes b = dns_name(dotted);
  put16(b, kTypeA);
  put16(b, 1);  // IN
  return b;
}

Bytes dns_record(uint16_t owner, uint16_t type, const Bytes &rdata) {
  Bytes b;
  // The owner is a compression pointer: the two top bits mark it and the rest is an offset from
  // the start of the DNS message, so offset 12 gives 0xC00C. The offset must be below 0x4000 to
  // leave the mark intact.
  put16(b, static_cast<uint16_t>(0xC000 | owner));
  put16(b, type);
  put16(b, 1);
  b.insert(b.end(), {0, 0, 0x0e, 0x10});  // TTL
  put16(b, static_cast<uint16_t>(rdata.size()));
  return b + rdata;
}

Bytes dns_a(uint16_t owner, const char *addr) {
  Bytes rdata;
  put_addr(rdata, AF_INET, addr);
  return dns_record(owner, kTypeA, rdata);
}

Bytes dns_cname_response(const std::vector<const char *> &addrs) {
  Bytes msg = dns_header(kDnsResponse, 1, static_cast<uint16_t>(1 + addrs.size())) +
              dns_question("www.example.com");
  // The CNAME's target starts after the record's 12 fixed bytes.
  uint16_t target = static_cast<uint16_t>(msg.size() + 12);
  msg = msg + dns_record(kDnsQuestionOffset, kTypeCname, dns_name("edge.example.net"));
  // The addresses belong to the CNAME's target, not to the name asked for, so a parser has to
  // follow the alias to connect them. An empty list leaves a response with the CNAME alone.
  for (const char *addr : addrs) msg = msg + dns_a(target, addr);
  return msg;
}

namespace {

const char kA[] = "10.0.0.1";
const char kB[] = "10.0.0.2";
const char kA6[] = "fd00::1";
const char kB6[] = "fd00::2";

// The protocol number can differ from the TCP header behind it, which lets the protocol 0 rows
// carry a real SYN.
Bytes tcp4(uint8_t flags, uint8_t protocol = IPPROTO_TCP) {
  return ipv4_frame(protocol, kA, kB, tcp_header(40000, 80, flags));
}

// IPv6 hop-by-hop options (next header 0) ahead of a TCP SYN. The capture reads "ports" and
// the TCP fields from byte 54, i.e. from the options header; its sequence number is set
// so that the bytes read as data offset and flags say 5 words and SYN.
Bytes ipv6_hop_by_hop_syn() {
  // Next header, a length of 0 (meaning 8 bytes in all) and a padding option of 4 zeros. Read as
  // ports, the first four bytes give 0x0600 = 1536 and 0x0104 = 260, the numbers the table row
  // expects.
  Bytes hop = {IPPROTO_TCP, 0, 1, 4, 0, 0, 0, 0};
  Bytes tcp = tcp_header(40000, 80, kTcpSyn);
  // The options take 8 bytes, so tcp[4] and tcp[5] lie 12 and 13 bytes after byte 54, where a TCP
  // header has its data offset and flags.
  tcp[4] = 0x50;
  tcp[5] = kTcpSyn;
  return ipv6_frame(0, kA6, kB6, hop + tcp);
}

Bytes udp4(const char *src, uint16_t sport, const char *dst, uint16_t dport) {
  return ipv4_frame(IPPROTO_UDP, src, dst, udp_header(sport, dport, 4) + Bytes{1, 2, 3, 4});
}

const char kTcpShort[] = "no room for IPv4 + TCP header, skip.";

}  // namespace

// A row gives a name, the frames to feed, the flow texts expected and log texts to look for. The
// log texts are not a complete list: some rows that expect a flow name no insert line.
std::vector<FrameCase> netfilter_frame_cases() {
  Bytes vlan = with_ether_type(tcp4(kTcpSyn), 0x8100);
  Bytes ipv4_33 = ipv4_frame(IPPROTO_UDP, kA, kB, {});
  // One byte short of the 34 that Ethernet and a plain IPv4 header need. The other cut frames also
  // stop one byte short: 53 of 54 for IPv6, 19 of 20 for TCP, 7 of 8 for UDP. Resizing leaves the
  // length fields in the headers as they were.
  ipv4_33.resize(33);
  Bytes ipv6_53 = ipv6_frame(IPPROTO_UDP, kA6, kB6, {});
  ipv6_53.resize(53);
  Bytes tcp_19 = ipv4_frame(IPPROTO_TCP, kA, kB, tcp_header(40000, 80, kTcpSyn));
  tcp_19.resize(tcp_19.size() - 1);
  Bytes udp_7 = ipv4_frame(IPPROTO_UDP, kA, kB, udp_header(5000, 6000, 0));
  udp_7.resize(udp_7.size() - 1);
  Bytes ihl_beyond = ipv4_frame(IPPROTO_UDP, kA, kB, udp_header(5000, 6000, 0), 5);
  // Byte 14 is the first of the IP header. The frame passes the check for 20 fixed bytes, so only
  // a check of the stated header length can refuse it.
  ihl_beyond[14] = 0x4F;  // 60-byte header in a 42-byte frame
  // In the UDP rows a reply with swapped ends joins the link of the first packet, whose direction
  // the text keeps, while a new source port opens another link. The protocol 0 rows follow the TCP
  // rules, with a SYN alone opening a link, though their text ends in "ip".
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


void feed(const Bytes &frame) { netfilter_handle_frame(frame.data(), frame.size()); }

// Plays the caller of one reporting turn: status starts as TAV_HOOK_FIRST and the same variable
// goes back into every call, so the callee can track its place. The turn ends on a non-zero result
// or on TAV_HOOK_LAST. The statuses are optional and are appended to what the vector already
// holds.
std::vector<std::string> drain_turn(std::vector<int> *statuses) {
  std::vector<std::string> texts;
  int status = TAV_HOOK_FIRST;
  // A turn never takes more calls than both queues can hold.
  for (int call = 0; call < 2 * NETFILTER_QUEUE_LIMIT + 2; call++) {
    char state[TAV_STATE_TEXT_SIZE];
    // Filled with a non-zero byte so that a text left unwritten or unterminated shows up instead
    // of passing for an empty string.
    memset(state, 'x', sizeof(state));
    int rc = _netfilter_info(state, sizeof(state), &status);
    // Checked before the buffer is read, since after a refused call it may still be all x's
    // without a terminator.
    if (rc != 0) break;
    texts.emplace_back(state);
    if (statuses) statuses->push_back(status);
    // Tested after the text is stored, because the call that reports TAV_HOOK_LAST delivers a text
    // too.
    if (status == TAV_HOOK_LAST) break;
  }
  return texts;
}
