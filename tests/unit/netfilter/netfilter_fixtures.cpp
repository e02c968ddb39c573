// Builders of test frames and DNS messages, byte by byte in network order.
#include "netfilter_fixtures.h"

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <string.h>

#include "service_netfilter.h"
#include "tav_limits.h"

NetfilterRecord::NetfilterRecord() : record_(new netfilter_service_t) {
  netfilter_service_init(record_.get());
  if (netfilter_setup(record_.get()) != 0) ADD_FAILURE() << "the flow state could not be set up";
}

NetfilterRecord::~NetfilterRecord() { netfilter_flows_free(&record_->flows); }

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

Bytes raw_ip(const Bytes &frame) { return Bytes(frame.begin() + 14, frame.end()); }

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

// An IPv6 extension header of 8-byte units (hop-by-hop, routing, destination options)
// announcing next, padded to its length.
Bytes ipv6_ext(uint8_t next, uint8_t units_after_first = 0) {
  Bytes ext = {next, units_after_first, 1, 4, 0, 0, 0, 0};
  ext.resize(8u * (units_after_first + 1u), 0);
  return ext;
}

// A fragment header: offset in 8-byte units, more fragments to follow or not.
Bytes ipv6_fragment(uint8_t next, uint16_t offset_units, bool more) {
  uint16_t word = static_cast<uint16_t>(offset_units << 3 | (more ? 1 : 0));
  return {next, 0, static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word), 0, 0, 0, 7};
}

// An IPv4 frame with its fragment field set (offset in 8-byte units).
Bytes ipv4_fragment(uint8_t protocol, const Bytes &l4, uint16_t offset_units, bool more) {
  Bytes frame = ipv4_frame(protocol, kA, kB, l4);
  uint16_t word = static_cast<uint16_t>((more ? 0x2000 : 0) | (offset_units & 0x1FFF));
  frame[14 + 6] = static_cast<uint8_t>(word >> 8);
  frame[14 + 7] = static_cast<uint8_t>(word);
  return frame;
}

// An Ethernet frame with VLAN tags of the given types between its addresses and its type.
Bytes tagged(const Bytes &frame, std::vector<uint16_t> tag_types) {
  Bytes out(frame.begin(), frame.begin() + 12);
  for (uint16_t t : tag_types) {
    out.insert(out.end(), {static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t), 0x00, 0x64});
  }
  out.insert(out.end(), frame.begin() + 12, frame.end());
  return out;
}

Bytes udp4(const char *src, uint16_t sport, const char *dst, uint16_t dport) {
  return ipv4_frame(IPPROTO_UDP, src, dst, udp_header(sport, dport, 4) + Bytes{1, 2, 3, 4});
}

const char kTcpShort[] = "no room for IPv4 + TCP header, skip.";

Bytes first_bytes(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

// An IPv6 frame whose extension headers (hop-by-hop, then destination options) fill units
// 8-byte units in all, then l4; long chains make frames the frame buffer cuts.
Bytes ipv6_long_chain(uint8_t protocol, unsigned units, const Bytes &l4) {
  const unsigned first = units > 256 ? 256 : units;
  Bytes chain = ipv6_ext(units > first ? 60 : protocol, static_cast<uint8_t>(first - 1));
  if (units > first) chain = chain + ipv6_ext(protocol, static_cast<uint8_t>(units - first - 1));
  return ipv6_frame(0, kA6, kB6, chain + l4);
}

const char kCutCounted[] = "netflow_dropped:flows=0,dns=0,frames=1,kernel=0";

}  // namespace

