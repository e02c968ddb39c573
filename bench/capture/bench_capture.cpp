// Floods loopback in a private network namespace with UDP frames (many flows, then one
// flow repeated) and reports how fast the NETFILTER capture loop handles them, the
// kernel's drop count for its socket, and the same flood captured by tcpdump as a ratio.
// Needs root (packet sockets, network namespaces); prints a note and ends otherwise.
//   bench_capture [frames per flood, default 200000]
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "service_netfilter.h"
#include "tav_limits.h"

namespace {

constexpr int kManyFlows = 500;
constexpr uint16_t kSinkPort = 9999;
constexpr int kIdleMs = 300;          // the capture loop ends after this long without frames
constexpr int kTurnPeriodMs = 20;     // how often the stand-in agent drains a report turn
constexpr double kPacedRate = 100000;  // frames sent per second in the paced flood

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) close(s);
  return ok;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The flood's senders: many sockets for many flows, one socket for the repeated flow, all
// connected to a sink that never reads (its full queue drops them after the capture tap).
struct Senders {
  std::vector<int> many;
  int one = -1;
  int sink = -1;
};

bool open_senders(Senders *s) {
  s->sink = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sink = loopback(kSinkPort);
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

// Sends frames frames, the first half round robin over the many flows, the second half on
// the one flow; at rate frames per second when rate > 0, else as fast as possible.
// Returns the seconds it took.
double flood(const Senders &s, long frames, double rate) {
  static const char payload[18] = "tav-capture-bench";
  double start = now_s();
  for (long i = 0; i < frames; i++) {
    int fd = i < frames / 2 ? s.many[static_cast<size_t>(i) % s.many.size()] : s.one;
    while (send(fd, payload, sizeof(payload), 0) < 0 && errno == ENOBUFS) {
    }
    if (rate > 0 && (i % 100) == 99) {
      double due = start + static_cast<double>(i + 1) / rate;
      while (now_s() < due) {
      }
    }
  }
  return now_s() - start;
}

struct CaptureRun {
  double send_s = 0, capture_s = 0;
  uint64_t handled = 0;
  unsigned packets = 0, drops = 0;
  long turns = 0;
};

// One flood through the capture loop on its own socket, with a stand-in agent thread
// draining report turns meanwhile as the daemon's agent thread does.
bool capture_run(const Senders &s, long frames, double rate, CaptureRun *run) {
  int fd = netfilter_open_socket();
  if (fd < 0) return false;
  timeval idle = {0, kIdleMs * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof(idle));
  netfilter_reset();

  std::atomic<bool> stop{false};
  std::thread agent([&] {
    char state[TAV_STATE_TEXT_SIZE];
    while (!stop.load()) {
      int status = TAV_HOOK_FIRST;
      while (_netfilter_info(state, sizeof(state), &status) == 0 && status != TAV_HOOK_LAST) {
      }
      run->turns++;
      usleep(kTurnPeriodMs * 1000);
    }
  });
  double start = now_s(), end = 0;
  std::thread capture([&] {
    run->handled = netfilter_capture_loop(fd);
    end = now_s();
  });
  run->send_s = flood(s, frames, rate);
  capture.join();
  stop.store(true);
  agent.join();
  run->capture_s = end - start - kIdleMs / 1000.0;

  struct tpacket_stats stats = {};
  socklen_t len = sizeof(stats);
  getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &len);
  run->packets = stats.tp_packets;
  run->drops = stats.tp_drops;
  close(fd);
  netfilter_reset();
  return true;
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

long number_before(const std::string &text, const char *words) {
  size_t at = text.find(words);
  if (at == std::string::npos) return -1;
  size_t begin = text.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return strtol(text.c_str() + begin, nullptr, 10);
}

struct TcpdumpRun {
  double send_s = 0;
  long captured = -1, dropped = -1;
};

// The same flood captured by tcpdump writing to /dev/null, started and stopped by its pid.
bool tcpdump_run(const Senders &s, long frames, TcpdumpRun *run) {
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
  run->send_s = flood(s, frames, 0);
  usleep(kIdleMs * 1000);
  kill(pid, SIGINT);
  while ((n = read(err[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(err[0]);
  waitpid(pid, nullptr, 0);
  run->captured = number_before(out, " packets captured");
  run->dropped = number_before(out, " packets dropped by kernel");
  return run->captured >= 0;
}

void print_capture(const char *label, long frames, const CaptureRun &r) {
  printf("%s: %ld frames sent in %.3f s (%.0f/s)\n", label, frames, r.send_s,
         static_cast<double>(frames) / r.send_s);
  printf("  capture loop: %llu frames handled in %.3f s = %.0f frames/s; socket saw %u, kernel "
         "drops %u; %ld report turns meanwhile\n",
         static_cast<unsigned long long>(r.handled), r.capture_s,
         static_cast<double>(r.handled) / r.capture_s, r.packets, r.drops, r.turns);
}

}  // namespace

int main(int argc, char **argv) {
  long frames = argc > 1 ? strtol(argv[1], nullptr, 10) : 200000;
  if (frames < 2) frames = 2;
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
  printf("Each frame sent on loopback reaches a packet socket twice (outgoing and incoming);\n"
         "tcpdump counts it once. Half of each flood spreads over %d flows, half is one flow.\n",
         kManyFlows);

  CaptureRun fast, paced;
  TcpdumpRun dump;
  if (!capture_run(senders, frames, 0, &fast) || !capture_run(senders, frames, kPacedRate, &paced)) {
    printf("bench_capture: cannot open the packet socket\n");
    return 1;
  }
  print_capture("unpaced flood", frames, fast);
  print_capture("paced flood at 100000 frames/s", frames, paced);

  if (!tcpdump_run(senders, frames, &dump)) {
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
  return 0;
}
