// Parsing of one captured frame down to its flow. The parser is pure: it writes no log
// line and touches no state, it returns a verdict and the reason for it, and the caller
// (the flow state, a test, a fuzzer) decides what a reason costs: a log line, a count.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One flow. The record is its identity for the duplicate test (addresses, ports, family,
// protocol, mark and the zero pad), so it is always zeroed before it is filled.
typedef struct netflow_link {
  uint8_t src_addr[16];  // IPv4 fills the first 4 bytes
  uint8_t dst_addr[16];
  uint16_t src_port;  // network byte order; 0 for protocols without ports
  uint16_t dst_port;
  uint16_t family;  // AF_INET or AF_INET6
  uint16_t protocol;
  uint16_t flow_mark;  // always NETFLOW_MARK
  uint8_t zero[6];
} netflow_link_t;

#define NETFLOW_IDENTITY_SIZE 48
#define NETFLOW_MARK 2

// Frames are received into a buffer of this size; longer ones are cut to it.
#define NETFILTER_FRAME_BUF_SIZE 4096
// Frames handed over in a row, at most: a ring block's, to the flow state. The more of them,
// the longer the seen-table lookups that a batch asks for ahead have to arrive.
#define NETFILTER_FRAME_BATCH 64

// Transport headers the capture reads the ports from.
#define NETFILTER_TCP_MIN_HEADER_LEN 20
#define NETFILTER_UDP_HEADER_LEN 8
// The most VLAN tags followed in an Ethernet frame, and the most IPv6 extension headers
// followed before the transport header; a frame with more is counted, not parsed.
#define NETFILTER_MAX_VLAN_TAGS 4
#define NETFILTER_MAX_IPV6_EXTENSIONS 8

// A received frame and what the kernel told of it.
typedef struct {
  const uint8_t *data;  // from the link header; from the IP header on links without one
  size_t len;           // bytes received, at most NETFILTER_FRAME_BUF_SIZE
  uint16_t hatype;      // the interface's hardware type (ARPHRD_*)
  uint8_t pkttype;      // PACKET_HOST, PACKET_OUTGOING, ... (linux/if_packet.h)
  size_t wire_len;      // its length on the wire; above len when the frame was cut (0: len)
} netfilter_frame_t;

// Why a frame was dropped, or NETFILTER_PARSED.
typedef enum : uint8_t {
  NETFILTER_PARSED,
  NETFILTER_DROP_NOT_IP,          // another EtherType or IP version, or no whole link header
  NETFILTER_DROP_LATER_FRAGMENT,  // a TCP or UDP fragment after the first: no ports in it
  NETFILTER_DROP_IPV4_ROOM,       // "no room for IPv4 header."
  NETFILTER_DROP_NOT_IPV4,        // "not IPv4, skipping"
  NETFILTER_DROP_IPV6_ROOM,       // "no room for IPv6 header."
  NETFILTER_DROP_NOT_IPV6,        // "not IPv6, skipping"
  NETFILTER_DROP_TCP_ROOM,        // "no room for IPv4 + TCP header, skip."
  NETFILTER_DROP_UDP_ROOM,        // "no room for IPv4 + UDP header, skip"
  // Frames the parser cannot follow; each is counted in the next report.
  NETFILTER_DROP_UNKNOWN_LINK,  // a link type it does not know
  NETFILTER_DROP_VLAN_TAGS,     // more than NETFILTER_MAX_VLAN_TAGS tags
  NETFILTER_DROP_IPV6_CHAIN,    // more than NETFILTER_MAX_IPV6_EXTENSIONS extension headers
  NETFILTER_DROP_CUT,           // cut (below its length on the wire) before what the parser needs
  NETFILTER_VERDICTS
} netfilter_verdict_t;

// True for the verdicts of frames that may hold a flow the parser could not follow.
[[nodiscard]] bool netfilter_verdict_counted(netfilter_verdict_t verdict);

// A parsed frame: its flow's identity and its transport bytes.
typedef struct {
  netflow_link_t link;
  const uint8_t *l4;  // the transport header and what follows it in the frame (for a later
                      // fragment of a protocol without ports: the fragment's bytes)
  size_t l4_len;
  // TCP: the flags byte, when the frame holds it. A first fragment that ends before the
  // flags has none: it cannot be told from a connection attempt, so it is taken as a flow.
  // A first fragment or a cut frame that holds the flags but not the whole header is judged
  // by them.
  bool has_tcp_flags;
  uint8_t tcp_flags;
} netfilter_parsed_t;

// Parses frame. On NETFILTER_PARSED *out is filled (zeroed first); otherwise *out is
// zeroed and the verdict says why the frame is dropped.
[[nodiscard]] netfilter_verdict_t netfilter_parse_frame(const netfilter_frame_t *frame,
                                                        netfilter_parsed_t *out);

// True when l4_len bytes hold a TCP header whose data offset lies within them.
[[nodiscard]] bool netfilter_tcp_fits(const uint8_t *l4, size_t l4_len);

// Protocol names by IP protocol number; null where a number has no name.
#include <array>
extern const std::array<const char *, 256> prototo2str;

// Writes a flow's "src|sport|dst|dport|mark|proto" text; unnamed protocols get unnamed.
// Returns the snprintf-style length of the full text.
int netflow_format(char *buf, size_t size, const netflow_link_t *link, const char *unnamed);
