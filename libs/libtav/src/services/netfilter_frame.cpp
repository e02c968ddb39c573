// Parsing of captured frames down to the transport ports, by the link type of each frame,
// through VLAN tags, IPv4 options and fragments and the IPv6 extension-header chain.
#include "netfilter_frame.h"

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include "byte_cursor.h"

static_assert(sizeof(netflow_link_t) == NETFLOW_IDENTITY_SIZE,
              "the flow's identity is the whole record");

namespace {

constexpr size_t kEthHeaderLen = 14;
constexpr size_t kEtherTypeAt = 12;
constexpr size_t kVlanTagLen = 4;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
// 802.1Q, 802.1ad and the older QinQ type.
constexpr uint16_t kVlanTypes[] = {0x8100, 0x88A8, 0x9100};

constexpr size_t kIpv4HeaderLen = 20, kIpv6HeaderLen = 40;
constexpr uint16_t kIpv4FragmentOffset = 0x1FFF, kIpv4MoreFragments = 0x2000;
constexpr uint16_t kIpv6FragmentOffset = 0xFFF8, kIpv6MoreFragments = 0x0001;
constexpr uint8_t kIpv6HopByHop = 0, kIpv6Routing = 43, kIpv6Fragment = 44, kIpv6Auth = 51,
                  kIpv6DestOptions = 60;
constexpr size_t kIpv6FragmentHeaderLen = 8;
constexpr size_t kPortsLen = 4, kTcpFlagsAt = 13;

typedef enum { kLinkEthernet, kLinkRawIp, kLinkUnknown } link_kind_t;

// Where a link type puts the IP header: after an Ethernet header, or at the frame's start
// (the kernel hands frames of links without a header over from the IP header on).
link_kind_t link_kind(uint16_t hatype) {
  switch (hatype) {
    case ARPHRD_ETHER:
    case ARPHRD_LOOPBACK:
      return kLinkEthernet;
    case ARPHRD_NONE:  // tun devices and many cellular modems
    case ARPHRD_RAWIP:
    case ARPHRD_PPP:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
      return kLinkRawIp;
    default:
      return kLinkUnknown;
  }
}

bool is_vlan_type(uint16_t ether_type) {
  for (uint16_t t : kVlanTypes) {
    if (ether_type == t) return true;
  }
  return false;
}

bool peek_be16(const byte_cursor_t *c, size_t off, uint16_t *v) {
  byte_cursor_t at = *c;
  return cursor_seek(&at, off) && cursor_get_be16(&at, v);
}

bool copy_at(const byte_cursor_t *c, size_t off, void *dst, size_t n) {
  byte_cursor_t at = *c;
  return cursor_seek(&at, off) && cursor_get_bytes(&at, dst, n);
}

// The transport header at off of a packet whose flow identity is filled but its ports.
// A first fragment, or a frame cut below its length on the wire, is read as far as it
// holds: the ports, and the TCP flags where they are there.
netfilter_verdict_t parse_transport(const byte_cursor_t *frame, size_t off, bool first_fragment,
                                    bool cut, netfilter_parsed_t *out) {
  byte_cursor_t l4;
  if (!cursor_sub(frame, off, frame->size - off, &l4)) {
    return cut ? NETFILTER_DROP_CUT : NETFILTER_DROP_NOT_IP;
  }
  out->link.flow_mark = NETFLOW_MARK;
  out->l4 = l4.data;
  out->l4_len = l4.size;
  if (out->link.protocol == IPPROTO_TCP) {
    out->has_tcp_flags = cursor_peek_at(&l4, kTcpFlagsAt, &out->tcp_flags);
    if (!netfilter_tcp_fits(l4.data, l4.size)) {
      // Short of a whole header, a first fragment is a flow whatever it holds; a cut frame
      // is one only when it holds the flags that judge it.
      if (!first_fragment && !(cut && out->has_tcp_flags)) {
        return cut ? NETFILTER_DROP_CUT : NETFILTER_DROP_TCP_ROOM;
      }
      // A first fragment that ends before the ports is a flow without them.
      if (l4.size < kPortsLen) return NETFILTER_PARSED;
    }
  } else if (out->link.protocol == IPPROTO_UDP) {
    if (l4.size < (cut ? kPortsLen : NETFILTER_UDP_HEADER_LEN)) {
      return cut ? NETFILTER_DROP_CUT : NETFILTER_DROP_UDP_ROOM;
    }
  } else {
    return NETFILTER_PARSED;  // no ports
  }
  // The ports stay in network byte order, as they stand in the frame.
  if (!cursor_get_bytes(&l4, &out->link.src_port, 2) ||
      !cursor_get_bytes(&l4, &out->link.dst_port, 2)) {
    return NETFILTER_DROP_TCP_ROOM;
  }
  return NETFILTER_PARSED;
}

// A fragment after the first holds no transport header. Of TCP and UDP it is no flow of
// its own (its first fragment holds the ports); of a protocol without ports it is the same
// flow as its first fragment, and stands for it should that one never be seen.
netfilter_verdict_t later_fragment(const byte_cursor_t *frame, size_t off, bool cut,
                                   netfilter_parsed_t *out) {
  if (out->link.protocol == IPPROTO_TCP || out->link.protocol == IPPROTO_UDP) {
    return NETFILTER_DROP_LATER_FRAGMENT;
  }
  byte_cursor_t rest;
  if (!cursor_sub(frame, off, frame->size - off, &rest)) {
    return cut ? NETFILTER_DROP_CUT : NETFILTER_DROP_LATER_FRAGMENT;
  }
  out->link.flow_mark = NETFLOW_MARK;
  out->l4 = rest.data;
  out->l4_len = rest.size;
  return NETFILTER_PARSED;
}

netfilter_verdict_t parse_ipv4(const byte_cursor_t *frame, size_t off, bool cut,
                               netfilter_parsed_t *out) {
  uint8_t ver_ihl = 0, protocol = 0;
  uint16_t fragment = 0;
  if (frame->size - off < kIpv4HeaderLen) return NETFILTER_DROP_IPV4_ROOM;
  if (!cursor_peek_at(frame, off, &ver_ihl) || (ver_ihl >> 4) != 4) return NETFILTER_DROP_NOT_IPV4;
  // The header length counts the options; below the fixed header it is malformed.
  const size_t header_len = 4u * (ver_ihl & 0x0F);
  if (header_len < kIpv4HeaderLen || header_len > frame->size - off) {
    return NETFILTER_DROP_IPV4_ROOM;
  }
  if (!peek_be16(frame, off + 6, &fragment) || !cursor_peek_at(frame, off + 9, &protocol) ||
      !copy_at(frame, off + 12, out->link.src_addr, 4) ||
      !copy_at(frame, off + 16, out->link.dst_addr, 4)) {
    return NETFILTER_DROP_IPV4_ROOM;
  }
  out->link.family = AF_INET;
  out->link.protocol = protocol;
  if ((fragment & kIpv4FragmentOffset) != 0) return later_fragment(frame, off + header_len, cut, out);
  return parse_transport(frame, off + header_len, (fragment & kIpv4MoreFragments) != 0, cut, out);
}

netfilter_verdict_t parse_ipv6(const byte_cursor_t *frame, size_t off, bool cut,
                               netfilter_parsed_t *out) {
  uint8_t version = 0, next = 0;
  if (frame->size - off < kIpv6HeaderLen) return NETFILTER_DROP_IPV6_ROOM;
  if (!cursor_peek_at(frame, off, &version) || (version >> 4) != 6) return NETFILTER_DROP_NOT_IPV6;
  if (!cursor_peek_at(frame, off + 6, &next) || !copy_at(frame, off + 8, out->link.src_addr, 16) ||
      !copy_at(frame, off + 24, out->link.dst_addr, 16)) {
    return NETFILTER_DROP_IPV6_ROOM;
  }
  // The extension headers up to the transport header, each within the frame.
  size_t at = off + kIpv6HeaderLen;
  bool first_fragment = false;
  for (int followed = 0;; followed++) {
    size_t len;
    uint8_t following = 0, units = 0;
    if (next == kIpv6HopByHop || next == kIpv6Routing || next == kIpv6DestOptions ||
        next == kIpv6Auth) {
      if (!cursor_peek_at(frame, at, &following) || !cursor_peek_at(frame, at + 1, &units)) {
        return NETFILTER_DROP_IPV6_ROOM;
      }
      // The authentication header counts 4-byte units less two, the others 8-byte units
      // less one.
      len = next == kIpv6Auth ? 4u * (units + 2u) : 8u * (units + 1u);
    } else if (next == kIpv6Fragment) {
      uint16_t fragment = 0;
      if (!cursor_peek_at(frame, at, &following) || !peek_be16(frame, at + 2, &fragment)) {
        return NETFILTER_DROP_IPV6_ROOM;
      }
      if ((fragment & kIpv6FragmentOffset) != 0) {
        out->link.family = AF_INET6;
        out->link.protocol = following;
        return later_fragment(frame, at + kIpv6FragmentHeaderLen, cut, out);
      }
      first_fragment = first_fragment || (fragment & kIpv6MoreFragments) != 0;
      len = kIpv6FragmentHeaderLen;
    } else {
      break;
    }
    if (followed == NETFILTER_MAX_IPV6_EXTENSIONS) return NETFILTER_DROP_IPV6_CHAIN;
    if (len > frame->size - at) return NETFILTER_DROP_IPV6_ROOM;
    at += len;
    next = following;
  }
  out->link.family = AF_INET6;
  out->link.protocol = next;
  return parse_transport(frame, at, first_fragment, cut, out);
}

// The Ethernet header and any VLAN tags in the frame: the offset of the IP header and its
// EtherType, or a verdict to drop the frame.
netfilter_verdict_t skip_ethernet(const byte_cursor_t *frame, bool cut, size_t *off,
                                  uint16_t *ether_type) {
  const netfilter_verdict_t short_frame = cut ? NETFILTER_DROP_CUT : NETFILTER_DROP_NOT_IP;
  if (!peek_be16(frame, kEtherTypeAt, ether_type)) return short_frame;
  *off = kEthHeaderLen;
  for (int tags = 0; is_vlan_type(*ether_type); tags++) {
    if (tags == NETFILTER_MAX_VLAN_TAGS) return NETFILTER_DROP_VLAN_TAGS;
    // A tag: two bytes of priority and VLAN id, then the EtherType it encloses.
    if (!peek_be16(frame, *off + 2, ether_type)) return short_frame;
    *off += kVlanTagLen;
  }
  return NETFILTER_PARSED;
}

}  // namespace

