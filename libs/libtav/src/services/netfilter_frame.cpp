// Parsing of captured frames down to the transport ports, and the flow text. The lines a
// frame makes the parser write are limited per kind, so a flood cannot fill the log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include <array>

#include "byte_cursor.h"
#include "common.h"
#include "netfilter_capture.h"
#include "service_netfilter.h"

namespace {

// Every frame is taken to begin with an Ethernet header, whatever the interface.
constexpr size_t kEthHeaderLen = 14;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
// Frames must be longer than these to hold the IP header fields used.
constexpr size_t kIpv4MinFrame = 33;
constexpr size_t kIpv6MinFrame = 53;
constexpr size_t kIpv6TransportOffset = 54;  // extension headers are not followed
// Frame offsets of the fields read.
constexpr size_t kEtherTypeAt = 12;
constexpr size_t kIpv4ProtocolAt = 23, kIpv4SrcAt = 26, kIpv4DstAt = 30;
constexpr size_t kIpv6NextHeaderAt = 20, kIpv6SrcAt = 22, kIpv6DstAt = 38;

// Reads the fields at fixed offsets of the IP header. The caller has checked the frame is
// long enough for all of them, so every read below succeeds.
bool read_at(const byte_cursor_t *frame, size_t off, void *dst, size_t n) {
  byte_cursor_t c = *frame;
  return cursor_seek(&c, off) && cursor_get_bytes(&c, dst, n);
}

// IPv4: returns the transport offset, or 0 for a frame to drop.
size_t parse_ipv4(const byte_cursor_t *frame, netflow_link_t *link) {
  if (frame->size <= kIpv4MinFrame) {
    netfilter_log_line(NETFILTER_LINE_IPV4_ROOM, "no room for IPv4 header.\n");
    return 0;
  }
  uint8_t ver_ihl = 0, protocol = 0;
  if (!cursor_peek_at(frame, kEthHeaderLen, &ver_ihl) || (ver_ihl >> 4) != 4) {
    netfilter_log_line(NETFILTER_LINE_NOT_IPV4, "not IPv4, skipping\n");
    return 0;
  }
  size_t l4_off = kEthHeaderLen + 4u * (ver_ihl & 0x0F);
  // A header length reaching past the received bytes leaves no transport header to read.
  if (l4_off > frame->size) {
    netfilter_log_line(NETFILTER_LINE_IPV4_ROOM, "no room for IPv4 header.\n");
    return 0;
  }
  if (!cursor_peek_at(frame, kIpv4ProtocolAt, &protocol)) return 0;
  link->family = AF_INET;
  link->protocol = protocol;
  read_at(frame, kIpv4SrcAt, link->src_addr, 4);
  read_at(frame, kIpv4DstAt, link->dst_addr, 4);
  return l4_off;
}

size_t parse_ipv6(const byte_cursor_t *frame, netflow_link_t *link) {
  if (frame->size <= kIpv6MinFrame) {
    netfilter_log_line(NETFILTER_LINE_IPV6_ROOM, "no room for IPv6 header.\n");
    return 0;
  }
  uint8_t version = 0, next_header = 0;
  if (!cursor_peek_at(frame, kEthHeaderLen, &version) || (version >> 4) != 6) {
    netfilter_log_line(NETFILTER_LINE_NOT_IPV6, "not IPv6, skipping\n");
    return 0;
  }
  if (!cursor_peek_at(frame, kIpv6NextHeaderAt, &next_header)) return 0;
  link->family = AF_INET6;
  link->protocol = next_header;
  read_at(frame, kIpv6SrcAt, link->src_addr, 16);
  read_at(frame, kIpv6DstAt, link->dst_addr, 16);
  return kIpv6TransportOffset;
}

}  // namespace

// Protocol 0 (IPv6 hop-by-hop options, or IPv4 "ip") is handled exactly like TCP.
bool netfilter_is_tcp_like(uint16_t protocol) { return protocol == IPPROTO_TCP || protocol == 0; }

bool netfilter_tcp_fits(const uint8_t *l4, size_t l4_len) {
  if (l4_len < NETFILTER_TCP_MIN_HEADER_LEN) return false;
  byte_cursor_t c = cursor_make(l4, l4_len);
  uint8_t data_offset = 0;
  // data offset: the high nibble, in words
  return cursor_peek_at(&c, 12, &data_offset) && 4u * (data_offset >> 4) <= l4_len;
}

namespace {
constexpr std::array<const char *, 256> make_protocol_names() {
  std::array<const char *, 256> names{};
  names[0] = "ip";
  names[1] = "icmp";
  names[2] = "igmp";
  names[6] = "tcp";
  names[17] = "udp";
  names[33] = "dccp";
  names[47] = "gre";
  names[58] = "icmpv6";
  names[132] = "sctp";
  names[136] = "udplite";
  return names;
}
}  // namespace

constexpr std::array<const char *, 256> prototo2str = make_protocol_names();

int netfilter_parse_frame(const uint8_t *frame, size_t len, netflow_link_t *link,
                          const uint8_t **l4, size_t *l4_len) {
  byte_cursor_t c = cursor_make(frame, len);
  uint16_t ether_type = 0;
  if (!cursor_seek(&c, kEtherTypeAt) || !cursor_get_be16(&c, &ether_type)) return -1;

  size_t l4_off;
  if (ether_type == kEtherTypeIpv4) {
    l4_off = parse_ipv4(&c, link);
  } else if (ether_type == kEtherTypeIpv6) {
    l4_off = parse_ipv6(&c, link);
  } else {
    return -1;
  }
  byte_cursor_t transport;
  if (l4_off == 0 || !cursor_sub(&c, l4_off, len - l4_off, &transport)) return -1;

  if (netfilter_is_tcp_like(link->protocol)) {
    if (!netfilter_tcp_fits(transport.data, transport.size)) {
      netfilter_log_line(NETFILTER_LINE_TCP_ROOM, "no room for IPv4 + TCP header, skip.\n");
      return -1;
    }
  } else if (link->protocol == IPPROTO_UDP) {
    if (transport.size < NETFILTER_UDP_HEADER_LEN) {
      netfilter_log_line(NETFILTER_LINE_UDP_ROOM, "no room for IPv4 + UDP header, skip\n");
      return -1;
    }
  } else {
    netfilter_log_line(NETFILTER_LINE_NOT_TCP_UDP, "not TCP/UDP, protocol: %d\n", link->protocol);
  }
  if (netfilter_is_tcp_like(link->protocol) || link->protocol == IPPROTO_UDP) {
    // The ports stay in network byte order, as they stand in the frame.
    if (!cursor_get_bytes(&transport, &link->src_port, 2) ||
        !cursor_get_bytes(&transport, &link->dst_port, 2)) {
      return -1;
    }
  }
  link->flow_mark = NETFLOW_MARK;
  *l4 = transport.data;
  *l4_len = transport.size;
  return 0;
}

int netflow_format(char *buf, size_t size, const netflow_link_t *link, const char *unnamed) {
  char src[INET6_ADDRSTRLEN] = "", dst[INET6_ADDRSTRLEN] = "";
  int family = link->family == AF_INET6 ? AF_INET6 : AF_INET;
  inet_ntop(family, link->src_addr, src, sizeof(src));
  inet_ntop(family, link->dst_addr, dst, sizeof(dst));
  const char *name = link->protocol < prototo2str.size() ? prototo2str[link->protocol] : nullptr;
  return snprintf(buf, size, "%s|%u|%s|%u|%u|%s", src, ntohs(link->src_port), dst,
                  ntohs(link->dst_port), link->flow_mark, name ? name : unnamed);
}
