// The capture on real sockets: the frame-by-frame loop over a datagram socket pair (where
// no receive ring can be had), the init without the right to open a packet socket, and (as
// root) the receive ring and the whole capture thread on loopback inside a network
// namespace of the test's own, with real DNS answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "log_capture.h"
#include "loopback.h"
#include "netfilter_capture.h"
#include "netfilter_fixtures.h"
#include "service_netfilter.h"
#include "temp_dir.h"

namespace {

// A capture over n's flow state on a socket of the test's own.
netfilter_capture_t capture_on(netfilter_service_t *n, int fd) {
  return {fd, {}, &netfilter_flows_sink, &n->flows};
}

// Frame by frame, as where the kernel offers no ring. A socket that is no packet socket
// tells no link type, so each frame is one the parser does not know: counted, not parsed.
TEST(CaptureLoop, HandlesEachFrameUntilReceiveFails) {
  LogCapture log;
  NetfilterRecord net;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  Bytes syn = ipv4_frame(IPPROTO_TCP, "10.0.0.1", "10.0.0.2", tcp_header(40000, 80, kTcpSyn));
  // Longer than the receive buffer: only its first bytes are parsed.
  Bytes big = ipv4_frame(IPPROTO_UDP, "10.0.0.3", "10.0.0.4",
                         udp_header(7, 8, 6000) + Bytes(6000, 0xAB));
  ASSERT_EQ(send(sv[1], syn.data(), syn.size(), 0), static_cast<ssize_t>(syn.size()));
  ASSERT_EQ(send(sv[1], big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
  close(sv[1]);
  netfilter_capture_t cap = capture_on(net.get(), sv[0]);
  EXPECT_EQ(netfilter_capture_run(&cap, -1), 2u);
  close(sv[0]);
  EXPECT_TRUE(log.has("recv date failed!"));
  EXPECT_EQ(drain_turn(net.get()),
            std::vector<std::string>{"netflow_dropped:flows=0,dns=0,frames=2,kernel=0"});
}

TEST(CaptureLoop, EndsAtOnceWithoutSocket) {
  NetfilterRecord net;
  netfilter_capture_t cap = capture_on(net.get(), -1);
  EXPECT_EQ(netfilter_capture_run(&cap, -1), 0u);
}

TEST(NetfilterInit, FailsWithoutTheRightToCapture) {
  LogCapture log;
  // The child runs unprivileged, so it must be able to write the log.
  chmod(log.dir().c_str(), 0777);
  ChildResult child = run_child([](int) {
    if (geteuid() == 0 && setuid(65534) != 0) return 3;
    NetfilterRecord net;
    int rc = netfilter_init(net.get());
    return rc == -1 && net.get()->capture.fd == -1 ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 0);
  EXPECT_TRUE(log.has("Create socket failed!"));
}

TEST(NetfilterSocket, HasRoomForBursts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: packet sockets";
  NetfilterRecord net;
  netfilter_capture_t cap = capture_on(net.get(), -1);
  ASSERT_EQ(netfilter_capture_open(&cap, false), 0);
  int size = 0;
  socklen_t len = sizeof(size);
  ASSERT_EQ(getsockopt(cap.fd, SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
  netfilter_capture_close(&cap);
  // Far above the system's default of about 200 KiB (the kernel reports twice the request).
  EXPECT_GE(size, 4 * 1024 * 1024);
}

// ---- Live capture inside a private network namespace ---------------------------------

uint16_t local_port(int s) {
  sockaddr_in a = {};
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

int bound_socket(int type, int protocol = 0) {
  int s = socket(AF_INET, type, protocol);
  sockaddr_in a = loopback_address(0);
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    close(s);
    return -1;
  }
  return s;
}

void receive_timeout(int s, int ms) {
  timeval tv = {ms / 1000, (ms % 1000) * 1000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

std::string flow(uint16_t sport, uint16_t dport, const char *proto) {
  return "netflow:127.0.0.1|" + std::to_string(sport) + "|127.0.0.1|" + std::to_string(dport) +
         "|2|" + proto;
}

bool send_ping() {
  int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (s < 0) return false;
  uint8_t echo[8] = {ICMP_ECHO, 0, 0, 0, 0x12, 0x34, 0, 1};
  uint32_t sum = 0;
  for (size_t i = 0; i < sizeof(echo); i += 2) sum += (echo[i] << 8) | echo[i + 1];
  sum = (sum & 0xFFFF) + (sum >> 16);
  uint16_t check = htons(static_cast<uint16_t>(~sum));
  memcpy(echo + 2, &check, 2);
  sockaddr_in to = loopback_address(0);
  bool ok = sendto(s, echo, sizeof(echo), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) ==
            static_cast<ssize_t>(sizeof(echo));
  close(s);
  return ok;
}

// A UDP request and its reply; gives the expected flow or an empty text.
std::string udp_exchange() {
  int server = bound_socket(SOCK_DGRAM), client = bound_socket(SOCK_DGRAM);
  std::string expected;
  if (server >= 0 && client >= 0) {
    receive_timeout(server, 2000);
    receive_timeout(client, 2000);
    sockaddr_in to = loopback_address(local_port(server));
    char buf[16];
    sockaddr_in from = {};
    socklen_t from_len = sizeof(from);
    if (sendto(client, "ping", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 4 &&
        recvfrom(server, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &from_len) == 4 &&
        sendto(server, "pong", 4, 0, reinterpret_cast<sockaddr *>(&from), from_len) == 4 &&
        recv(client, buf, sizeof(buf), 0) == 4) {
      expected = flow(local_port(client), local_port(server), "udp");
    }
  }
  if (server >= 0) close(server);
  if (client >= 0) close(client);
  return expected;
}

std::string tcp_connection() {
  int listener = bound_socket(SOCK_STREAM), client = bound_socket(SOCK_STREAM);
  std::string expected;
  if (listener >= 0 && client >= 0 && listen(listener, 1) == 0) {
    sockaddr_in to = loopback_address(local_port(listener));
    if (connect(client, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0) {
      int conn = accept(listener, nullptr, nullptr);
      if (conn >= 0) {
        expected = flow(local_port(client), local_port(listener), "tcp");
        close(conn);
      }
    }
  }
  if (listener >= 0) close(listener);
  if (client >= 0) close(client);
  return expected;
}

std::string find_dnsmasq() {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/dnsmasq";
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

pid_t start_dnsmasq(const std::string &binary, const std::string &hosts) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
  }
  std::string addn = "--addn-hosts=" + hosts;
  execl(binary.c_str(), "dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
        "--no-hosts", addn.c_str(), "--listen-address=127.0.0.1", "--bind-interfaces",
        "--port=53", "--pid-file=", "--cache-size=0", static_cast<char *>(nullptr));
  _exit(127);
}

Bytes dns_query(uint16_t id, const std::string &name) {
  Bytes q = dns_header(kDnsQuery, 1, 0) + dns_question(name);
  q[0] = static_cast<uint8_t>(id >> 8);
  q[1] = static_cast<uint8_t>(id);
  return q;
}

// Asks over UDP until the server answers (it may still be starting). Gives the flow text.
std::string udp_dns_query(const std::string &name) {
  int s = bound_socket(SOCK_DGRAM);
  if (s < 0) return "";
  receive_timeout(s, 200);
  sockaddr_in to = loopback_address(53);
  Bytes q = dns_query(0x4242, name);
  std::string expected;
  for (int attempt = 0; attempt < 50 && expected.empty(); attempt++) {
    uint8_t reply[512];
    if (sendto(s, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) < 0) break;
    if (recv(s, reply, sizeof(reply), 0) > 12) expected = flow(local_port(s), 53, "udp");
  }
  close(s);
  return expected;
}

std::string tcp_dns_query(const std::string &name) {
  int s = bound_socket(SOCK_STREAM);
  if (s < 0) return "";
  receive_timeout(s, 2000);
  sockaddr_in to = loopback_address(53);
  std::string expected;
  Bytes q = dns_query(0x4343, name);
  Bytes framed = Bytes{0, static_cast<uint8_t>(q.size())} + q;
  uint8_t reply[512];
  if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0 &&
      send(s, framed.data(), framed.size(), 0) == static_cast<ssize_t>(framed.size()) &&
      recv(s, reply, sizeof(reply), 0) > 14) {
    expected = flow(local_port(s), 53, "tcp");
  }
  close(s);
  return expected;
}

bool wait_for_queued(netfilter_service_t *n, const std::string &text) {
  for (int waited_ms = 0; waited_ms < 10000; waited_ms += 20) {
    bool found = false;
    pthread_mutex_lock(&n->flows.mutex);
    for (uint32_t i = 0; i < n->flows.kept_flows.count; i++) {
      char shown[256];
      netflow_format(shown, sizeof(shown), &n->flows.flows[i], "unknow");
      found |= text == std::string("netflow:") + shown;
    }
    pthread_mutex_unlock(&n->flows.mutex);
    if (found) return true;
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

// Sends one datagram from a fresh socket to a sink on loopback; gives its flow text. The
// sink is never read.
std::string udp_datagram(int sink, size_t payload) {
  int s = bound_socket(SOCK_DGRAM);
  if (s < 0) return "";
  sockaddr_in to = loopback_address(local_port(sink));
  std::vector<char> data(payload, 'r');
  std::string expected;
  if (sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) ==
      static_cast<ssize_t>(data.size())) {
    expected = flow(local_port(s), local_port(sink), "udp");
  }
  close(s);
  return expected;
}

// The lines "want TEXT" and "got TEXT" of a capture child, each kind in its order; a line
// that starts with "error" fails the test.
struct WantAndGot {
  std::vector<std::string> want, got;
};

WantAndGot want_and_got(const std::string &out) {
  WantAndGot lines;
  std::stringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("want ", 0) == 0) lines.want.push_back(line.substr(5));
    if (line.rfind("got ", 0) == 0) lines.got.push_back(line.substr(4));
    EXPECT_NE(line.rfind("error", 0), 0u) << line;
  }
  return lines;
}

// The ring on its own (in a private network namespace): frames through it, and one longer
// than the frame buffer, which the filter cuts to the 4096 bytes the parser reads.
int ring_capture(int out) {
  NetfilterRecord net;
  int sink = bound_socket(SOCK_DGRAM);
  netfilter_capture_t cap = capture_on(net.get(), -1);
  if (netfilter_capture_open(&cap, true) != 0 || sink < 0) {
    say(out, "error cannot open the sockets");
    return 1;
  }
  if (!cap.ring.map) {
    say(out, "skip no packet receive ring here");
    return kChildSkipExit;
  }
  std::vector<std::string> want = {udp_datagram(sink, 4), udp_datagram(sink, 100),
                                   udp_datagram(sink, 6000)};
  // Loopback delivers each frame twice (outgoing and incoming).
  uint64_t handled = netfilter_capture_run(&cap, 500);
  say(out, "handled " + std::to_string(handled));
  netfilter_capture_close(&cap);
  close(sink);
  for (std::string &w : want) {
    say(out, "want " + (w.empty() ? std::string("error traffic failed") : w));
  }
  for (const std::string &text : drain_turn(net.get())) say(out, "got " + text);
  return 0;
}

TEST(RingCapture, HandlesEachFrameOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: packet sockets and network namespaces";
  LogCapture log;
  ChildResult child = run_in_private_network(ring_capture);
  ASSERT_CHILD_SUCCEEDED(child);
  WantAndGot lines = want_and_got(child.out);
  // In the order the frames came, each flow once.
  EXPECT_EQ(lines.got, lines.want) << child.out;
  EXPECT_NE(child.out.find("handled 6\n"), std::string::npos) << child.out;
  EXPECT_EQ(log.text().find("receiving frame by frame"), std::string::npos) << log.text();
  EXPECT_FALSE(log.has("recv date failed!"));
}

// What the child does (in a private network namespace): everything it finds is written to
// out as "want"/"got" lines.
int live_capture(int out) {
  std::string dnsmasq = find_dnsmasq();
  if (dnsmasq.empty()) {
    say(out, "error dnsmasq not found");
    return 1;
  }
  TempDir dir("tav-netfilter-dns");
  std::string hosts = dir.file("hosts");
  write_file(hosts, "10.1.2.3 host.test\n10.1.2.4 host.test\n10.1.2.5 tcp.test\n");

  // Whether this kernel offers the ring the capture thread will use.
  NetfilterRecord probe_record;
  netfilter_capture_t probe = capture_on(probe_record.get(), -1);
  bool has_ring = netfilter_capture_open(&probe, true) == 0 && probe.ring.map;
  netfilter_capture_close(&probe);
  say(out, has_ring ? "ring yes" : "ring no");

  // The capture thread runs until this child process ends, so its record is never freed.
  netfilter_service_t *net = (new NetfilterRecord)->get();
  int rc = netfilter_init(net);
  if (rc != 0) {
    say(out, "error netfilter_init gave " + std::to_string(rc));
    return 1;
  }
  pid_t server = start_dnsmasq(dnsmasq, hosts);
  // The DNS server first: asking it until it answers may draw ICMP errors, which are the
  // same ICMP flow as the ping.
  std::string udp_dns = udp_dns_query("host.test");
  std::vector<std::string> want = {
      udp_dns, tcp_dns_query("tcp.test"),
      send_ping() ? "netflow:127.0.0.1|0|127.0.0.1|0|2|icmp" : "", udp_exchange(),
      tcp_connection()};
  if (server > 0) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  }
  for (std::string &w : want) {
    if (w.empty()) w = "error traffic failed";
    say(out, "want " + w);
  }
  // Frames are handled in the order they were seen, so once the last flow is queued every
  // earlier frame (the second copy of each on loopback included) has been handled. Only
  // then are the queues drained, so a late copy cannot count as a new flow.
  std::string last = udp_exchange();
  if (!wait_for_queued(net, last)) say(out, "error last flow never queued: " + last);
  std::multiset<std::string> got;
  for (std::vector<std::string> turn = drain_turn(net); !turn.empty(); turn = drain_turn(net)) {
    got.insert(turn.begin(), turn.end());
  }
  for (const std::string &text : got) say(out, "got " + text);
  return 0;
}

TEST(LiveCapture, FlowsAndDnsAnswersOnLoopback) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: packet sockets and network namespaces";
  LogCapture log;
  ChildResult child = run_in_private_network(live_capture);
  ASSERT_CHILD_SUCCEEDED(child);
  WantAndGot lines = want_and_got(child.out);
  const std::vector<std::string> &want = lines.want;
  std::multiset<std::string> got(lines.got.begin(), lines.got.end());
  ASSERT_EQ(want.size(), 5u) << child.out;
  // Each flow once, however many frames it had in both directions.
  for (const std::string &w : want) EXPECT_EQ(got.count(w), 1u) << w << "\n" << child.out;
  EXPECT_EQ(got.count("dns:tcp.test|10.1.2.5"), 1u) << child.out;
  EXPECT_EQ(got.count("dns:host.test|10.1.2.3|10.1.2.4") + got.count("dns:host.test|10.1.2.4|10.1.2.3"),
            1u)
      << child.out;
  EXPECT_TRUE(log.has("not TCP/UDP, protocol: 1"));
  EXPECT_TRUE(log.has("find new link tcp."));
  // Through the ring wherever the kernel has one.
  if (child.out.find("ring yes\n") != std::string::npos) {
    EXPECT_EQ(log.text().find("receiving frame by frame"), std::string::npos) << log.text();
  }
}

}  // namespace