std::vector<FrameCase> netfilter_frame_cases() {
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
      // IPv4 protocol 0 has no ports: its bytes say nothing of a connection.
      {"protocol_0_is_a_flow_without_ports", {tcp4(kTcpSyn, 0), tcp4(kTcpSyn | kTcpAck, 0)},
       {"netflow:10.0.0.1|0|10.0.0.2|0|2|ip"}, {"not TCP/UDP, protocol: 0"}},
      {"protocol_0_short_is_a_flow", {ipv4_frame(0, kA, kB, Bytes(19, 0))},
       {"netflow:10.0.0.1|0|10.0.0.2|0|2|ip"}, {}},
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
      // The extension-header chain is walked to the transport header.
      {"ipv6_hop_by_hop_tcp_syn",
       {ipv6_frame(0, kA6, kB6, ipv6_ext(IPPROTO_TCP) + tcp_header(40000, 80, kTcpSyn))},
       {"netflow:fd00::1|40000|fd00::2|80|2|tcp"}, {"find new link tcp."}},
      {"ipv6_hop_by_hop_tcp_ack_is_no_link",
       {ipv6_frame(0, kA6, kB6, ipv6_ext(IPPROTO_TCP) + tcp_header(40000, 80, kTcpAck))}, {}, {}},
      {"ipv6_chain_of_each_kind_to_udp",
       {ipv6_frame(0, kA6, kB6,
                   ipv6_ext(43, 1) + ipv6_ext(44) + ipv6_fragment(60, 0, false) +
                       ipv6_ext(IPPROTO_UDP, 2) + udp_header(5353, 53, 0))},
       {"netflow:fd00::1|5353|fd00::2|53|2|udp"}, {}},
      {"ipv6_first_fragment_is_the_flow",
       {ipv6_frame(44, kA6, kB6, ipv6_fragment(IPPROTO_UDP, 0, true) + udp_header(6000, 7000, 64)),
        ipv6_frame(44, kA6, kB6, ipv6_fragment(IPPROTO_UDP, 3, false) + Bytes(24, 0x5A))},
       {"netflow:fd00::1|6000|fd00::2|7000|2|udp"}, {}},
      {"ipv6_later_fragment_alone_is_no_flow",
       {ipv6_frame(44, kA6, kB6, ipv6_fragment(IPPROTO_TCP, 2, false) + tcp_header(1, 2, kTcpSyn))},
       {}, {}},
      {"ipv6_extension_beyond_frame",
       {ipv6_frame(0, kA6, kB6, Bytes{IPPROTO_TCP, 3, 0, 0})}, {}, {"no room for IPv6 header."}},
      {"ipv6_chain_longer_than_followed_is_counted",
       {ipv6_frame(60, kA6, kB6,
                   [] {
                     Bytes chain;
                     for (int i = 0; i < NETFILTER_MAX_IPV6_EXTENSIONS; i++) chain = chain + ipv6_ext(60);
                     return chain + ipv6_ext(IPPROTO_UDP) + udp_header(1, 2, 0);
                   }())},
       {"netflow_dropped:flows=0,dns=0,frames=1,kernel=0"}, {"IPv6 packet with over 8 extension headers not parsed, counted"}},
      // IPv4 fragments: the first holds the flow, the others no transport header.
      {"ipv4_first_fragment_is_the_flow",
       {ipv4_fragment(IPPROTO_UDP, udp_header(6000, 7000, 64), 0, true),
        ipv4_fragment(IPPROTO_UDP, Bytes(16, 0x35), 2, false)},
       {"netflow:10.0.0.1|6000|10.0.0.2|7000|2|udp"}, {}},
      {"ipv4_later_fragment_alone_is_no_flow",
       {ipv4_fragment(IPPROTO_TCP, tcp_header(1, 2, kTcpSyn), 1, true)}, {}, {}},
      {"ipv4_later_fragment_of_icmp_is_its_flow",
       {ipv4_fragment(IPPROTO_ICMP, icmp_echo(), 0, true), ipv4_fragment(IPPROTO_ICMP, Bytes(8, 1), 1, false)},
       {"netflow:10.0.0.1|0|10.0.0.2|0|2|icmp"}, {}},
      {"ipv6_later_fragment_of_icmpv6_alone_is_a_flow",
       {ipv6_frame(44, kA6, kB6, ipv6_fragment(IPPROTO_ICMPV6, 2, false) + Bytes(8, 1))},
       {"netflow:fd00::1|0|fd00::2|0|2|icmpv6"}, {}},
      // A first fragment cut before the TCP flags cannot be told from a connection
      // attempt: it is a flow, with its ports.
      {"ipv4_tiny_first_fragment_of_tcp_is_a_flow",
       {ipv4_fragment(IPPROTO_TCP, Bytes{0x9c, 0x40, 0, 22, 0, 0, 0, 1}, 0, true)},
       {"netflow:10.0.0.1|40000|10.0.0.2|22|2|tcp"}, {}},
      // One that holds the flags but not the whole header is judged by them.
      {"ipv4_first_fragment_with_flags_rst_is_no_flow",
       {ipv4_fragment(IPPROTO_TCP, first_bytes(tcp_header(40000, 22, 0x04), 16), 0, true)},
       {}, {}},
      {"ipv6_first_fragment_with_flags_syn_is_a_flow",
       {ipv6_frame(44, kA6, kB6,
                   ipv6_fragment(IPPROTO_TCP, 0, true) + first_bytes(tcp_header(40000, 22, kTcpSyn), 14))},
       {"netflow:fd00::1|40000|fd00::2|22|2|tcp"}, {"find new link tcp."}},
      // Frames longer than the frame buffer, cut to it: read as far as they hold, counted
      // when what the parser needs is past the cut.
      {"cut_before_transport_is_counted",
       {ipv6_long_chain(IPPROTO_UDP, 512, udp_header(5000, 53, 4) + Bytes(4, 1))},
       {kCutCounted}, {"frame cut at 4096 of 4162 bytes not parsed, counted"}},
      {"cut_before_tcp_flags_is_counted",
       {ipv6_long_chain(IPPROTO_TCP, 504, tcp_header(40000, 80, kTcpSyn))}, {kCutCounted}, {}},
      {"cut_after_tcp_flags_is_a_flow",
       {ipv6_long_chain(IPPROTO_TCP, 503, tcp_header(40000, 80, kTcpSyn) + Bytes(40, 0))},
       {"netflow:fd00::1|40000|fd00::2|80|2|tcp"}, {"find new link tcp."}},
      {"cut_after_tcp_flags_ack_is_no_link",
       {ipv6_long_chain(IPPROTO_TCP, 503, tcp_header(40000, 80, kTcpAck) + Bytes(40, 0))}, {},
       {}},
      {"cut_udp_with_ports_is_a_flow",
       {tagged(ipv6_long_chain(IPPROTO_UDP, 504, udp_header(5000, 6000, 4) + Bytes(4, 1)),
               {0x8100})},
       {"netflow:fd00::1|5000|fd00::2|6000|2|udp"}, {}},
      // VLAN tags in the frame are followed.
      {"vlan_tagged_syn", {tagged(tcp4(kTcpSyn), {0x8100})},
       {"netflow:10.0.0.1|40000|10.0.0.2|80|2|tcp"}, {"find new link tcp."}},
      {"qinq_tagged_udp", {tagged(udp4(kA, 5000, kB, 6000), {0x88A8, 0x8100})},
       {"netflow:10.0.0.1|5000|10.0.0.2|6000|2|udp"}, {}},
      {"vlan_tagged_ack_is_no_link", {tagged(tcp4(kTcpAck), {0x8100})}, {}, {}},
      // Links without a link header: the frame starts with the IP header.
      {"raw_ipv4_syn", {raw_ip(tcp4(kTcpSyn))}, {"netflow:10.0.0.1|40000|10.0.0.2|80|2|tcp"},
       {"find new link tcp."}, ARPHRD_NONE},
      {"raw_ipv6_udp", {raw_ip(ipv6_frame(IPPROTO_UDP, kA6, kB6, udp_header(1234, 443, 0)))},
       {"netflow:fd00::1|1234|fd00::2|443|2|udp"}, {}, ARPHRD_RAWIP},
      {"raw_ack_is_no_link", {raw_ip(tcp4(kTcpAck))}, {}, {}, ARPHRD_NONE},
      {"raw_other_version_is_dropped", {Bytes{0x50, 0, 0, 0}}, {}, {}, ARPHRD_NONE},
      {"raw_ipv4_short", {Bytes{0x45, 0, 0, 20, 0}}, {}, {"no room for IPv4 header."}, ARPHRD_NONE},
      // A link type the parser does not know is counted, not guessed at.
      {"unknown_link_type_is_counted", {raw_ip(tcp4(kTcpSyn)), tcp4(kTcpSyn)},
       {"netflow_dropped:flows=0,dns=0,frames=2,kernel=0"},
       {"frame of link type 801 not parsed, counted"}, ARPHRD_IEEE80211},
      {"more_tags_than_followed_are_counted",
       {tagged(tcp4(kTcpSyn), {0x8100, 0x8100, 0x8100, 0x8100, 0x8100})},
       {"netflow_dropped:flows=0,dns=0,frames=1,kernel=0"}, {"frame with over 4 VLAN tags not parsed, counted"}},
      {"ipv6_icmp", {ipv6_frame(IPPROTO_ICMPV6, kA6, kB6, icmp_echo(128))},
       {"netflow:fd00::1|0|fd00::2|0|2|icmpv6"}, {"not TCP/UDP, protocol: 58"}},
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

void feed(netfilter_service_t *n, const Bytes &frame, uint16_t hatype, uint8_t pkttype) {
  size_t len = frame.size() < NETFILTER_FRAME_BUF_SIZE ? frame.size() : NETFILTER_FRAME_BUF_SIZE;
  netfilter_frame_t f = {frame.data(), len, hatype, pkttype, frame.size()};
  netfilter_flows_frame(&n->flows, &f);
}

int pre_process_with(netfilter_service_t *n, const netfilter_pre_processor_t *const *table,
                     const netflow_link_t *link, const uint8_t *l4, size_t l4_len) {
  netfilter_parsed_t parsed = {};
  parsed.link = *link;
  parsed.l4 = l4;
  parsed.l4_len = l4_len;
  const netfilter_pre_processor_t *const *daemons = n->flows.pre_processors;
  n->flows.pre_processors = table;
  int result = netfilter_flows_pre_process(&n->flows, &parsed);
  n->flows.pre_processors = daemons;
  return result;
}

std::vector<std::string> drain_turn(netfilter_service_t *n, std::vector<int> *statuses) {
  std::vector<std::string> texts;
  int status = TAV_HOOK_FIRST;
  // A turn never takes more calls than both queues can hold.
  for (int call = 0; call < 2 * NETFILTER_QUEUE_LIMIT + 2; call++) {
    char state[TAV_STATE_TEXT_SIZE];
    memset(state, 'x', sizeof(state));
    int rc = netfilter_info(n, state, sizeof(state), &status);
    if (rc != 0) break;
    texts.emplace_back(state);
    if (statuses) statuses->push_back(status);
    if (status == TAV_HOOK_LAST) break;
  }
  return texts;
}
