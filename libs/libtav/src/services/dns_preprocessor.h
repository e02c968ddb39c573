// The DNS preprocessor of the NETFILTER capture: turns DNS responses seen on port 53 into
// "dns:<name>|<address>|..." texts for the next report.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netfilter_flows.h"

#define DNS_NAME_SIZE 128  // a dotted name of at most 127 characters and its terminator
#define DNS_MAX_ADDRESSES 20

// One parsed response: the owner name of its first answer and its IPv4 addresses in
// answer order, as they stand in the message; the list ends at the first zero.
typedef struct {
  char qname[DNS_NAME_SIZE];
  uint32_t ipv4[DNS_MAX_ADDRESSES];
} dns_answer_t;

extern const netfilter_pre_processor_t dns_parser_pre_processor;

// The preprocessor's process routine. Returns 1 when it parsed a DNS response and wrote
// its text (possibly empty), 2 when the packet is not for it or cannot be parsed, -1 for
// an absent argument or an empty transport.
[[nodiscard]] int _dns_parse_processor(const netflow_link_t *link, const uint8_t *l4,
                                       size_t l4_len, char *out, size_t out_size);

// Parses a DNS response. Returns a new result (release with free) or null when the
// message is refused.
[[nodiscard]] dns_answer_t *parse_dns_package(const uint8_t *msg, int32_t msg_len);

// Reads the dotted name at offset into out, following compression pointers. Returns 0,
// or -1 when the name cannot be read.
[[nodiscard]] int dnsReadName(char *out, size_t out_size, uint16_t offset, const uint8_t *msg,
                              int32_t msg_len);

// Appends "dns:<qname>" and "|<address>" for each address to the zeroed out buffer.
void format_dns_info(const dns_answer_t *answer, char *out, size_t out_size);
