// The capture's kernel filter against the frame parser: every frame the parser acts on
// (queues, hands to the DNS preprocessor or logs) must pass, and the frames it drops
// silently (other EtherTypes, established TCP away from port 53) are dropped. The program
// is run by a small classic BPF interpreter of the test's own over the frame table and a
// sweep of header variations, and (as root) by the kernel itself on loopback inside a
// network namespace of the test's own.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <net/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "log_capture.h"
#include "netfilter_bpf.h"
#include "netfilter_fixtures.h"
#include "service_netfilter.h"

namespace {

// ---- A classic BPF interpreter, as the kernel runs socket filters ----------------------

// Runs prog over the first size bytes of a frame of len bytes (len >= size: the kernel
// holds the whole frame). Returns the number of bytes to keep; 0 drops the frame. A load
// outside the frame, a division by zero or an unknown instruction ends with 0, as in the
// kernel.
uint32_t bpf_run(const struct sock_filter *prog, size_t count, const uint8_t *pkt, uint32_t len,
                 uint16_t hatype) {
  uint32_t a = 0, x = 0, mem[BPF_MEMWORDS] = {0};
  auto load = [&](uint32_t at, uint32_t width, uint32_t *out) {
    if (at > len || width > len - at) return false;
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; i++) v = (v << 8) | pkt[at + i];
    *out = v;
    return true;
  };
  for (size_t pc = 0; pc < count; pc++) {
    const struct sock_filter &f = prog[pc];
    uint32_t width = BPF_SIZE(f.code) == BPF_W ? 4 : BPF_SIZE(f.code) == BPF_H ? 2 : 1;
    uint32_t operand = BPF_SRC(f.code) == BPF_X ? x : f.k;
    switch (BPF_CLASS(f.code)) {
      case BPF_LD:
        switch (BPF_MODE(f.code)) {
          case BPF_ABS:
            // The kernel's extensions: of them the program asks only for the link type.
            if (f.k >= static_cast<uint32_t>(SKF_AD_OFF)) {
              if (f.k != static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_HATYPE)) return 0;
              a = hatype;
              break;
            }
            if (!load(f.k, width, &a)) return 0;
            break;
          case BPF_IND:
            if (!load(x + f.k, width, &a)) return 0;
            break;
          case BPF_LEN:
            a = len;
            break;
          case BPF_IMM:
            a = f.k;
            break;
          case BPF_MEM:
            a = mem[f.k % BPF_MEMWORDS];
            break;
          default:
            return 0;
        }
        break;
      case BPF_LDX:
        switch (BPF_MODE(f.code)) {
          case BPF_IMM:
            x = f.k;
            break;
          case BPF_MEM:
            x = mem[f.k % BPF_MEMWORDS];
            break;
          case BPF_LEN:
            x = len;
            break;
          case BPF_MSH: {
            uint32_t b;
            if (!load(f.k, 1, &b)) return 0;
            x = 4 * (b & 0x0F);
            break;
          }
          default:
            return 0;
        }
        break;
      case BPF_ST:
        mem[f.k % BPF_MEMWORDS] = a;
        break;
      case BPF_STX:
        mem[f.k % BPF_MEMWORDS] = x;
        break;
      case BPF_ALU:
        switch (BPF_OP(f.code)) {
          case BPF_ADD:
            a += operand;
            break;
          case BPF_SUB:
            a -= operand;
            break;
          case BPF_MUL:
            a *= operand;
            break;
          case BPF_DIV:
            if (operand == 0) return 0;
            a /= operand;
            break;
          case BPF_AND:
            a &= operand;
            break;
          case BPF_OR:
            a |= operand;
            break;
          case BPF_LSH:
            a <<= operand;
            break;
          case BPF_RSH:
            a >>= operand;
            break;
          case BPF_NEG:
            a = 0u - a;
            break;
          default:
            return 0;
        }
        break;
      case BPF_JMP: {
        if (BPF_OP(f.code) == BPF_JA) {
          pc += f.k;
          break;
        }
        bool yes;
        switch (BPF_OP(f.code)) {
          case BPF_JEQ:
            yes = a == operand;
            break;
          case BPF_JGT:
            yes = a > operand;
            break;
          case BPF_JGE:
            yes = a >= operand;
            break;
          case BPF_JSET:
            yes = (a & operand) != 0;
            break;
          default:
            return 0;
        }
        pc += yes ? f.jt : f.jf;
        break;
      }
      case BPF_RET:
        return BPF_RVAL(f.code) == BPF_A ? a : f.k;
      case BPF_MISC:
        if (BPF_MISCOP(f.code) == BPF_TAX) {
          x = a;
        } else {
          a = x;
        }
        break;
      default:
        return 0;
    }
  }
  return 0;  // fell off the end: the kernel refuses such a program
}

