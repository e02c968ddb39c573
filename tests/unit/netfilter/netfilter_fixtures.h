// Small builders for the frames and DNS messages the NETFILTER tests feed to the capture, and
// the service records of the tests that take them.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "netfilter_flows.h"
#include "service_netfilter.h"

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes &b);

// A NETFILTER service record of its own, as a process starts out (its capture closed) with
// its flow state set up; what it holds is freed with it.
class NetfilterRecord {
 public:
  NetfilterRecord();
  ~NetfilterRecord();
  NetfilterRecord(const NetfilterRecord &) = delete;
  NetfilterRecord &operator=(const NetfilterRecord &) = delete;
  netfilter_service_t *get() const { return record_.get(); }

 private:
  std::unique_ptr<netfilter_service_t> record_;
};

// Transport headers (no checksums: the capture never looks at them).
Bytes tcp_header(uint16_t sport, uint16_t dport, uint8_t flags, uint8_t data_offset_words = 5);
Bytes udp_header(uint16_t sport, uint16_t dport, size_t payload_len);
Bytes icmp_echo(uint8_t type = 8);

constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpAck = 0x10;

// Ethernet + IPv4 (header of ihl words) + l4. ether_type and version can be overridden to
// build frames the capture must ignore.
Bytes ipv4_frame(uint8_t protocol, const char *src, const char *dst, const Bytes &l4,
                 uint8_t ihl = 5, uint8_t version = 4);
// Ethernet + IPv6 + l4.
Bytes ipv6_frame(uint8_t next_header, const char *src, const char *dst, const Bytes &l4,
                 uint8_t version = 6);
// Replaces the EtherType of a frame.
Bytes with_ether_type(Bytes frame, uint16_t ether_type);
// The frame without its Ethernet header, as a link without one (a tun device) gives it.
Bytes raw_ip(const Bytes &frame);

// DNS message pieces.
Bytes dns_header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0);
Bytes dns_name(const std::string &dotted);  // labels and the terminating zero
Bytes dns_question(const std::string &dotted);
// An answer record whose owner is a compression pointer to offset owner.
Bytes dns_record(uint16_t owner, uint16_t type, const Bytes &rdata);
Bytes dns_a(uint16_t owner, const char *addr);

constexpr uint16_t kDnsResponse = 0x8180;  // QR, RD, RA
constexpr uint16_t kDnsQuery = 0x0100;     // RD
constexpr uint16_t kDnsQuestionOffset = 12;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeAaaa = 28;

// "www.example.com" asked, answered with a CNAME and the A records of addrs.
Bytes dns_cname_response(const std::vector<const char *> &addrs);

// One case of the frame table: frames fed in order, the report turn they make and log lines
// that must be among what they log. The parser's table and the kernel filter's tests share it.
struct FrameCase {
  const char *name;
  std::vector<Bytes> frames;
  std::vector<std::string> flows;     // the texts of the next report turn
  std::vector<std::string> messages;  // log lines that must be there
  uint16_t hatype = 1;                // the link type the frames come from (ARPHRD_ETHER)
};
std::vector<FrameCase> netfilter_frame_cases();

// Hands one frame to n's flow state, as the capture thread does, cut to the frame buffer
// (its whole length the length on the wire): by default an Ethernet frame the device
// received.
void feed(netfilter_service_t *n, const Bytes &frame, uint16_t hatype = 1 /* ARPHRD_ETHER */,
          uint8_t pkttype = 0 /* PACKET_HOST */);
// Offers transport bytes of link to the preprocessors of table, as n's flow state does.
int pre_process_with(netfilter_service_t *n, const netfilter_pre_processor_t *const *table,
                     const netflow_link_t *link, const uint8_t *l4, size_t l4_len);
// One report turn of n's info hook: every text it writes, until it finishes the service
// (status 3) or has nothing to report. statuses, when given, gets the status after each call.
std::vector<std::string> drain_turn(netfilter_service_t *n, std::vector<int> *statuses = nullptr);

// A test with a record of its own, and the helpers above on it.
class NetfilterTest : public ::testing::Test {
 protected:
  netfilter_service_t *net() const { return record_.get(); }
  netfilter_flows_t *flows() const { return &record_.get()->flows; }
  void feed(const Bytes &frame, uint16_t hatype = 1, uint8_t pkttype = 0) const {
    ::feed(net(), frame, hatype, pkttype);
  }
  int pre_process_with(const netfilter_pre_processor_t *const *table, const netflow_link_t *link,
                       const uint8_t *l4, size_t l4_len) const {
    return ::pre_process_with(net(), table, link, l4, l4_len);
  }
  std::vector<std::string> drain_turn(std::vector<int> *statuses = nullptr) const {
    return ::drain_turn(net(), statuses);
  }

 private:
  NetfilterRecord record_;
};

template <typename Param>
class NetfilterTestWithParam : public NetfilterTest, public ::testing::WithParamInterface<Param> {};
