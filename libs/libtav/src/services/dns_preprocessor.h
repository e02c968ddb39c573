// The DNS preprocessor of the NETFILTER capture: turns DNS responses seen on port 53 into
// "dns:<name>|<address>|..." texts for the next report, reading them as a resolver does:
// the question's name, and the addresses of the A and AAAA answers whose owner is that name
// or a name its CNAME chain leads to.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netfilter_flows.h"

#define DNS_NAME_SIZE 254      // a dotted name of at most 253 characters and its terminator
#define DNS_WIRE_NAME_MAX 255  // a name as it stands in a message, labels uncompressed
#define DNS_MAX_ADDRESSES 64   // more than a report text holds
#define DNS_MAX_CHAIN 16       // names a CNAME chain is followed through, the question's included

// One address of an answer.
typedef struct {
  uint16_t family;  // AF_INET or AF_INET6
  uint8_t addr[16];  // as it stands in the message; IPv4 in the first 4 bytes
} dns_address_t;

// One parsed response: the first question's name and the addresses attributed to it, in
// answer order.
typedef struct {
  char qname[DNS_NAME_SIZE];
  dns_address_t address[DNS_MAX_ADDRESSES];
  uint32_t count;
  bool more;  // more addresses than the list holds: the rest are left out
} dns_answer_t;

// What parse_dns_package made of a message.
typedef enum {
  DNS_PARSED,        // a response; its addresses (possibly none) in the result
  DNS_NOT_RESPONSE,  // a query, or another opcode: not for the preprocessor
  DNS_UNREADABLE,    // cannot be read as a resolver would: counted
  DNS_RESULTS
} dns_parse_t;

extern const netfilter_pre_processor_t dns_parser_pre_processor;

// The preprocessor's process routine. Returns NETFILTER_PP_TEXT when it wrote the text of a
// response's addresses, NETFILTER_PP_TEXT_PART when the text had to leave some of them
// out, NETFILTER_PP_UNREAD for a message from or to port 53 it cannot read (the last two
// are counted), NETFILTER_PP_PASS when the packet is not for it or has nothing to say, -1
// for an absent argument or an empty transport.
[[nodiscard]] int dns_parse_processor(const netflow_link_t *link, const uint8_t *l4,
                                       size_t l4_len, char *out, size_t out_size);

// Parses a DNS message into *answer (zeroed first).
[[nodiscard]] dns_parse_t parse_dns_package(const uint8_t *msg, size_t msg_len,
                                            dns_answer_t *answer);

// Reads the dotted name at offset into out, following compression pointers wherever they
// point (at most DNS_MAX_POINTERS of them). Returns 0, or -1 when the name cannot be read
// or does not fit out.
#define DNS_MAX_POINTERS 127
[[nodiscard]] int dnsReadName(char *out, size_t out_size, uint16_t offset, const uint8_t *msg,
                              size_t msg_len);

// Writes "dns:<qname>" and "|<address>" for each address that fits into out. Returns how
// many addresses were left out (0 when the text holds them all); an empty text and -1
// when not even the name fits.
int format_dns_info(const dns_answer_t *answer, char *out, size_t out_size);
