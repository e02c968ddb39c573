// The NETFILTER capture (its packet socket with the kernel filter, its receive ring and
// the per-frame handling) on loopback floods inside a private network namespace, each
// against tcpdump capturing the same traffic in the same run:
//   - UDP floods (half over many flows, half one flow; unpaced and at 100,000 frames/s):
//     frames handled per second, share captured, kernel drops;
//   - a UDP flood over many flows (every frame a flow candidate): capture CPU per million
//     frames;
//   - UDP frames over 1,000, 50,000 and 200,000 distinct flows without report turns:
//     capture CPU per million frames as the seen table grows;
//   - SYN and ICMP frames at 50,000 frames/s with logging on: kernel drops, lines logged;
//   - a bulk TCP stream with lo's MTU at 1500 and its offloads off (ethtool), so the
//     packet socket sees real segments: capture CPU per million frames.
// Needs root (packet sockets, network namespaces); prints a note and ends otherwise.
//   bench_capture [frames per flood, default 200000] [bulk stream MB, default 300] [flows]
// With flows, only the row of that many distinct flows is measured.
// The many-flows flood sends five times the frames per flood, for figures of CPU well
// above the clock's grain.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "loopback.h"
#include "netfilter_capture.h"
#include "service_netfilter.h"
#include "tav_limits.h"

namespace {

constexpr int kManyFlows = 500;
constexpr uint16_t kSinkPort = 9999;
constexpr uint16_t kBulkPort = 9998;
constexpr int kIdleMs = 300;          // the capture ends this long after the traffic
constexpr int kTurnPeriodMs = 20;     // how often the stand-in agent drains a report turn
constexpr double kPacedRate = 100000;   // frames per second of the paced UDP flood
constexpr double kSynIcmpRate = 50000;  // frames per second of the SYN and ICMP flood
constexpr int kBulkMtu = 1500;
constexpr double kTrafficLimitS = 120;  // no flood or stream runs longer than this
constexpr int kCpuTurns = 3;            // runs of each side for the figures of CPU

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double thread_cpu_s() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool set_loopback_mtu(int mtu) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  ifr.ifr_mtu = mtu;
  return loopback_ioctl(SIOCSIFMTU, &ifr);
}

// Frames lo has sent, from this namespace's /proc/net/dev.
long loopback_tx_packets() {
  FILE *f = fopen("/proc/net/dev", "r");
  if (!f) return -1;
  char line[512];
  long packets = -1;
  while (fgets(line, sizeof(line), f)) {
    char *colon = strchr(line, ':');
    if (!colon) continue;
    std::string name(line, static_cast<size_t>(colon - line));
    name.erase(0, name.find_first_not_of(' '));
    long v[10];
    if (name == "lo" && sscanf(colon + 1, "%ld %ld %ld %ld %ld %ld %ld %ld %ld %ld", &v[0], &v[1],
                               &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]) == 10) {
      packets = v[9];
    }
  }
  fclose(f);
  return packets;
}

std::string find_tool(const char *name) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/sbin:/usr/bin:/sbin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string candidate = path.substr(start, colon - start) + "/" + name;
    if (colon > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return "";
}

// ---- traffic ---------------------------------------------------------------------------

// The UDP flood's senders: many sockets for many flows, one socket for the repeated flow,
// all connected to a sink that never reads (its full queue drops them after the capture tap).
struct Senders {
  std::vector<int> many;
  int one = -1;
  int sink = -1;
};

bool open_senders(Senders *s) {
  s->sink = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sink = loopback_address(kSinkPort);
  if (bind(s->sink, reinterpret_cast<sockaddr *>(&sink), sizeof(sink)) != 0) return false;
  for (int i = 0; i <= kManyFlows; i++) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sink), sizeof(sink)) != 0) return false;
    if (i < kManyFlows) {
      s->many.push_back(fd);
    } else {
      s->one = fd;
    }
  }
  return true;
}

// Waits until frame i of a flood at rate frames per second is due (every 100 frames).
void pace(double start, long i, double rate) {
  if (rate <= 0 || (i % 100) != 99) return;
  double due = start + static_cast<double>(i + 1) / rate;
  while (now_s() < due) {
  }
}

