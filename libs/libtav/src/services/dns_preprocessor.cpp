// The DNS preprocessor: picks DNS responses out of port-53 traffic and writes the owner
// name of the first answer with the IPv4 addresses of its A records.
#include "dns_preprocessor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "byte_cursor.h"
#include "common.h"
#include "service_sys.h"
#include "tav_utils.h"


namespace {

constexpr uint16_t kDnsPort = 53;
constexpr int32_t kDnsMinMessage = 13;
constexpr uint16_t kMaxQuestions = 4;
constexpr uint16_t kMaxAnswers = DNS_MAX_ADDRESSES;
constexpr uint16_t kMaxAuthorityOrAdditional = 99;
constexpr size_t kAnswerMinLeft = 13;
constexpr uint16_t kTypeA = 1;
constexpr size_t kTcpDnsLengthPrefix = 2;
// "|" and the longest dotted quad with its terminator.
constexpr size_t kAddressRoom = 18;
// The owner name with every byte escaped ("\xNN") and its terminator.
constexpr size_t kEscapedNameSize = 4 * (DNS_NAME_SIZE - 1) + 1;

// Copies a gathered name of len characters and a terminator into out.
[[nodiscard]] bool copy_name(char *out, size_t out_size, const char *name, size_t len) {
  if (len + 1 > out_size) return false;
  memcpy(out, name, len);
  out[len] = '\0';
  return true;
}

// Steps over one question name: labels until a zero byte, without following pointers.
[[nodiscard]] bool skip_question_name(byte_cursor_t *c) {
  for (;;) {
    uint8_t len;
    if (!cursor_get_u8(c, &len)) return false;
    if (len == 0) return true;
    if (!cursor_skip(c, len)) return false;
  }
}

// Reads one answer record at the cursor into answer; *addresses counts the stored ones.
[[nodiscard]] bool read_answer(const byte_cursor_t *msg, byte_cursor_t *c, bool first,
                               dns_answer_t *answer, int *addresses) {
  if (cursor_left(c) < kAnswerMinLeft) return false;
  uint16_t pointer = 0, type = 0, rdlength = 0;
  if (!cursor_get_be16(c, &pointer) || !cursor_get_be16(c, &type) ||
      !cursor_skip(c, 6) ||  // CLASS, TTL
      !cursor_get_be16(c, &rdlength)) {
    return false;
  }

  char name[DNS_NAME_SIZE] = {0};
  if (dnsReadName(name, sizeof(name), pointer & 0x3FFF, msg->data,
                  static_cast<int32_t>(msg->size)) != 0) {
    return false;
  }
  byte_cursor_t rdata;
  if (!cursor_sub(c, c->pos, rdlength, &rdata)) return false;
  if (first &&
      !copy_name(answer->qname, sizeof(answer->qname), name, strnlen(name, sizeof(name) - 1))) {
    return false;
  }
  // An A record too short for an address is stepped over like any other type.
  if (type == kTypeA && cursor_get_bytes(&rdata, &answer->ipv4[*addresses], 4)) (*addresses)++;
  return cursor_skip(c, rdlength);
}

}  // namespace

int dnsReadName(char *out, size_t out_size, uint16_t offset, const uint8_t *msg, int32_t msg_len) {
  if (!out || out_size == 0 || !msg || msg_len <= 0 || offset == 0 || offset >= msg_len) return -1;
  byte_cursor_t c = cursor_make(msg, static_cast<size_t>(msg_len));
  if (!cursor_seek(&c, offset)) return -1;
  char work[DNS_NAME_SIZE];
  size_t len = 0;
  for (;;) {
    uint8_t byte;
    if (!cursor_get_u8(&c, &byte)) return -1;
    if (byte >= 0xC0) {
      uint8_t low;
      if (!copy_name(out, out_size, work, len) || !cursor_get_u8(&c, &low)) return -1;
      // Every pointer followed gets less room than the name it continues, so a chain of
      // pointers (even a loop) ends when the room runs out.
      size_t room = out_size - 1 - len;
      if (room > DNS_NAME_SIZE) room = DNS_NAME_SIZE;
      char rest[DNS_NAME_SIZE] = {0};
      uint16_t target = static_cast<uint16_t>(((byte & 0x3F) << 8) | low);
      if (dnsReadName(rest, room, target, msg, msg_len) == 0 && rest[0] != '\0') {
        if (len > 0) out[len++] = '.';
        // The room given to the read above leaves space for the dot and the terminator.
        if (!copy_name(out + len, out_size - len, rest, strlen(rest))) return -1;
      }
      return 0;
    }
    if (byte > cursor_left(&c)) return -1;
    if (byte == 0) {
      if (len > 0 && !copy_name(out, out_size, work, len)) return -1;
      return 0;
    }
    if (len + byte + 1 >= DNS_NAME_SIZE) return -1;
    if (len > 0) work[len++] = '.';
    if (!cursor_get_bytes(&c, work + len, byte)) return -1;
    len += byte;
  }
}

