// The capture's socket filter, a classic BPF program that mirrors the frame parser's
// tests: whatever the parser would keep, hand to a preprocessor, count or log is passed,
// and only frames it drops without a word are dropped in the kernel: other EtherTypes and
// IP versions, and established TCP away from port 53 right after an IP header without
// options' surprises. Where the parser has more to follow than a filter can (IPv6
// extension headers, VLAN tags in the frame, fragments, link types it does not know) the
// filter passes the frame and leaves the verdict to the parser.
//
// The program sees the frame as the parser does: from the link header, or from the IP
// header on links without one (the kernel's own hardware type tells which), and the frame
// length as the kernel holds it. Every length the parser tests is at most the transport
// offset (94 bytes at most before the TCP test) plus a TCP header (60 bytes at most), so
// for a frame longer than the parser's 4096-byte buffer both come to the same verdict.
// That bound holds because only a fixed IPv4 or IPv6 header reaches the TCP test: an IPv6
// extension-header chain, however long, is passed to the parser, which reads a frame the
// buffer cut as far as it holds and counts it when the cut comes before what it needs.
//
// A classic BPF load past the end of the frame ends the program with 0 (drop), so each
// load below comes after the length test that keeps it inside the frame.
#include "netfilter_bpf.h"

#include <net/if_arp.h>
#include <stdint.h>
#include <sys/socket.h>

#include "netfilter_frame.h"

namespace {

// Where each instruction stands, so that every jump names its target.
enum : uint8_t {
  // The link type: where the IP header starts.
  kLinkType,
  kIsEther,
  kIsLoopback,
  kIsNone,
  kIsRawIp,
  kIsPpp,
  kIsTunnel,
  kIsTunnel6,
  kIsSit,
  // Ethernet
  kEtherType,
  kIsIpv4,
  kIsIpv6,
  kIsVlan,
  kIsQinQ,
  kIsOldQinQ,
  kEthIpv4,
  kEthToV4,
  kEthIpv6,
  kEthToV6,
  // raw IP
  kRawVersion,
  kRawVersionMask,
  kRawIsV4,
  kRawIsV6,
  kRawV4,
  kRawToV4,
  kRawV6,
  kRawToV6,
  // IPv4, X = its header's offset
  kV4Length,
  kV4Rest,
  kV4LongEnough,
  kV4Version,
  kV4VersionMask,
  kV4IsVersion4,
  kV4HeaderLength,
  kV4HeaderMask,
  kV4HeaderBytes,
  kV4HeaderMin,
  kV4KeepHeader,
  kV4Fragment,
  kV4IsFragment,
  kV4Protocol,
  kV4IsTcp,
  kV4HeaderAgain,
  kV4AddOffset,
  kV4OffsetToX,
  kV4ToTcp,
  // IPv6, X = its header's offset
  kV6Length,
  kV6Rest,
  kV6LongEnough,
  kV6Version,
  kV6VersionMask,
  kV6IsVersion6,
  kV6NextHeader,
  kV6IsTcp,
  kV6OffsetToA,
  kV6AddHeader,
  kV6OffsetToX,
  // TCP, X = transport offset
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
constexpr uint32_t kSlotOffset = 0;     // the transport offset
constexpr uint32_t kSlotRest = 1;       // the bytes from there to the frame's end
constexpr uint32_t kSlotV4Header = 2;   // the IPv4 header's length

// Classic BPF jumps only forward, by at most 255 instructions. A jump that breaks this
// calls a function that is not constexpr, which fails the program's constant initialisation
// at compile time.
uint8_t jump_must_go_forward() { return 0; }
constexpr uint8_t to(uint8_t from, uint8_t target) {
  return target > from && target - from - 1 <= 255 ? static_cast<uint8_t>(target - from - 1)
                                                   : jump_must_go_forward();
}

// The interface's hardware type, which the kernel gives a socket filter as an extension.
constexpr uint32_t kLinkTypeLoad = static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_HATYPE);
constexpr uint32_t kEtherTypeAt = 12, kEthHeaderLen = 14;
constexpr uint32_t kIpv4HeaderLen = 20, kIpv6HeaderLen = 40;
constexpr uint32_t kIpv4FragmentAt = 6, kIpv4ProtocolAt = 9, kIpv6NextHeaderAt = 6;
constexpr uint32_t kIpv4Fragmented = 0x3FFF;  // more fragments, or an offset
constexpr uint32_t kTcpDataOffsetAt = 12, kTcpFlagsAt = 13, kTcpSynAck = 0x12, kTcpSyn = 0x02;
constexpr uint32_t kDnsPort = 53;

#define JUMP_IF(op, k, from, yes, no) \
  BPF_JUMP(BPF_JMP | (op) | BPF_K, (k), to(from, yes), to(from, no))
#define JUMP_IF_X(op, from, yes, no) \
  BPF_JUMP(BPF_JMP | (op) | BPF_X, 0, to(from, yes), to(from, no))
#define GO(from, target) BPF_STMT(BPF_JMP | BPF_JA, to(from, target))

// Each instruction with the position it is written for, checked below.
struct placed_t {
  uint8_t at;
  struct sock_filter insn;
};

constexpr placed_t kPlaced[] = {
    // Links with an Ethernet header, links that start with the IP header; a link type the
    // parser does not know it counts.
    {kLinkType, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kLinkTypeLoad)},
    {kIsEther, JUMP_IF(BPF_JEQ, ARPHRD_ETHER, kIsEther, kEtherType, kIsLoopback)},
    {kIsLoopback, JUMP_IF(BPF_JEQ, ARPHRD_LOOPBACK, kIsLoopback, kEtherType, kIsNone)},
    {kIsNone, JUMP_IF(BPF_JEQ, ARPHRD_NONE, kIsNone, kRawVersion, kIsRawIp)},
    {kIsRawIp, JUMP_IF(BPF_JEQ, ARPHRD_RAWIP, kIsRawIp, kRawVersion, kIsPpp)},
    {kIsPpp, JUMP_IF(BPF_JEQ, ARPHRD_PPP, kIsPpp, kRawVersion, kIsTunnel)},
    {kIsTunnel, JUMP_IF(BPF_JEQ, ARPHRD_TUNNEL, kIsTunnel, kRawVersion, kIsTunnel6)},
    {kIsTunnel6, JUMP_IF(BPF_JEQ, ARPHRD_TUNNEL6, kIsTunnel6, kRawVersion, kIsSit)},
    {kIsSit, JUMP_IF(BPF_JEQ, ARPHRD_SIT, kIsSit, kRawVersion, kPass)},