// Sends frames UDP frames: with many_share 0.5 the first half round robin over the many
// flows and the second half on the one flow; with 1 all over the many flows. At rate
// frames per second when rate > 0, else as fast as possible. Returns the seconds it took.
double udp_flood(const Senders &s, long frames, double rate, double many_share) {
  static const char payload[18] = "tav-capture-bench";
  double start = now_s();
  long many = static_cast<long>(static_cast<double>(frames) * many_share);
  for (long i = 0; i < frames && now_s() - start < kTrafficLimitS; i++) {
    int fd = i < many ? s.many[static_cast<size_t>(i) % s.many.size()] : s.one;
    while (send(fd, payload, sizeof(payload), 0) < 0 && errno == ENOBUFS) {
    }
    pace(start, i, rate);
  }
  return now_s() - start;
}

// Ethernet (zero addresses) + IPv4 header without checksum: the kernel's IP layer drops
// them after the capture's tap, so they draw no answers.
std::vector<uint8_t> raw_ipv4(uint8_t protocol, const std::vector<uint8_t> &l4) {
  const uint8_t head[] = {
      0, 0, 0,    0,    0,    0,        0, 0, 0,
      0, 0, 0,    0x08, 0x00, 0x45,     0, 0, static_cast<uint8_t>(20 + l4.size()),
      0, 0, 0x40, 0,    64,   protocol, 0, 0, 127,
      0, 0, 2,    127,  0,    0,        1};
  std::vector<uint8_t> f(sizeof(head) + l4.size());
  memcpy(f.data(), head, sizeof(head));
  if (!l4.empty()) memcpy(f.data() + sizeof(head), l4.data(), l4.size());
  return f;
}

// A packet socket that sends IPv4 frames out of lo (to).
int lo_packet_socket(struct sockaddr_ll *to) {
  memset(to, 0, sizeof(*to));
  to->sll_family = AF_PACKET;
  to->sll_ifindex = static_cast<int>(if_nametoindex("lo"));
  to->sll_protocol = htons(ETH_P_IP);
  return socket(AF_PACKET, SOCK_RAW, 0);
}

void send_frame(int fd, const std::vector<uint8_t> &f, const struct sockaddr_ll &to) {
  while (sendto(fd, f.data(), f.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) < 0 &&
         errno == ENOBUFS) {
  }
}

// SYN frames from ever new source ports (each a new connection attempt) and ICMP echo
// requests, in turn, at rate frames per second from a packet socket on lo.
double syn_icmp_flood(long frames, double rate) {
  struct sockaddr_ll to;
  int fd = lo_packet_socket(&to);
  if (fd < 0) return -1;
  std::vector<uint8_t> syn = raw_ipv4(
      IPPROTO_TCP, {0, 0, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff, 0, 0, 0, 0});
  std::vector<uint8_t> icmp = raw_ipv4(IPPROTO_ICMP, {8, 0, 0, 0, 0x12, 0x34, 0, 1});
  const size_t sport_at = 14 + 20;
  double start = now_s();
  for (long i = 0; i < frames && now_s() - start < kTrafficLimitS; i++) {
    std::vector<uint8_t> &f = (i % 2) ? icmp : syn;
    if (!(i % 2)) {
      uint16_t port = static_cast<uint16_t>(1024 + (i / 2) % 60000);
      f[sport_at] = static_cast<uint8_t>(port >> 8);
      f[sport_at + 1] = static_cast<uint8_t>(port);
    }
    send_frame(fd, f, to);
    pace(start, i, rate);
  }
  close(fd);
  return now_s() - start;
}

// UDP frames from a packet socket on lo, round robin over flows distinct flows (source
// addresses 10.0.0.0 on, one port), as fast as possible: the seen table of a period holds
// them all, so with many flows every frame's lookup is a miss in the processor's caches.
double flows_flood(long frames, long flows) {
  struct sockaddr_ll to;
  int fd = lo_packet_socket(&to);
  if (fd < 0) return -1;
  std::vector<uint8_t> f = raw_ipv4(IPPROTO_UDP, {0x9c, 0x40, 0x27, 0x0f, 0, 8, 0, 0});
  const size_t src_at = 14 + 12;
  double start = now_s();
  for (long i = 0; i < frames && now_s() - start < kTrafficLimitS; i++) {
    const long flow = i % flows;
    f[src_at] = 10;
    f[src_at + 1] = static_cast<uint8_t>(flow >> 16);
    f[src_at + 2] = static_cast<uint8_t>(flow >> 8);
    f[src_at + 3] = static_cast<uint8_t>(flow);
    send_frame(fd, f, to);
  }
  close(fd);
  return now_s() - start;
}

