// The NETFILTER capture: the raw packet socket, the capture thread's receive loop and the
// service's init hook that starts it.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common.h"
#include "service_netfilter.h"

int g_afpacket_fd = -1;

namespace {

// The socket filter accepts every packet, up to this many bytes of it.
constexpr uint32_t kFilterAcceptBytes = 0x40000;
const char kAnyDevice[] = "any";
// Room for bursts: a frame of a few dozen bytes takes about a kilobyte of the socket's
// receive buffer, so the default (about 200 KiB) holds only a millisecond of a busy
// link and any delay in scheduling the capture thread loses frames.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

// Asks for the larger buffer, beyond the system's limit where the process may do so.
// Without it capture still works, only with less room, so a refusal is not an error.
void enlarge_receive_buffer(int fd) {
  int size = kReceiveBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
}

}  // namespace

int netfilter_open_socket(void) {
  int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (fd < 0) {
    tav_log_to_file("Create socket failed!");
    return -1;
  }
  // Where no interface is named "any" the index is 0, which binds to all interfaces.
  struct sockaddr_ll addr;
  memset(&addr, 0, sizeof(addr));
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(if_nametoindex(kAnyDevice));
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
    tav_log_to_file("bind to device %s failed!", kAnyDevice);
    close(fd);
    return -1;
  }
  struct sock_filter accept_all[] = {{BPF_RET | BPF_K, 0, 0, kFilterAcceptBytes}};
  struct sock_fprog program = {1, accept_all};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) != 0) {
    tav_log_to_file("Attaching filter failed!");
    close(fd);
    return -1;
  }
  enlarge_receive_buffer(fd);
  return fd;
}

uint64_t netfilter_capture_loop(int fd) {
  uint8_t frame[NETFILTER_FRAME_BUF_SIZE];
  uint64_t handled = 0;
  for (;;) {
    memset(frame, 0, sizeof(frame));
    ssize_t received = recv(fd, frame, sizeof(frame), 0);
    if (received < 1) {
      tav_log_to_file("recv date failed!");
      return handled;
    }
    // Only what landed in the buffer is parsed, whatever length the socket reports.
    size_t len = static_cast<size_t>(received) < sizeof(frame) ? static_cast<size_t>(received)
                                                              : sizeof(frame);
    netfilter_handle_frame(frame, len);
    handled++;
  }
}

void *_afpacket_monitor_thread(void *) {
  if (g_afpacket_fd != -1) netfilter_capture_loop(g_afpacket_fd);
  return nullptr;
}

int _netfilter_init(void) {
  if (netfilter_mutex_setup() != 0) return -1;
  int fd = netfilter_open_socket();
  if (fd < 0) return -1;
  g_afpacket_fd = fd;
  pthread_t thread;
  int err = pthread_create(&thread, nullptr, _afpacket_monitor_thread, nullptr);
  if (err != 0) {
    tav_log_to_file("service netfilter pthread_create error.");
    g_afpacket_fd = -1;
    close(fd);
    return err;
  }
  // Runs for the life of the process; nobody waits for it.
  pthread_detach(thread);
  return 0;
}
