// The DNS preprocessor: picks DNS responses out of port-53 traffic and reads them as a
// resolver does. The text names the first question and gives the addresses of the A and
// AAAA answers whose owner is that name or a name its CNAME chain leads to, whatever the
// records' order, their number or how their names are compressed; records of any other
// owner say nothing of the question and are not attributed to it. The authority and
// additional sections are not needed for that and not read.
#include "dns_preprocessor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "byte_cursor.h"
#include "common.h"
#include "tav_utils.h"

namespace {

constexpr uint16_t kDnsPort = 53;
constexpr size_t kHeaderLen = 12;
constexpr uint16_t kTypeA = 1, kTypeCname = 5, kTypeAaaa = 28, kClassIn = 1;
constexpr size_t kTcpDnsLengthPrefix = 2;
constexpr uint8_t kPointer = 0xC0, kLabelMax = 63;
// The owner name with every byte escaped ("\xNN") and its terminator.
constexpr size_t kEscapedNameSize = 4 * (DNS_NAME_SIZE - 1) + 1;

// A name as labels without compression: each a length byte and its bytes, then a zero.
struct wire_name_t {
  uint8_t bytes[DNS_WIRE_NAME_MAX];
  size_t len;
};

// Reads the name at offset, following compression pointers wherever they point but into
// the header, at most DNS_MAX_POINTERS of them. *end, when given, gets the offset after
// the name where it stands (after its first pointer, or its zero byte).
[[nodiscard]] bool read_name(const byte_cursor_t *msg, size_t offset, wire_name_t *name,
                             size_t *end) {
  byte_cursor_t c = *msg;
  if (offset < kHeaderLen || !cursor_seek(&c, offset)) return false;
  name->len = 0;
  int pointers = 0;
  for (;;) {
    uint8_t len;
    if (!cursor_get_u8(&c, &len)) return false;
    if ((len & kPointer) == kPointer) {
      uint8_t low;
      if (!cursor_get_u8(&c, &low)) return false;
      if (pointers == 0 && end) *end = c.pos;
      if (++pointers > DNS_MAX_POINTERS) return false;
      const size_t target = static_cast<size_t>(len & ~kPointer) << 8 | low;
      if (target < kHeaderLen || !cursor_seek(&c, target)) return false;
      continue;
    }
    // 0x40 and 0x80 are label types of their own that no resolver reads.
    if (len > kLabelMax || name->len + 1 + len > DNS_WIRE_NAME_MAX) return false;
    name->bytes[name->len++] = len;
    if (len == 0) break;
    if (!cursor_get_bytes(&c, name->bytes + name->len, len)) return false;
    name->len += len;
  }
  if (pointers == 0 && end) *end = c.pos;
  return true;
}

// Names compare as a resolver compares them: label by label, ASCII letters in either case.
bool same_name(const wire_name_t *a, const wire_name_t *b) {
  if (a->len != b->len) return false;
  for (size_t i = 0; i < a->len; i++) {
    uint8_t x = a->bytes[i], y = b->bytes[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<uint8_t>(x + 'a' - 'A');
    if (y >= 'A' && y <= 'Z') y = static_cast<uint8_t>(y + 'a' - 'A');
    if (x != y) return false;
  }
  return true;
}

// The dotted text of a name; at most DNS_NAME_SIZE - 1 characters, as a wire name holds.
[[nodiscard]] bool name_text(const wire_name_t *name, char *out, size_t out_size) {
  size_t used = 0;
  for (size_t i = 0; i < name->len && name->bytes[i] != 0; i += 1 + name->bytes[i]) {
    const size_t len = name->bytes[i];
    if (used + (used > 0) + len + 1 > out_size) return false;
    if (used > 0) out[used++] = '.';
    memcpy(out + used, name->bytes + i + 1, len);
    used += len;
  }
  if (out_size == 0) return false;
  out[used] = '\0';
  return true;
}

// One resource record: its owner, type, class and where its data lies in the message.
struct record_t {
  wire_name_t owner;
  uint16_t type, rclass;
  size_t rdata_at;
  uint16_t rdlength;
};

[[nodiscard]] bool read_record(const byte_cursor_t *msg, byte_cursor_t *c, record_t *r) {
  size_t after_owner = 0;
  if (!read_name(msg, c->pos, &r->owner, &after_owner) || !cursor_seek(c, after_owner)) {
    return false;
  }
  if (!cursor_get_be16(c, &r->type) || !cursor_get_be16(c, &r->rclass) ||
      !cursor_skip(c, 4) ||  // TTL
      !cursor_get_be16(c, &r->rdlength)) {
    return false;
  }
  r->rdata_at = c->pos;
  return cursor_skip(c, r->rdlength);
}

// The names the answers attribute to the question: its own, then the targets of the
// CNAME records whose owner is one of them.
struct chain_t {
  wire_name_t name[DNS_MAX_CHAIN];
  int count;
  bool full;  // a CNAME led to a name past the last the chain holds
};

bool in_chain(const chain_t *chain, const wire_name_t *name) {
  for (int i = 0; i < chain->count; i++) {
    if (same_name(&chain->name[i], name)) return true;
  }
  return false;
}

// One walk over the answer section, from answers_at: adds the CNAME targets of names in
// the chain, or (collect) the A and AAAA addresses of those names to answer. false when
// a record cannot be read; *grew tells whether the chain took a new name.
[[nodiscard]] bool walk_answers(const byte_cursor_t *msg, size_t answers_at, uint16_t ancount,
                                chain_t *chain, dns_answer_t *answer, bool collect, bool *grew) {
  byte_cursor_t c = *msg;
  if (!cursor_seek(&c, answers_at)) return false;
  *grew = false;
  for (uint16_t i = 0; i < ancount; i++) {
    record_t r;
    if (!read_record(msg, &c, &r)) return false;
    if (r.rclass != kClassIn || !in_chain(chain, &r.owner)) continue;
    if (!collect && r.type == kTypeCname) {
      wire_name_t target;
      if (!read_name(msg, r.rdata_at, &target, nullptr)) return false;
      if (in_chain(chain, &target)) continue;
      if (chain->count == DNS_MAX_CHAIN) {
        chain->full = true;
        continue;
      }
      chain->name[chain->count++] = target;
      *grew = true;
    } else if (collect && ((r.type == kTypeA && r.rdlength == 4) ||
                           (r.type == kTypeAaaa && r.rdlength == 16))) {
      // An address record of another length is no address: it is stepped over.
      if (answer->count == DNS_MAX_ADDRESSES) {
        answer->more = true;
        continue;
      }
      dns_address_t *a = &answer->address[answer->count++];
      a->family = r.type == kTypeA ? AF_INET : AF_INET6;
      memcpy(a->addr, msg->data + r.rdata_at, r.rdlength);
    }
  }
  return true;
}

}  // namespace

int dnsReadName(char *out, size_t out_size, uint16_t offset, const uint8_t *msg, size_t msg_len) {
  if (!out || out_size == 0 || !msg) return -1;
  byte_cursor_t c = cursor_make(msg, msg_len);
  wire_name_t name;
  if (!read_name(&c, offset, &name, nullptr) || !name_text(&name, out, out_size)) return -1;
  return 0;
}

dns_parse_t parse_dns_package(const uint8_t *msg, size_t msg_len, dns_answer_t *answer) {
  memset(answer, 0, sizeof(*answer));
  if (!msg) return DNS_UNREADABLE;
  byte_cursor_t c = cursor_make(msg, msg_len);
  uint8_t flags = 0;
  // A response (QR set) to a standard query (opcode 0); anything else is not for it.
  if (!cursor_peek_at(&c, 2, &flags)) return DNS_UNREADABLE;
  if ((flags & 0xF8) != 0x80) return DNS_NOT_RESPONSE;
  uint16_t qdcount = 0, ancount = 0;
  if (!cursor_seek(&c, 4) || !cursor_get_be16(&c, &qdcount) || !cursor_get_be16(&c, &ancount) ||
      !cursor_seek(&c, kHeaderLen)) {
    return DNS_UNREADABLE;
  }
  // Answers to no question cannot be attributed.
  if (qdcount == 0) return ancount == 0 ? DNS_PARSED : DNS_UNREADABLE;
  chain_t chain;
  chain.count = 1;
  chain.full = false;
  for (uint16_t q = 0; q < qdcount; q++) {
    wire_name_t name;
    size_t after = 0;
    if (!read_name(&c, c.pos, q == 0 ? &chain.name[0] : &name, &after) ||
        !cursor_seek(&c, after) || !cursor_skip(&c, 4)) {  // QTYPE, QCLASS
      return DNS_UNREADABLE;
    }
  }
  if (!name_text(&chain.name[0], answer->qname, sizeof(answer->qname))) return DNS_UNREADABLE;
  // The chain grows by at least one name a walk, so this ends within DNS_MAX_CHAIN walks.
  bool grew = true;
  while (grew) {
    if (!walk_answers(&c, c.pos, ancount, &chain, answer, false, &grew)) return DNS_UNREADABLE;
  }
  if (!walk_answers(&c, c.pos, ancount, &chain, answer, true, &grew)) return DNS_UNREADABLE;
  // Names past the chain's end may own addresses that are left out.
  if (chain.full) answer->more = true;
  return DNS_PARSED;
}

int format_dns_info(const dns_answer_t *answer, char *out, size_t out_size) {
  if (!answer || !out || out_size == 0) return -1;
  out[0] = '\0';
  if (answer->count == 0) return 0;
  // The name is the sender's bytes: escaped so that the report decodes and a '|' in it
  // cannot pass for one of the separators written here.
  char name[kEscapedNameSize];
  size_t qlen = tav_escape_report_text(answer->qname, strnlen(answer->qname, sizeof(answer->qname)),
                                       name, sizeof(name));
  if (qlen + 5 > out_size) return -1;
  size_t used = static_cast<size_t>(snprintf(out, out_size, "dns:%s", name));
  for (uint32_t i = 0; i < answer->count; i++) {
    const dns_address_t *a = &answer->address[i];
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(a->family, a->addr, text, sizeof(text))) return static_cast<int>(answer->count - i);
    const size_t len = strlen(text);
    if (used + 1 + len + 1 > out_size) return static_cast<int>(answer->count - i);
    out[used++] = '|';
    memcpy(out + used, text, len + 1);
    used += len;
  }
  return 0;
}