// One TCP connection on loopback carrying bytes from a client to a reading server.
double bulk_tcp(long bytes) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in at = loopback_address(kBulkPort);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof(at)) != 0 ||
      listen(listener, 1) != 0) {
    if (listener >= 0) close(listener);
    return -1;
  }
  std::thread server([listener] {
    int conn = accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    static char sink[1 << 16];
    while (read(conn, sink, sizeof(sink)) > 0) {
    }
    close(conn);
  });
  double start = now_s();
  int client = socket(AF_INET, SOCK_STREAM, 0);
  if (client >= 0 && connect(client, reinterpret_cast<sockaddr *>(&at), sizeof(at)) == 0) {
    static char chunk[1 << 16];
    memset(chunk, 'b', sizeof(chunk));
    long sent = 0;
    while (sent < bytes && now_s() - start < kTrafficLimitS) {
      ssize_t n = write(client, chunk, sizeof(chunk));
      if (n <= 0) break;
      sent += n;
    }
  }
  if (client >= 0) close(client);
  server.join();
  close(listener);
  return now_s() - start;
}

// ---- the capture and tcpdump over one piece of traffic ----------------------------------

struct CaptureRun {
  double send_s = 0, capture_s = 0, cpu_s = 0;
  uint64_t handled = 0;
  unsigned packets = 0, drops = 0;
  long turns = 0, lo_frames = 0;
  bool ring = false;
};

// The traffic through the capture on its own socket and ring, as the daemon's capture
// thread receives it; with turn_ms > 0 a stand-in agent drains a report turn that often.
bool capture_run(const std::function<double()> &traffic, int turn_ms, CaptureRun *run) {
  // The service's record whose flow state the capture below feeds (its own capture stays
  // closed: the info hook reads no drops from it).
  static netfilter_service_t net = [] {
    netfilter_service_t n;
    netfilter_service_init(&n);
    return n;
  }();
  if (netfilter_setup(&net) != 0) return false;
  netfilter_capture_t cap = {-1, {}, &netfilter_flows_sink, &net.flows};
  if (netfilter_capture_open(&cap, true) != 0) return false;
  const int fd = cap.fd;
  run->ring = cap.ring.map != nullptr;
  if (!run->ring) {
    timeval idle = {0, kIdleMs * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof(idle));
  }
  netfilter_reset(&net);

  std::atomic<bool> stop{false}, sent{false};
  std::thread agent([&] {
    char state[TAV_STATE_TEXT_SIZE];
    while (turn_ms > 0 && !stop.load()) {
      int status = TAV_HOOK_FIRST;
      while (netfilter_info(&net, state, sizeof(state), &status) == 0 && status != TAV_HOOK_LAST) {
      }
      run->turns++;
      usleep(static_cast<useconds_t>(turn_ms) * 1000);
    }
  });
  double start = now_s(), end = 0;
  std::thread capture([&] {
    double cpu0 = thread_cpu_s();
    // Until the traffic is over and then idle for kIdleMs.
    do {
      run->handled += netfilter_capture_run(&cap, kIdleMs);
    } while (!sent.load());
    run->cpu_s = thread_cpu_s() - cpu0;
    end = now_s();
  });
  long lo0 = loopback_tx_packets();
  run->send_s = traffic();
  run->lo_frames = loopback_tx_packets() - lo0;
  sent.store(true);
  capture.join();
  stop.store(true);
  agent.join();
  run->capture_s = end - start - kIdleMs / 1000.0;

  struct tpacket_stats stats = {};
  socklen_t len = sizeof(stats);
  getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &len);
  run->packets = stats.tp_packets;
  run->drops = stats.tp_drops;
  netfilter_capture_close(&cap);
  netfilter_reset(&net);
  return true;
}

long number_before(const std::string &text, const char *words) {
  size_t at = text.find(words);
  if (at == std::string::npos) return -1;
  size_t begin = text.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return strtol(text.c_str() + begin, nullptr, 10);
}

struct TcpdumpRun {
  double send_s = 0, cpu_s = 0;
  long captured = -1, dropped = -1, lo_frames = 0;
};