uint32_t filter_verdict(const Bytes &frame, uint16_t hatype = ARPHRD_ETHER) {
  size_t count = 0;
  const struct sock_filter *prog = netfilter_bpf_program(&count);
  return bpf_run(prog, count, frame.data(), static_cast<uint32_t>(frame.size()), hatype);
}

// The parser's part: what one frame makes it do on its own (fresh queues), fed as the
// capture feeds it, cut to the frame buffer with its length on the wire.
struct ParserSaw {
  bool acted = false;  // logged a line, or queued a flow or a text
  std::string what;
};

ParserSaw parser_on(const Bytes &frame, LogCapture *log, uint16_t hatype = ARPHRD_ETHER) {
  NetfilterRecord net;
  log->clear();
  feed(net.get(), frame, hatype);
  ParserSaw saw;
  saw.what = log->text();
  for (const std::string &text : drain_turn(net.get())) saw.what += "queued " + text + "\n";
  saw.acted = !saw.what.empty();
  return saw;
}

std::string hex(const Bytes &frame) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < frame.size() && i < 80; i++) {
    out += digits[frame[i] >> 4];
    out += digits[frame[i] & 0x0F];
  }
  return out + (frame.size() > 80 ? "..." : "");
}

const char kA[] = "10.0.0.1";
const char kB[] = "10.0.0.2";
const char kA6[] = "fd00::1";
const char kB6[] = "fd00::2";

// Frames of the table the kernel must drop: the parser drops them without a word.
bool table_frame_must_drop(const std::string &name) {
  return name == "tcp_syn_ack_is_no_link" || name == "tcp_ack_is_no_link" ||
         name == "raw_ack_is_no_link" || name == "raw_other_version_is_dropped" ||
         name == "arp_ignored" || name == "shorter_than_ethernet";
}

class FilterTable : public ::testing::TestWithParam<FrameCase> {
 protected:
  LogCapture log_;
};