bool netfilter_verdict_counted(netfilter_verdict_t verdict) {
  return verdict == NETFILTER_DROP_UNKNOWN_LINK || verdict == NETFILTER_DROP_VLAN_TAGS ||
         verdict == NETFILTER_DROP_IPV6_CHAIN || verdict == NETFILTER_DROP_CUT;
}

bool netfilter_tcp_fits(const uint8_t *l4, size_t l4_len) {
  if (l4_len < NETFILTER_TCP_MIN_HEADER_LEN) return false;
  byte_cursor_t c = cursor_make(l4, l4_len);
  uint8_t data_offset = 0;
  // data offset: the high nibble, in words
  return cursor_peek_at(&c, 12, &data_offset) && 4u * (data_offset >> 4) <= l4_len;
}

netfilter_verdict_t netfilter_parse_frame(const netfilter_frame_t *frame, netfilter_parsed_t *out) {
  memset(out, 0, sizeof(*out));
  byte_cursor_t c = cursor_make(frame->data, frame->len);
  const bool cut = frame->wire_len > frame->len;
  netfilter_verdict_t verdict;
  switch (link_kind(frame->hatype)) {
    case kLinkEthernet: {
      size_t off = 0;
      uint16_t ether_type = 0;
      verdict = skip_ethernet(&c, cut, &off, &ether_type);
      if (verdict != NETFILTER_PARSED) break;
      if (ether_type == kEtherTypeIpv4) {
        verdict = parse_ipv4(&c, off, cut, out);
      } else if (ether_type == kEtherTypeIpv6) {
        verdict = parse_ipv6(&c, off, cut, out);
      } else {
        verdict = NETFILTER_DROP_NOT_IP;
      }
      break;
    }
    case kLinkRawIp: {
      uint8_t version = 0;
      if (!cursor_peek_at(&c, 0, &version)) {
        verdict = cut ? NETFILTER_DROP_CUT : NETFILTER_DROP_NOT_IP;
      } else if ((version >> 4) == 4) {
        verdict = parse_ipv4(&c, 0, cut, out);
      } else if ((version >> 4) == 6) {
        verdict = parse_ipv6(&c, 0, cut, out);
      } else {
        verdict = NETFILTER_DROP_NOT_IP;
      }
      break;
    }
    default:
      verdict = NETFILTER_DROP_UNKNOWN_LINK;
      break;
  }
  // An IP header or extension header that runs past the bytes a cut frame holds.
  if (cut && (verdict == NETFILTER_DROP_IPV4_ROOM || verdict == NETFILTER_DROP_IPV6_ROOM)) {
    verdict = NETFILTER_DROP_CUT;
  }
  if (verdict != NETFILTER_PARSED) memset(out, 0, sizeof(*out));
  return verdict;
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

int netflow_format(char *buf, size_t size, const netflow_link_t *link, const char *unnamed) {
  char src[INET6_ADDRSTRLEN] = "", dst[INET6_ADDRSTRLEN] = "";
  int family = link->family == AF_INET6 ? AF_INET6 : AF_INET;
  inet_ntop(family, link->src_addr, src, sizeof(src));
  inet_ntop(family, link->dst_addr, dst, sizeof(dst));
  const char *name = link->protocol < prototo2str.size() ? prototo2str[link->protocol] : nullptr;
  return snprintf(buf, size, "%s|%u|%s|%u|%u|%s", src, ntohs(link->src_port), dst,
                  ntohs(link->dst_port), link->flow_mark, name ? name : unnamed);
}
