// The capture's socket filter, a classic BPF program that mirrors the frame parser's
// tests: whatever the parser would queue, hand to a preprocessor or log is passed, and
// only frames it drops without a word are dropped in the kernel.
//
// The program sees the frame from byte 0 as the parser does (the link header included),
// and frame length as the kernel holds it. Every length the parser tests is at most the
// transport offset (74 bytes at most) plus a TCP header (60 bytes at most), so for a frame
// longer than the parser's 4096-byte buffer both come to the same verdict.
//
// A classic BPF load past the end of the frame ends the program with 0 (drop), so each
// load below comes after the length test that keeps it inside the frame.
#include "netfilter_bpf.h"

#include <stdint.h>
#include <sys/socket.h>

#include "service_netfilter.h"

static_assert(NETFILTER_BPF_SNAP_BYTES == NETFILTER_FRAME_BUF_SIZE,
              "the filter keeps what the frame buffer holds");

namespace {

// Where each instruction stands, so that every jump names its target.
enum : uint8_t {
  kEtherType,
  kIsIpv4,
  kIsIpv6,
  // IPv4
  kV4Length,
  kV4LongEnough,
  kV4Version,
  kV4VersionMask,
  kV4IsVersion4,
  kV4Protocol,
  kV4IsTcp,
  kV4IsZero,
  kV4HeaderLength,
  kV4OffsetToA,
  kV4AddEthernet,
  kV4OffsetToX,
  kV4ToTcp,
  // IPv6
  kV6Length,
  kV6LongEnough,
  kV6Version,
  kV6VersionMask,
  kV6IsVersion6,
  kV6NextHeader,
  kV6IsTcp,
  kV6IsZero,
  kV6Offset,
  // TCP (and protocol 0), X = transport offset
  kTcpKeepOffset,
  kTcpLength,
  kTcpOffsetInFrame,
  kTcpRest,
  kTcpHeaderFits,
  kTcpKeepRest,
  kTcpDataOffset,
  kTcpDataMask,
  kTcpDataBytes,
  kTcpRestToX,
  kTcpDataFits,
  kTcpOffsetAgain,
  kTcpFlags,
  kTcpSynAckMask,
  kTcpIsSynOnly,
  kTcpSrcPort,
  kTcpSrcIsDns,
  kTcpDstPort,
  kTcpDstIsDns,
  // verdicts
  kDrop,
  kPass,
  kProgramLength
};

// Scratch memory words.
constexpr uint32_t kSlotOffset = 0;  // the transport offset
constexpr uint32_t kSlotRest = 1;    // the bytes from there to the frame's end

// Classic BPF jumps only forward, by at most 255 instructions. A jump that breaks this
// calls a function that is not constexpr, which fails the program's constant initialisation
// at compile time.
uint8_t jump_must_go_forward() { return 0; }
constexpr uint8_t to(uint8_t from, uint8_t target) {
  return target > from && target - from - 1 <= 255 ? static_cast<uint8_t>(target - from - 1)
                                                   : jump_must_go_forward();
}

constexpr uint32_t kEtherTypeAt = 12, kIpAt = 14;
constexpr uint32_t kIpv4ProtocolAt = 23, kIpv6NextHeaderAt = 20;
constexpr uint32_t kIpv4MinFrame = 33, kIpv6MinFrame = 53;  // the frame must be longer
constexpr uint32_t kEthHeaderLen = 14, kIpv6TransportAt = 54;
constexpr uint32_t kTcpDataOffsetAt = 12, kTcpFlagsAt = 13, kTcpSynAck = 0x12, kTcpSyn = 0x02;
constexpr uint32_t kDnsPort = 53;

#define JUMP_IF(op, k, from, yes, no) \
  BPF_JUMP(BPF_JMP | (op) | BPF_K, (k), to(from, yes), to(from, no))
#define JUMP_IF_X(op, from, yes, no) \
  BPF_JUMP(BPF_JMP | (op) | BPF_X, 0, to(from, yes), to(from, no))

// Each instruction with the position it is written for, checked below.
struct placed_t {
  uint8_t at;
  struct sock_filter insn;
};

constexpr placed_t kPlaced[] = {
    // A = EtherType (a frame shorter than 14 bytes ends here: the parser drops it silently).
    {kEtherType, BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kEtherTypeAt)},
    {kIsIpv4, JUMP_IF(BPF_JEQ, 0x0800, kIsIpv4, kV4Length, kIsIpv6)},
    // Any other EtherType (ARP, VLAN tags, ...) the parser drops silently.
    {kIsIpv6, JUMP_IF(BPF_JEQ, 0x86DD, kIsIpv6, kV6Length, kDrop)},