    // Ethernet: A = EtherType (a frame shorter than its header ends here: the parser drops
    // it silently).
    {kEtherType, BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kEtherTypeAt)},
    {kIsIpv4, JUMP_IF(BPF_JEQ, 0x0800, kIsIpv4, kEthIpv4, kIsIpv6)},
    {kIsIpv6, JUMP_IF(BPF_JEQ, 0x86DD, kIsIpv6, kEthIpv6, kIsVlan)},
    // VLAN tags in the frame the parser follows.
    {kIsVlan, JUMP_IF(BPF_JEQ, 0x8100, kIsVlan, kPass, kIsQinQ)},
    {kIsQinQ, JUMP_IF(BPF_JEQ, 0x88A8, kIsQinQ, kPass, kIsOldQinQ)},
    // Any other EtherType (ARP, ...) the parser drops silently.
    {kIsOldQinQ, JUMP_IF(BPF_JEQ, 0x9100, kIsOldQinQ, kPass, kDrop)},
    {kEthIpv4, BPF_STMT(BPF_LDX | BPF_IMM, kEthHeaderLen)},
    {kEthToV4, GO(kEthToV4, kV4Length)},
    {kEthIpv6, BPF_STMT(BPF_LDX | BPF_IMM, kEthHeaderLen)},
    {kEthToV6, GO(kEthToV6, kV6Length)},

    // Raw IP: the version says which; any other the parser drops silently (as it does an
    // empty frame, where the load ends the program).
    {kRawVersion, BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0)},
    {kRawVersionMask, BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xF0)},
    {kRawIsV4, JUMP_IF(BPF_JEQ, 0x40, kRawIsV4, kRawV4, kRawIsV6)},
    {kRawIsV6, JUMP_IF(BPF_JEQ, 0x60, kRawIsV6, kRawV6, kDrop)},
    {kRawV4, BPF_STMT(BPF_LDX | BPF_IMM, 0)},
    {kRawToV4, GO(kRawToV4, kV4Length)},
    {kRawV6, BPF_STMT(BPF_LDX | BPF_IMM, 0)},
    {kRawToV6, GO(kRawToV6, kV6Length)},

    // IPv4: too short for the fixed header, the parser logs "no room".
    {kV4Length, BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0)},
    {kV4Rest, BPF_STMT(BPF_ALU | BPF_SUB | BPF_X, 0)},
    {kV4LongEnough, JUMP_IF(BPF_JGE, kIpv4HeaderLen, kV4LongEnough, kV4Version, kPass)},
    // A version other than 4 after an IPv4 EtherType the parser logs.
    {kV4Version, BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0)},
    {kV4VersionMask, BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xF0)},
    {kV4IsVersion4, JUMP_IF(BPF_JEQ, 0x40, kV4IsVersion4, kV4HeaderLength, kPass)},
    // The header length with its options; below the fixed header the parser logs.
    {kV4HeaderLength, BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0)},
    {kV4HeaderMask, BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0F)},
    {kV4HeaderBytes, BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2)},
    {kV4HeaderMin, JUMP_IF(BPF_JGE, kIpv4HeaderLen, kV4HeaderMin, kV4KeepHeader, kPass)},
    {kV4KeepHeader, BPF_STMT(BPF_ST, kSlotV4Header)},
    // Fragments the parser sorts out: a first one may be a flow, the others belong to it.
    {kV4Fragment, BPF_STMT(BPF_LD | BPF_H | BPF_IND, kIpv4FragmentAt)},
    {kV4IsFragment, BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kIpv4Fragmented,
                             to(kV4IsFragment, kPass), to(kV4IsFragment, kV4Protocol))},
    // Every protocol but TCP becomes a flow or a logged refusal.
    {kV4Protocol, BPF_STMT(BPF_LD | BPF_B | BPF_IND, kIpv4ProtocolAt)},
    {kV4IsTcp, JUMP_IF(BPF_JEQ, 6, kV4IsTcp, kV4HeaderAgain, kPass)},
    // X = transport offset = the IP header's offset + its length.
    {kV4HeaderAgain, BPF_STMT(BPF_LD | BPF_MEM, kSlotV4Header)},
    {kV4AddOffset, BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0)},
    {kV4OffsetToX, BPF_STMT(BPF_MISC | BPF_TAX, 0)},
    {kV4ToTcp, GO(kV4ToTcp, kTcpKeepOffset)},

    // IPv6: the same tests on its fixed header.
    {kV6Length, BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0)},
    {kV6Rest, BPF_STMT(BPF_ALU | BPF_SUB | BPF_X, 0)},
    {kV6LongEnough, JUMP_IF(BPF_JGE, kIpv6HeaderLen, kV6LongEnough, kV6Version, kPass)},
    {kV6Version, BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0)},
    {kV6VersionMask, BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xF0)},
    {kV6IsVersion6, JUMP_IF(BPF_JEQ, 0x60, kV6IsVersion6, kV6NextHeader, kPass)},
    // TCP right after the fixed header is tested here; the parser walks any extension
    // headers and sees every other protocol.
    {kV6NextHeader, BPF_STMT(BPF_LD | BPF_B | BPF_IND, kIpv6NextHeaderAt)},
    {kV6IsTcp, JUMP_IF(BPF_JEQ, 6, kV6IsTcp, kV6OffsetToA, kPass)},
    {kV6OffsetToA, BPF_STMT(BPF_MISC | BPF_TXA, 0)},
    {kV6AddHeader, BPF_STMT(BPF_ALU | BPF_ADD | BPF_K, kIpv6HeaderLen)},
    {kV6OffsetToX, BPF_STMT(BPF_MISC | BPF_TAX, 0)},

    // TCP, X = transport offset.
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
#undef GO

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