dns_answer_t *parse_dns_package(const uint8_t *msg, int32_t msg_len) {
  if (!msg || msg_len < kDnsMinMessage) return nullptr;
  byte_cursor_t c = cursor_make(msg, static_cast<size_t>(msg_len));
  uint8_t flags = 0;
  uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
  if (!cursor_peek_at(&c, 2, &flags) || !cursor_seek(&c, 4) || !cursor_get_be16(&c, &qdcount) ||
      !cursor_get_be16(&c, &ancount) || !cursor_get_be16(&c, &nscount) ||
      !cursor_get_be16(&c, &arcount)) {
    return nullptr;
  }
  // A response (QR set) to a standard query (opcode 0).
  if ((flags & 0xF8) != 0x80) return nullptr;
  if (qdcount > kMaxQuestions || ancount == 0 || ancount > kMaxAnswers ||
      nscount > kMaxAuthorityOrAdditional || arcount > kMaxAuthorityOrAdditional) {
    return nullptr;
  }
  for (uint16_t q = 0; q < qdcount; q++) {
    if (!skip_question_name(&c) || !cursor_skip(&c, 4)) return nullptr;  // QTYPE, QCLASS
  }
  if (cursor_left(&c) == 0) return nullptr;

  dns_answer_t *answer = static_cast<dns_answer_t *>(calloc(1, sizeof(*answer)));
  if (!answer) return nullptr;
  int addresses = 0;
  for (uint16_t i = 0; i < ancount && addresses < DNS_MAX_ADDRESSES; i++) {
    if (!read_answer(&c, &c, i == 0, answer, &addresses)) {
      free(answer);
      return nullptr;
    }
  }
  if (addresses == 0) {
    free(answer);
    return nullptr;
  }
  return answer;
}

void format_dns_info(const dns_answer_t *answer, char *out, size_t out_size) {
  if (!answer || !out || out_size == 0) return;
  size_t used = 0;
  for (int i = 0; i < DNS_MAX_ADDRESSES && answer->ipv4[i] != 0; i++) {
    if (i == 0) {
      // The name is the sender's bytes: escaped so that the report decodes and a '|' in
      // it cannot pass for one of the separators written here.
      char name[kEscapedNameSize];
      size_t qlen = tav_escape_report_text(
          answer->qname, strnlen(answer->qname, sizeof(answer->qname) - 1), name, sizeof(name));
      if (qlen + 4 >= out_size) return;
      used = static_cast<size_t>(snprintf(out, out_size, "dns:%s", name));
    }
    if (out_size - used < kAddressRoom) return;
    char addr[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &answer->ipv4[i], addr, sizeof(addr))) return;
    used += static_cast<size_t>(snprintf(out + used, out_size - used, "|%s", addr));
  }
}

int _dns_parse_processor(const netflow_link_t *link, const uint8_t *l4, size_t l4_len, char *out,
                         size_t out_size) {
  if (!link || !l4 || l4_len == 0 || !out || out_size == 0) return -1;
  if (l4_len < 5) return 2;
  if (link->src_port != htons(kDnsPort) && link->dst_port != htons(kDnsPort)) return 2;

  byte_cursor_t transport = cursor_make(l4, l4_len);
  byte_cursor_t msg = cursor_make(nullptr, 0);
  if (link->protocol == IPPROTO_UDP) {
    if (l4_len < NETFILTER_UDP_HEADER_LEN) {
      tav_log_to_file("no room for IPv4 + UDP header, skip\n");
      return 2;
    }
    if (!cursor_sub(&transport, NETFILTER_UDP_HEADER_LEN, l4_len - NETFILTER_UDP_HEADER_LEN,
                    &msg)) {
      return 2;
    }
  } else if (link->protocol == IPPROTO_TCP) {
    if (!netfilter_tcp_fits(l4, l4_len)) {
      tav_log_to_file("no room for IPv4 + TCP header, skip.\n");
      return 2;
    }
    uint8_t data_offset = 0;
    if (!cursor_peek_at(&transport, 12, &data_offset)) return 2;
    size_t payload = 4u * (data_offset >> 4);
    // DNS over TCP puts the message's two-byte length before it.
    if (l4_len - payload <= kTcpDnsLengthPrefix) return 2;
    if (!cursor_sub(&transport, payload + kTcpDnsLengthPrefix,
                    l4_len - payload - kTcpDnsLengthPrefix, &msg)) {
      return 2;
    }
  } else {
    return 2;
  }
  if (msg.size < 1) return 2;
  // Frames are at most a receive buffer long, far below the parser's signed length.
  if (msg.size > INT32_MAX) return 2;
  dns_answer_t *answer = parse_dns_package(msg.data, static_cast<int32_t>(msg.size));
  if (!answer) return 2;
  format_dns_info(answer, out, out_size);
  free(answer);
  return 1;
}

// The preprocessor needs no set-up: its init is the routine that does nothing.
// Consulted for frames on port 53 only: it has nothing to say of any other.
const netfilter_pre_processor_t dns_parser_pre_processor = {"DNS_PARSE_PROCESSOR", _sys_init,
                                                            _dns_parse_processor, 53};