TEST_P(FilterTable, PassesWhatTheParserActsOn) {
  const FrameCase &c = GetParam();
  for (const Bytes &frame : c.frames) {
    ParserSaw saw = parser_on(frame, &log_, c.hatype);
    uint32_t verdict = filter_verdict(frame, c.hatype);
    if (saw.acted) {
      EXPECT_EQ(verdict, static_cast<uint32_t>(NETFILTER_BPF_SNAP_BYTES)) << hex(frame) << "\n"
                                                                          << saw.what;
    }
    if (table_frame_must_drop(c.name)) {
      EXPECT_EQ(verdict, 0u) << hex(frame);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, FilterTable, ::testing::ValuesIn(netfilter_frame_cases()),
                         [](const ::testing::TestParamInfo<FrameCase> &p) {
                           return std::string(p.param.name);
                         });

// ---- A sweep over the header fields the parser tests -----------------------------------

struct SweepFrame {
  Bytes frame;
  bool must_drop;  // a whole TCP header without SYN-only flags, away from port 53
};

// IPv4 and IPv6 frames over protocols, IPv4 header lengths (0 to 15 words), TCP flags,
// data offsets and ports, each whole and cut at the lengths where the parser's tests turn,
// and a few longer than the frame buffer.
std::vector<SweepFrame> sweep_frames() {
  std::vector<SweepFrame> out;
  const uint8_t protocols[] = {IPPROTO_TCP, IPPROTO_UDP, 0, IPPROTO_ICMP, 200};
  const uint8_t flag_sets[] = {kTcpSyn, kTcpSyn | kTcpAck, kTcpAck,
                               0,       kTcpSyn | 0x01,    0xFF & ~kTcpAck};
  const uint8_t offsets[] = {0, 5, 8, 15};
  const uint16_t ports[] = {80, 53};
  auto add_cuts = [&](const Bytes &whole, size_t l4_off, bool whole_must_drop) {
    out.push_back({whole, whole_must_drop});
    const size_t cuts[] = {13,          14,          33,          34,
                           53,          54,          l4_off,      l4_off + 13,
                           l4_off + 19, l4_off + 20, l4_off + 39, whole.size() - 1};
    for (size_t cut : cuts) {
      if (cut >= whole.size()) continue;
      out.push_back({Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)), false});
    }
  };
  for (uint8_t protocol : protocols) {
    bool tcp_like = protocol == IPPROTO_TCP;
    for (uint8_t flags : flag_sets) {
      for (uint8_t data_offset : offsets) {
        for (uint16_t port : ports) {
          Bytes l4 = tcp_header(40000, port, flags, data_offset) + Bytes(40, 0x5A);
          bool dropped_tcp = tcp_like && (flags & 0x12) != 0x02 && port != 53 && data_offset >= 5 &&
                             4u * data_offset <= l4.size();
          for (uint8_t ihl = 0; ihl <= 15; ihl++) {
            Bytes v4 = ipv4_frame(protocol, kA, kB, l4, ihl);
            // Below 5 words the header is malformed: the parser logs it.
            add_cuts(v4, 14 + 4u * ihl, dropped_tcp && ihl >= 5);
          }
          add_cuts(ipv6_frame(protocol, kA6, kB6, l4), 54, dropped_tcp);
          if (!tcp_like) break;  // ports and flags only matter to TCP
        }
        if (!tcp_like) break;
      }
      if (!tcp_like) break;
    }
  }
  // DNS answers over established TCP, from and to port 53: the preprocessor queues them.
  Bytes dns = dns_header(kDnsResponse, 1, 1) + dns_question("a.test") +
              dns_a(kDnsQuestionOffset, "10.9.9.9");
  Bytes framed = Bytes{0, static_cast<uint8_t>(dns.size())} + dns;
  for (bool from_server : {true, false}) {
    uint16_t sport = from_server ? 53 : 40000, dport = from_server ? 40000 : 53;
    Bytes l4 = tcp_header(sport, dport, kTcpAck | 0x08) + framed;
    out.push_back({ipv4_frame(IPPROTO_TCP, kA, kB, l4), false});
    out.push_back({ipv4_frame(IPPROTO_TCP, kA, kB, l4, 7), false});
    out.push_back({ipv6_frame(IPPROTO_TCP, kA6, kB6, l4), false});
  }
  // Longer than the frame buffer: the kernel holds all of it, the parser reads 4096 bytes.
  Bytes big(6000, 0x5A);
  out.push_back({ipv4_frame(IPPROTO_TCP, kA, kB, tcp_header(40000, 80, kTcpAck) + big), true});
  out.push_back({ipv4_frame(IPPROTO_TCP, kA, kB, tcp_header(40000, 53, kTcpAck) + big), false});
  out.push_back({ipv4_frame(IPPROTO_TCP, kA, kB, tcp_header(40000, 80, kTcpSyn) + big), false});
  out.push_back(
      {ipv6_frame(IPPROTO_UDP, kA6, kB6, udp_header(5000, 6000, big.size()) + big), false});
  // VLAN tags in the frame: the parser follows them, the filter passes them.
  out.push_back(
      {with_ether_type(ipv4_frame(IPPROTO_UDP, kA, kB, udp_header(1, 2, 0) + big), 0x8100), false});
  // Another EtherType of a long frame.
  out.push_back(
      {with_ether_type(ipv4_frame(IPPROTO_UDP, kA, kB, udp_header(1, 2, 0) + big), 0x0806), true});
  return out;
}

TEST(FilterSweep, PassesWhatTheParserActsOnAndDropsEstablishedTcp) {
  LogCapture log;
  std::vector<SweepFrame> frames = sweep_frames();
  size_t passed = 0, dropped = 0;
  for (const SweepFrame &f : frames) {
    ParserSaw saw = parser_on(f.frame, &log);
    uint32_t verdict = filter_verdict(f.frame);
    (verdict ? passed : dropped)++;
    if (saw.acted) {
      ASSERT_EQ(verdict, static_cast<uint32_t>(NETFILTER_BPF_SNAP_BYTES))
          << hex(f.frame) << " (" << f.frame.size() << " bytes)\n"
          << saw.what;
    }
    if (f.must_drop) {
      ASSERT_FALSE(saw.acted) << hex(f.frame) << "\n" << saw.what;
      ASSERT_EQ(verdict, 0u) << hex(f.frame) << " (" << f.frame.size() << " bytes)";
    }
  }
  // Both verdicts were reached many times over.
  EXPECT_GT(passed, 100u);
  EXPECT_GT(dropped, 100u);
}