// The traffic captured by tcpdump writing to /dev/null, started and stopped by its pid;
// its CPU time from the kernel's account of the child.
bool tcpdump_run(const std::function<double()> &traffic, TcpdumpRun *run) {
  std::string tcpdump = find_tool("tcpdump");
  int err[2];
  if (tcpdump.empty() || pipe(err) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    close(err[0]);
    execl(tcpdump.c_str(), "tcpdump", "-i", "lo", "-n", "-w", "/dev/null",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(err[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while (out.find("listening on") == std::string::npos && (n = read(err[0], buf, sizeof(buf))) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  long lo0 = loopback_tx_packets();
  run->send_s = traffic();
  run->lo_frames = loopback_tx_packets() - lo0;
  usleep(kIdleMs * 1000);
  kill(pid, SIGINT);
  while ((n = read(err[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  struct rusage usage;
  memset(&usage, 0, sizeof(usage));
  wait4(pid, &status, 0, &usage);
  run->cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run->captured = number_before(out, " packets captured");
  run->dropped = number_before(out, " packets dropped by kernel");
  return run->captured >= 0;
}

void print_capture(const char *label, long frames, const CaptureRun &r) {
  printf("%s: %ld frames sent in %.3f s (%.0f/s)\n", label, frames, r.send_s,
         static_cast<double>(frames) / r.send_s);
  printf(
      "  capture loop: %llu frames handled in %.3f s = %.0f frames/s; socket saw %u, kernel "
      "drops %u; %ld report turns meanwhile; CPU %.3f s; %s\n",
      static_cast<unsigned long long>(r.handled), r.capture_s,
      static_cast<double>(r.handled) / r.capture_s, r.packets, r.drops, r.turns, r.cpu_s,
      r.ring ? "receive ring" : "frame by frame");
}

double per_million(double seconds, long frames) {
  return frames > 0 ? seconds * 1e6 / static_cast<double>(frames) : 0;
}

// Lines in the log files of dir.
long count_lines(const std::string &dir, long *suppressed) {
  long lines = 0;
  *suppressed = 0;
  DIR *d = opendir(dir.c_str());
  if (!d) return -1;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE *f = fopen((dir + e->d_name).c_str(), "r");
    if (!f) continue;
    char line[2048];
    while (fgets(line, sizeof(line), f)) {
      lines++;
      *suppressed += strstr(line, "suppressed ") != nullptr;
    }
    fclose(f);
  }
  closedir(d);
  return lines;
}

}  // namespace

// Frames over flows distinct flows without report turns (a period of the daemon is ten
// minutes long, so its seen table holds every flow): the CPU per frame as the table
// outgrows the processor's caches. idle_cpu_s: tcpdump's start and stop.
bool flows_row(long flows, long frames_run, double idle_cpu_s) {
  CaptureRun ours_best;
  double dump_best = 0;
  auto flood = [&] { return flows_flood(frames_run, flows); };
  for (int turn = 0; turn < kCpuTurns; turn++) {
    CaptureRun ours_turn;
    TcpdumpRun theirs_turn;
    if (!capture_run(flood, 0, &ours_turn) || !tcpdump_run(flood, &theirs_turn)) {
      printf("bench_capture: the flood over %ld flows failed\n", flows);
      return false;
    }
    if (turn == 0 || ours_turn.cpu_s < ours_best.cpu_s) ours_best = ours_turn;
    double theirs_cpu = theirs_turn.cpu_s - idle_cpu_s;
    if (turn == 0 || theirs_cpu < dump_best) dump_best = theirs_cpu;
  }
  printf(
      "flows flood CPU per 1M frames, %ld flows (least of %d runs): capture loop %.3f s (%.3f s "
      "for %ld frames, %llu handled); tcpdump %.3f s (%.3f s)\n",
      flows, kCpuTurns, per_million(ours_best.cpu_s, frames_run), ours_best.cpu_s, frames_run,
      static_cast<unsigned long long>(ours_best.handled), per_million(dump_best, frames_run),
      dump_best);
  return true;
}

int main(int argc, char **argv) {
  long frames = argc > 1 ? strtol(argv[1], nullptr, 10) : 200000;
  long bulk_mb = argc > 2 ? strtol(argv[2], nullptr, 10) : 300;
  // Only the row of this many flows, for profiling the capture thread on its own.
  long only_flows = argc > 3 ? strtol(argv[3], nullptr, 10) : 0;
  if (frames < 2) frames = 2;
  if (bulk_mb < 1) bulk_mb = 1;
  if (geteuid() != 0) {
    printf("bench_capture: needs root (packet socket, network namespace); nothing measured\n");
    return 0;
  }
  if (unshare(CLONE_NEWNET) != 0 || !loopback_up()) {
    printf("bench_capture: cannot make a private network namespace: %s\n", strerror(errno));
    return 1;
  }
  Senders senders;
  if (!open_senders(&senders)) {
    printf("bench_capture: cannot open the flood's sockets: %s\n", strerror(errno));
    return 1;
  }
  g_tav_debug = 0;
  printf("Each frame sent on loopback reaches a packet socket twice (outgoing and incoming);\n"
         "tcpdump counts it once. Half of each flood spreads over %d flows, half is one flow.\n",
         kManyFlows);

  // tcpdump's own start and stop, taken off each of its figures of CPU.
  TcpdumpRun idle_dump;
  if (!tcpdump_run([] { return 0.0; }, &idle_dump)) {
    printf("tcpdump: not run or no statistics\n");
    return 1;
  }
  printf("tcpdump start and stop without traffic: CPU %.3f s\n", idle_dump.cpu_s);
  if (only_flows > 0) return flows_row(only_flows, 5 * frames, idle_dump.cpu_s) ? 0 : 1;

  CaptureRun fast, paced;
  TcpdumpRun dump, dump_paced;
  auto half_flood = [&] { return udp_flood(senders, frames, 0, 0.5); };
  auto paced_flood = [&] { return udp_flood(senders, frames, kPacedRate, 0.5); };
  if (!capture_run(half_flood, kTurnPeriodMs, &fast) ||
      !capture_run(paced_flood, kTurnPeriodMs, &paced)) {
    printf("bench_capture: cannot open the packet socket\n");
    return 1;
  }
  print_capture("unpaced flood", frames, fast);
  print_capture("paced flood at 100000 frames/s", frames, paced);
  if (!tcpdump_run(half_flood, &dump) || !tcpdump_run(paced_flood, &dump_paced)) {
    printf("tcpdump: not run or no statistics\n");
    return 1;
  }
  double ours = static_cast<double>(fast.handled) / 2 / static_cast<double>(frames);
  double theirs = static_cast<double>(dump.captured) / static_cast<double>(frames);
  printf("tcpdump -w /dev/null, unpaced flood: %ld frames sent in %.3f s, %ld captured, %ld "
         "dropped by kernel\n",
         frames, dump.send_s, dump.captured, dump.dropped);
  printf("ratio of the flood captured, capture loop / tcpdump: %.3f (%.3f / %.3f)\n",
         theirs > 0 ? ours / theirs : 0.0, ours, theirs);
  // Sending competes with capturing for the loopback path, so the flood's own pace while
  // each captures compares their cost as well.
  double ours_rate = static_cast<double>(fast.handled) / 2 / fast.capture_s;
  double theirs_rate = static_cast<double>(dump.captured) / dump.send_s;
  printf("ratio of flood frames captured per second, capture loop / tcpdump: %.3f (%.0f / %.0f)\n",
         theirs_rate > 0 ? ours_rate / theirs_rate : 0.0, ours_rate, theirs_rate);
  printf(
      "paced drops at 100000 frames/s, logging off: capture loop %u of %u deliveries; "
      "tcpdump %ld of %ld frames\n",
      paced.drops, paced.packets, dump_paced.dropped, dump_paced.captured + dump_paced.dropped);

  // Every frame a flow candidate: the CPU the capture spends per frame. The machine's other
  // work disturbs single runs, so each side takes the least of a few turns in alternation.
  CaptureRun many;
  TcpdumpRun dump_many;
  double dump_many_cpu = 0;
  long many_frames = 5 * frames;
  auto many_flood = [&] { return udp_flood(senders, many_frames, 0, 1.0); };
  for (int turn = 0; turn < kCpuTurns; turn++) {
    CaptureRun ours_turn;
    TcpdumpRun theirs_turn;
    if (!capture_run(many_flood, kTurnPeriodMs, &ours_turn) ||
        !tcpdump_run(many_flood, &theirs_turn)) {
      printf("bench_capture: the many-flows flood failed\n");
      return 1;
    }
    if (turn == 0 || ours_turn.cpu_s < many.cpu_s) many = ours_turn;
    double theirs_cpu = theirs_turn.cpu_s - idle_dump.cpu_s;
    if (turn == 0 || theirs_cpu < dump_many_cpu) {
      dump_many = theirs_turn;
      dump_many_cpu = theirs_cpu;
    }
  }
  print_capture("many-flows flood", many_frames, many);
  printf(
      "many-flows flood CPU per 1M frames (least of %d runs): capture loop %.3f s (%.3f s for "
      "%ld frames); tcpdump %.3f s (%.3f s for %ld frames)\n",
      kCpuTurns, per_million(many.cpu_s, many_frames), many.cpu_s, many_frames,
      per_million(dump_many_cpu, many_frames), dump_many_cpu, many_frames);

  // The CPU per frame as the seen table outgrows the processor's caches.
  for (long flows : {1000L, 50000L, 200000L}) {
    if (!flows_row(flows, many_frames, idle_dump.cpu_s)) return 1;
  }

  // SYN and ICMP frames with logging on, without report turns (the queue stays full, as
  // between two info cycles of the daemon): every frame makes a line of its kind.
  char log_dir[] = "/tmp/bench-capture-log.XXXXXX";
  if (!mkdtemp(log_dir)) {
    printf("bench_capture: cannot make a log directory\n");
    return 1;
  }
  snprintf(g_data_log_dir, sizeof(g_data_log_dir), "%s/", log_dir);
  CaptureRun burst;
  TcpdumpRun dump_burst;
  long burst_frames = frames / 2;
  auto burst_flood = [&] { return syn_icmp_flood(burst_frames, kSynIcmpRate); };
  g_tav_debug = 1;
  bool burst_ok = capture_run(burst_flood, 0, &burst);
  g_tav_debug = 0;
  long suppressed = 0;
  long lines = count_lines(g_data_log_dir, &suppressed);
  g_data_log_dir[0] = '\0';
  std::string remove_logs = std::string("rm -rf '") + log_dir + "'";
  if (system(remove_logs.c_str()) != 0) printf("bench_capture: %s left behind\n", log_dir);
  if (!burst_ok || !tcpdump_run(burst_flood, &dump_burst)) {
    printf("bench_capture: the SYN and ICMP flood failed\n");
    return 1;
  }
  print_capture("SYN and ICMP flood at 50000 frames/s, logging on", burst_frames, burst);
  printf(
      "syn+icmp drops at 50000 frames/s, logging on: capture loop %u of %u deliveries, %ld log "
      "lines (%ld summaries); tcpdump %ld of %ld frames\n",
      burst.drops, burst.packets, lines, suppressed, dump_burst.dropped,
      dump_burst.captured + dump_burst.dropped);

  // A bulk TCP stream in real segments.
  bool mtu = set_loopback_mtu(kBulkMtu);
  std::string ethtool = find_tool("ethtool");
  std::string offloads_off = ethtool + " -K lo tso off gso off gro off >/dev/null 2>&1";
  bool offloads = !ethtool.empty() && system(offloads_off.c_str()) == 0;
  CaptureRun bulk;
  TcpdumpRun dump_bulk;
  long bulk_bytes = bulk_mb * 1000 * 1000;
  auto stream = [&] { return bulk_tcp(bulk_bytes); };
  if (!capture_run(stream, kTurnPeriodMs, &bulk) || !tcpdump_run(stream, &dump_bulk)) {
    printf("bench_capture: the bulk TCP stream failed\n");
    return 1;
  }
  print_capture("bulk TCP stream", bulk.lo_frames, bulk);
  double dump_bulk_cpu = dump_bulk.cpu_s - idle_dump.cpu_s;
  printf(
      "bulk tcp CPU per 1M frames (%ld MB, MTU %s, offloads %s): capture loop %.4f s (%.4f s "
      "for %ld frames); tcpdump %.3f s (%.3f s for %ld frames)\n",
      bulk_mb, mtu ? "1500" : "unchanged", offloads ? "off" : "on (no ethtool)",
      per_million(bulk.cpu_s, bulk.lo_frames), bulk.cpu_s, bulk.lo_frames,
      per_million(dump_bulk_cpu, dump_bulk.lo_frames), dump_bulk_cpu, dump_bulk.lo_frames);
  return 0;
}