int dns_parse_processor(const netflow_link_t *link, const uint8_t *l4, size_t l4_len, char *out,
                         size_t out_size) {
  if (!link || !l4 || l4_len == 0 || !out || out_size == 0) return -1;
  if (l4_len < 5) return NETFILTER_PP_PASS;
  if (link->src_port != htons(kDnsPort) && link->dst_port != htons(kDnsPort)) {
    return NETFILTER_PP_PASS;
  }

  byte_cursor_t transport = cursor_make(l4, l4_len);
  byte_cursor_t msg = cursor_make(nullptr, 0);
  if (link->protocol == IPPROTO_UDP) {
    if (l4_len < NETFILTER_UDP_HEADER_LEN) {
      tav_log_to_file("no room for IPv4 + UDP header, skip\n");
      return NETFILTER_PP_PASS;
    }
    if (!cursor_sub(&transport, NETFILTER_UDP_HEADER_LEN, l4_len - NETFILTER_UDP_HEADER_LEN,
                    &msg)) {
      return NETFILTER_PP_PASS;
    }
  } else if (link->protocol == IPPROTO_TCP) {
    if (!netfilter_tcp_fits(l4, l4_len)) {
      tav_log_to_file("no room for IPv4 + TCP header, skip.\n");
      return NETFILTER_PP_PASS;
    }
    uint8_t data_offset = 0;
    if (!cursor_peek_at(&transport, 12, &data_offset)) return NETFILTER_PP_PASS;
    size_t payload = 4u * (data_offset >> 4);
    // A segment without data (an acknowledgement) carries no message.
    if (l4_len == payload) return NETFILTER_PP_PASS;
    // DNS over TCP puts the message's two-byte length before it.
    if (l4_len - payload <= kTcpDnsLengthPrefix ||
        !cursor_sub(&transport, payload + kTcpDnsLengthPrefix,
                    l4_len - payload - kTcpDnsLengthPrefix, &msg)) {
      return NETFILTER_PP_UNREAD;
    }
  } else {
    return NETFILTER_PP_PASS;
  }
  if (msg.size < 1) return NETFILTER_PP_PASS;
  dns_answer_t answer;
  switch (parse_dns_package(msg.data, msg.size, &answer)) {
    case DNS_PARSED:
      break;
    case DNS_NOT_RESPONSE:
      return NETFILTER_PP_PASS;
    default:
      return NETFILTER_PP_UNREAD;
  }
  const int left_out = format_dns_info(&answer, out, out_size);
  if (out[0] == '\0') return answer.more || left_out != 0 ? NETFILTER_PP_UNREAD : NETFILTER_PP_PASS;
  return answer.more || left_out != 0 ? NETFILTER_PP_TEXT_PART : NETFILTER_PP_TEXT;
}

// The preprocessor needs no set-up.
static int dns_parser_init(void) { return 0; }

// Consulted for frames on port 53 only: it has nothing to say of any other.
const netfilter_pre_processor_t dns_parser_pre_processor = {"DNS_PARSE_PROCESSOR", dns_parser_init,
                                                            dns_parse_processor, 53};
