// Builders of test frames and DNS messages, byte by byte in network order.
#include "netfilter_fixtures.h"

#include <arpa/inet.h>
#include <string.h>

#include "service_netfilter.h"
#include "tav_limits.h"

namespace {

void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void put_addr(Bytes &b, int family, const char *text) {
  uint8_t addr[16] = {0};
  inet_pton(family, text, addr);
  b.insert(b.end(), addr, addr + (family == AF_INET ? 4 : 16));
}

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
  put16(b, static_cast<uint16_t>(8 + payload_len));
  put16(b, 0);
  return b;
}

Bytes icmp_echo(uint8_t type) { return {type, 0, 0, 0, 0x12, 0x34, 0, 1}; }

Bytes ipv4_frame(uint8_t protocol, const char *src, const char *dst, const Bytes &l4, uint8_t ihl,
                 uint8_t version) {
  Bytes ip = {static_cast<uint8_t>((version << 4) | (ihl & 0x0F)), 0};
  put16(ip, static_cast<uint16_t>(20 + l4.size()));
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
  put16(ip, static_cast<uint16_t>(l4.size()));
  ip.push_back(next_header);
  ip.push_back(64);
  put_addr(ip, AF_INET6, src);
  put_addr(ip, AF_INET6, dst);
  return ethernet(0x86DD) + ip + l4;
}

Bytes with_ether_type(Bytes frame, uint16_t ether_type) {
  frame[12] = static_cast<uint8_t>(ether_type >> 8);
  frame[13] = static_cast<uint8_t>(ether_type);
  return frame;
}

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
  for (const char *addr : addrs) msg = msg + dns_a(target, addr);
  return msg;
}

void feed(const Bytes &frame) { netfilter_handle_frame(frame.data(), frame.size()); }

std::vector<std::string> drain_turn(std::vector<int> *statuses) {
  std::vector<std::string> texts;
  int status = TAV_HOOK_FIRST;
  // A turn never takes more calls than both queues can hold.
  for (int call = 0; call < 2 * NETFILTER_QUEUE_LIMIT + 2; call++) {
    char state[TAV_STATE_TEXT_SIZE];
    memset(state, 'x', sizeof(state));
    int rc = _netfilter_info(state, sizeof(state), &status);
    if (rc != 0) break;
    texts.emplace_back(state);
    if (statuses) statuses->push_back(status);
    if (status == TAV_HOOK_LAST) break;
  }
  return texts;
}