TEST(FilterProgram, EndsInVerdictsAndJumpsOnlyForward) {
  size_t count = 0;
  const struct sock_filter *prog = netfilter_bpf_program(&count);
  ASSERT_GT(count, 1u);
  EXPECT_EQ(BPF_CLASS(prog[count - 1].code), static_cast<uint16_t>(BPF_RET));
  for (size_t pc = 0; pc < count; pc++) {
    if (BPF_CLASS(prog[pc].code) != BPF_JMP) continue;
    size_t longest =
        BPF_OP(prog[pc].code) == BPF_JA ? prog[pc].k : std::max(prog[pc].jt, prog[pc].jf);
    EXPECT_LT(pc + 1 + longest, count) << "instruction " << pc;
  }
}

// ---- The kernel's verdict on loopback ----------------------------------------------------

// Every probe frame the kernel can send on loopback (a link header's 14 bytes at least).
std::vector<Bytes> kernel_probes() {
  std::vector<Bytes> probes;
  for (const FrameCase &c : netfilter_frame_cases()) {
    if (c.hatype != ARPHRD_ETHER) continue;  // loopback carries Ethernet frames only
    for (const Bytes &frame : c.frames) {
      if (frame.size() >= 14) probes.push_back(frame);
    }
  }
  std::vector<SweepFrame> sweep = sweep_frames();
  // A share of the sweep keeps the run short; the interpreter covers the whole of it.
  for (size_t i = 0; i < sweep.size(); i += 7) {
    if (sweep[i].frame.size() >= 14) probes.push_back(sweep[i].frame);
  }
  // The DNS answers over TCP and the long frames at the end.
  for (size_t i = sweep.size() - 12; i < sweep.size(); i++) probes.push_back(sweep[i].frame);
  return probes;
}

// A frame that every filter version passes, told apart by its number.
Bytes sentinel(uint32_t n) {
  Bytes payload = {'s',
                   'e',
                   'n',
                   't',
                   static_cast<uint8_t>(n >> 24),
                   static_cast<uint8_t>(n >> 16),
                   static_cast<uint8_t>(n >> 8),
                   static_cast<uint8_t>(n)};
  return ipv4_frame(IPPROTO_UDP, "127.0.0.9", "127.0.0.9",
                    udp_header(7, 7, payload.size()) + payload);
}

// Reads what the capture's socket received of frames that counts (from the right link or
// direction) up to the sentinel end, and writes "verdict i 0|1": whether the probe came
// through (cut to what the filter keeps). False, after an error line, when no sentinel came.
bool say_verdict(int out, int capture, uint32_t i, const Bytes &probe, const Bytes &end,
                 bool (*counts)(const struct sockaddr_ll &)) {
  std::vector<uint8_t> buf(16384);
  const size_t keep = std::min<size_t>(probe.size(), NETFILTER_BPF_SNAP_BYTES);
  bool seen = false;
  for (;;) {
    struct sockaddr_ll from;
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(capture, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from),
                         &from_len);
    if (n < 0) {
      say(out, "error no sentinel after probe " + std::to_string(i));
      return false;
    }
    if (!counts(from)) continue;
    Bytes got(buf.begin(), buf.begin() + n);
    if (got == end) break;
    if (got == Bytes(probe.begin(), probe.begin() + static_cast<long>(keep))) seen = true;
  }
  say(out, "verdict " + std::to_string(i) + " " + (seen ? "1" : "0"));
  return true;
}