    // IPv4: too short for the header fields, the parser logs "no room".
    {kV4Length, BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0)},
    {kV4LongEnough, JUMP_IF(BPF_JGT, kIpv4MinFrame, kV4LongEnough, kV4Version, kPass)},
    // A version other than 4 the parser logs.
    {kV4Version, BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kIpAt)},
    {kV4VersionMask, BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xF0)},
    {kV4IsVersion4, JUMP_IF(BPF_JEQ, 0x40, kV4IsVersion4, kV4Protocol, kPass)},
    // Every protocol but TCP and 0 becomes a flow or a logged refusal.
    {kV4Protocol, BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kIpv4ProtocolAt)},
    {kV4IsTcp, JUMP_IF(BPF_JEQ, 6, kV4IsTcp, kV4HeaderLength, kV4IsZero)},
    {kV4IsZero, JUMP_IF(BPF_JEQ, 0, kV4IsZero, kV4HeaderLength, kPass)},
    // X = 4 x the header length nibble, whatever it says (options move the transport
    // header; a nibble below 5 puts it inside the IP header, as the parser reads it).
    {kV4HeaderLength, BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, kIpAt)},
    // X = transport offset = 14 + that.
    {kV4OffsetToA, BPF_STMT(BPF_MISC | BPF_TXA, 0)},
    {kV4AddEthernet, BPF_STMT(BPF_ALU | BPF_ADD | BPF_K, kEthHeaderLen)},
    {kV4OffsetToX, BPF_STMT(BPF_MISC | BPF_TAX, 0)},
    {kV4ToTcp, BPF_STMT(BPF_JMP | BPF_JA, to(kV4ToTcp, kTcpKeepOffset))},

    // IPv6: the same tests on its fixed 40-byte header.
    {kV6Length, BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0)},
    {kV6LongEnough, JUMP_IF(BPF_JGT, kIpv6MinFrame, kV6LongEnough, kV6Version, kPass)},
    {kV6Version, BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kIpAt)},
    {kV6VersionMask, BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xF0)},
    {kV6IsVersion6, JUMP_IF(BPF_JEQ, 0x60, kV6IsVersion6, kV6NextHeader, kPass)},
    // Only the first next-header value counts (hop-by-hop options, 0, is taken as TCP).
    {kV6NextHeader, BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kIpv6NextHeaderAt)},
    {kV6IsTcp, JUMP_IF(BPF_JEQ, 6, kV6IsTcp, kV6Offset, kV6IsZero)},
    {kV6IsZero, JUMP_IF(BPF_JEQ, 0, kV6IsZero, kV6Offset, kPass)},
    // Extension headers are not followed: the transport header is read at byte 54.
    {kV6Offset, BPF_STMT(BPF_LDX | BPF_IMM, kIpv6TransportAt)},

    // TCP and protocol 0, X = transport offset.
    {kTcpKeepOffset, BPF_STMT(BPF_STX, kSlotOffset)},
    // A transport offset beyond the frame: the parser logs "no room".
    {kTcpLength, BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0)},
    {kTcpOffsetInFrame, JUMP_IF_X(BPF_JGE, kTcpOffsetInFrame, kTcpRest, kPass)},
    // A = the transport bytes; fewer than a TCP header: the parser logs "no room".
    {kTcpRest, BPF_STMT(BPF_ALU | BPF_SUB | BPF_X, 0)},
    {kTcpHeaderFits,
     JUMP_IF(BPF_JGE, NETFILTER_TCP_MIN_HEADER_LEN, kTcpHeaderFits, kTcpKeepRest, kPass)},
    {kTcpKeepRest, BPF_STMT(BPF_ST, kSlotRest)},
    // A = the header length the data offset gives (4 x its high nibble); reaching past
    // the frame: the parser logs "no room".
    {kTcpDataOffset, BPF_STMT(BPF_LD | BPF_B | BPF_IND, kTcpDataOffsetAt)},
    {kTcpDataMask, BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xF0)},
    {kTcpDataBytes, BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 2)},
    {kTcpRestToX, BPF_STMT(BPF_LDX | BPF_MEM, kSlotRest)},
    {kTcpDataFits, JUMP_IF_X(BPF_JGT, kTcpDataFits, kPass, kTcpOffsetAgain)},
    // The first packet of a connection attempt (SYN set, ACK clear) may be a new flow.
    {kTcpOffsetAgain, BPF_STMT(BPF_LDX | BPF_MEM, kSlotOffset)},
    {kTcpFlags, BPF_STMT(BPF_LD | BPF_B | BPF_IND, kTcpFlagsAt)},
    {kTcpSynAckMask, BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kTcpSynAck)},
    {kTcpIsSynOnly, JUMP_IF(BPF_JEQ, kTcpSyn, kTcpIsSynOnly, kPass, kTcpSrcPort)},
    // Any segment to or from port 53 may carry a DNS answer for the preprocessor.
    {kTcpSrcPort, BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0)},
    {kTcpSrcIsDns, JUMP_IF(BPF_JEQ, kDnsPort, kTcpSrcIsDns, kPass, kTcpDstPort)},
    {kTcpDstPort, BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2)},
    // The rest of established TCP the parser drops silently.
    {kTcpDstIsDns, JUMP_IF(BPF_JEQ, kDnsPort, kTcpDstIsDns, kPass, kDrop)},

    {kDrop, BPF_STMT(BPF_RET | BPF_K, 0)},
    {kPass, BPF_STMT(BPF_RET | BPF_K, NETFILTER_BPF_SNAP_BYTES)},
};

#undef JUMP_IF
#undef JUMP_IF_X

static_assert(sizeof(kPlaced) / sizeof(kPlaced[0]) == kProgramLength,
              "one instruction for each named position");

constexpr bool all_in_place() {
  for (size_t i = 0; i < kProgramLength; i++) {
    if (kPlaced[i].at != i) return false;
  }
  return true;
}
static_assert(all_in_place(), "every instruction stands at its named position");

struct program_t {
  struct sock_filter insns[kProgramLength];
};

constexpr program_t assemble() {
  program_t program{};
  for (size_t i = 0; i < kProgramLength; i++) program.insns[i] = kPlaced[i].insn;
  return program;
}

constexpr program_t kProgram = assemble();

}  // namespace

const struct sock_filter *netfilter_bpf_program(size_t *length) {
  if (length) *length = kProgramLength;
  return kProgram.insns;
}

int netfilter_bpf_attach(int fd) {
  struct sock_fprog program = {kProgramLength, const_cast<struct sock_filter *>(kProgram.insns)};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program));
}