// The child: sends each probe and then a sentinel on loopback from a packet socket of
// its own, and reads the outgoing copies the capture's socket (with the filter) received
// up to the sentinel. Writes "verdict N 0|1" per probe.
int kernel_verdicts(int out) {
  netfilter_capture_t cap = {-1, {}, nullptr, nullptr};
  int capture = netfilter_capture_open(&cap, false) == 0 ? cap.fd : -1;
  int sender = socket(AF_PACKET, SOCK_RAW, 0);
  if (capture < 0 || sender < 0) {
    say(out, "error cannot open packet sockets");
    return 1;
  }
  timeval tv = {2, 0};
  setsockopt(capture, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  struct sockaddr_ll to;
  memset(&to, 0, sizeof(to));
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
  to.sll_protocol = htons(ETH_P_IP);
  std::vector<Bytes> probes = kernel_probes();
  for (uint32_t i = 0; i < probes.size(); i++) {
    const Bytes &probe = probes[i];
    Bytes end = sentinel(i);
    if (sendto(sender, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof(to)) != static_cast<ssize_t>(probe.size()) ||
        sendto(sender, end.data(), end.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) !=
            static_cast<ssize_t>(end.size())) {
      say(out, "error send of probe " + std::to_string(i) + ": " + strerror(errno));
      return 1;
    }
    // Each frame comes back once more as received on loopback; the outgoing copies are in
    // the order the frames were sent.
    if (!say_verdict(out, capture, i, probe, end, [](const struct sockaddr_ll &from) {
          return from.sll_pkttype == PACKET_OUTGOING;
        })) {
      return 1;
    }
  }
  close(sender);
  netfilter_capture_close(&cap);
  return 0;
}

// The child's "verdict N 0|1" lines against the program's verdict on each probe from a
// link of hatype: one line a probe, the same verdict, and both verdicts reached.
void expect_kernel_agrees(const ChildResult &child, const std::vector<Bytes> &probes,
                          uint16_t hatype) {
  size_t answered = 0, passed = 0;
  std::stringstream lines(child.out);
  std::string word;
  size_t index;
  int seen;
  while (lines >> word >> index >> seen) {
    ASSERT_EQ(word, "verdict");
    ASSERT_LT(index, probes.size());
    bool program_passes = filter_verdict(probes[index], hatype) != 0;
    EXPECT_EQ(seen == 1, program_passes) << "probe " << index << ": " << hex(probes[index]);
    answered++;
    passed += seen == 1;
  }
  EXPECT_EQ(answered, probes.size()) << child.out;
  EXPECT_GT(passed, 0u);
  EXPECT_LT(passed, answered);
}

TEST(FilterInKernel, SameVerdictsAsTheProgramOnLoopback) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: packet sockets and network namespaces";
  ChildResult child = run_in_private_network(kernel_verdicts);
  ASSERT_CHILD_SUCCEEDED(child);
  expect_kernel_agrees(child, kernel_probes(), ARPHRD_LOOPBACK);
}

// ---- The kernel's verdict on a link without a link header ------------------------------

// The IP packets of the table's and the sweep's Ethernet frames whose version a tun
// device takes (4 or 6), each as the kernel hands it over from such a link.
std::vector<Bytes> raw_probes() {
  std::vector<Bytes> probes;
  for (const Bytes &frame : kernel_probes()) {
    if (frame.size() <= 14 || (frame[12] != 0x08 && frame[12] != 0x86)) continue;
    Bytes ip = raw_ip(frame);
    if ((ip[0] >> 4) == 4 || (ip[0] >> 4) == 6) probes.push_back(ip);
  }
  return probes;
}

// The child: a tun device, up, into which each probe and then a sentinel is written as if
// it had arrived there; reads what the capture's socket (with the filter) received of it.
int tun_verdicts(int out) {
  int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) {
    say(out, std::string("skip no tun device here: ") + strerror(errno));
    return kChildSkipExit;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  strncpy(ifr.ifr_name, "tavtun0", IFNAMSIZ - 1);
  int ctl = socket(AF_INET, SOCK_DGRAM, 0);
  if (ioctl(tun, TUNSETIFF, &ifr) != 0 || ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0) {
    say(out, std::string("skip cannot make a tun device: ") + strerror(errno));
    return kChildSkipExit;
  }
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0) {
    say(out, std::string("error cannot bring the tun device up: ") + strerror(errno));
    return 1;
  }
  netfilter_capture_t cap = {-1, {}, nullptr, nullptr};
  if (netfilter_capture_open(&cap, false) != 0) {
    say(out, "error cannot open the capture socket");
    return 1;
  }
  timeval tv = {2, 0};
  setsockopt(cap.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::vector<Bytes> probes = raw_probes();
  for (uint32_t i = 0; i < probes.size(); i++) {
    Bytes end = raw_ip(sentinel(i));
    if (write(tun, probes[i].data(), probes[i].size()) != static_cast<ssize_t>(probes[i].size()) ||
        write(tun, end.data(), end.size()) != static_cast<ssize_t>(end.size())) {
      say(out, "error write of probe " + std::to_string(i) + ": " + strerror(errno));
      return 1;
    }
    if (!say_verdict(out, cap.fd, i, probes[i], end, [](const struct sockaddr_ll &from) {
          return from.sll_hatype == ARPHRD_NONE;
        })) {
      return 1;
    }
  }
  netfilter_capture_close(&cap);
  close(ctl);
  close(tun);
  return 0;
}

TEST(FilterInKernel, SameVerdictsAsTheProgramOnATunDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: packet sockets and network namespaces";
  ChildResult child = run_in_private_network(tun_verdicts);
  ASSERT_CHILD_SUCCEEDED(child);
  expect_kernel_agrees(child, raw_probes(), ARPHRD_NONE);
}

}  // namespace
