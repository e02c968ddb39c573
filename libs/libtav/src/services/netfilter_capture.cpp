// The NETFILTER capture: the raw packet socket with its kernel filter, the capture
// thread's receive paths (a memory-mapped ring, or frame by frame) and the service's init
// hook that starts it.
#include "netfilter_capture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common.h"
#include "netfilter_bpf.h"
#include "service_netfilter.h"

namespace {

const char kAnyDevice[] = "any";
// Room for bursts on the frame-by-frame path: a frame of a few dozen bytes takes about a
// kilobyte of the socket's receive buffer, so the default (about 200 KiB) holds only a
// millisecond of a busy link and any delay in scheduling the capture thread loses frames.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

// The receive ring, 2 MiB in all, sized for a small device. The kernel keeps these pages
// for the life of the socket, so the ring is no bigger than the bursts need: the filter
// passes only flow candidates (non-TCP traffic, connection attempts, DNS), and one of those
// takes 100-200 bytes of a block (header, address and the frame itself), so 2 MiB hold
// some 12,000 frames, over 60 ms of a 100,000 frames/s flood on loopback (which delivers
// every frame twice) while the thread is not scheduled. Each block handed over costs a
// wake-up, so blocks are large: 256 KiB hold about 1,800 small frames (or 170 full-sized
// Ethernet frames), which keeps a flood's wake-ups near a hundred a second; the kernel
// falls back to virtual memory for a block it cannot find whole on a fragmented device.
// 8 blocks let the kernel go on filling while the thread walks one.
constexpr uint32_t kRingBlockBytes = 256 * 1024;
constexpr uint32_t kRingBlocks = 8;
// Frames are packed into blocks of their own length in this ring version; the nominal
// frame size only has to divide the block.
constexpr uint32_t kRingFrameBytes = 2048;
// A block that is not full is handed over after this long. Flows wait for a report turn
// (every 10 minutes) anyway, so latency is of no concern; with light traffic this keeps
// the thread's wake-ups at 10 a second or fewer, and an idle link wakes it not at all
// (the kernel hands over no empty block).
constexpr uint32_t kRingBlockTimeoutMs = 100;

// Asks for the larger buffer, beyond the system's limit where the process may do so.
// Without it capture still works, only with less room, so a refusal is not an error.
void enlarge_receive_buffer(int fd) {
  int size = kReceiveBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
}

// Only what landed in the frame buffer is parsed, whatever length the kernel reports.
size_t capped(size_t len) {
  return len < NETFILTER_FRAME_BUF_SIZE ? len : NETFILTER_FRAME_BUF_SIZE;
}

struct tpacket_block_desc *ring_block(const netfilter_ring_t *ring, uint32_t index) {
  return reinterpret_cast<struct tpacket_block_desc *>(ring->map + static_cast<size_t>(index) *
                                                                       ring->block_size);
}

// The block's status word is shared with the kernel: read it before the frames it covers,
// and give the block back only after they have been read.
bool block_ready(const struct tpacket_block_desc *block) {
  return (__atomic_load_n(&block->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) != 0;
}

void block_release(struct tpacket_block_desc *block) {
  __atomic_store_n(&block->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
}

// Handles every frame of a block the kernel handed over, in place. Returns how many.
uint32_t walk_block(const netfilter_ring_t *ring, const struct tpacket_block_desc *block) {
  const uint8_t *base = reinterpret_cast<const uint8_t *>(block);
  uint32_t count = block->hdr.bh1.num_pkts;
  uint32_t offset = block->hdr.bh1.offset_to_first_pkt;
  uint32_t handled = 0;
  for (; handled < count; handled++) {
    // The kernel wrote these offsets; a block it handed over is never trusted to stay
    // inside the mapping unchecked.
    if (offset > ring->block_size - sizeof(struct tpacket3_hdr)) break;
    const struct tpacket3_hdr *hdr = reinterpret_cast<const struct tpacket3_hdr *>(base + offset);
    if (hdr->tp_mac > ring->block_size - offset ||
        hdr->tp_snaplen > ring->block_size - offset - hdr->tp_mac) {
      break;
    }
    // The kernel wrote the next frame on another processor: ask for it while this one
    // is handled.
    if (hdr->tp_next_offset != 0 && offset + hdr->tp_next_offset < ring->block_size - 128) {
      __builtin_prefetch(base + offset + hdr->tp_next_offset);
      __builtin_prefetch(base + offset + hdr->tp_next_offset + 64);
    }
    netfilter_handle_frame(base + offset + hdr->tp_mac, capped(hdr->tp_snaplen));
    if (hdr->tp_next_offset == 0) {
      handled++;
      break;
    }
    offset += hdr->tp_next_offset;
  }
  return handled;
}

// Once the ring is set up, frames go to its blocks and not to the socket's receive queue.
// Should one be found there all the same, it is handled rather than left to keep the
// socket readable for good.
uint64_t drain_queued_frames(int fd) {
  uint8_t frame[NETFILTER_FRAME_BUF_SIZE];
  uint64_t handled = 0;
  ssize_t received;
  while ((received = recv(fd, frame, sizeof(frame), MSG_DONTWAIT)) > 0) {
    netfilter_handle_frame(frame, capped(static_cast<size_t>(received)));
    handled++;
  }
  return handled;
}

// Waits until the socket has a block (or fails). 1 ready, 0 idle_ms passed, -1 failed.
int wait_for_block(int fd, int idle_ms) {
  for (;;) {
    // A burst's summary line is written when its window ends, not at the next line.
    int timeout = idle_ms;
    if (netfilter_line_limits_pending() && (timeout < 0 || timeout > TAV_LOG_LIMIT_WINDOW_MS)) {
      timeout = TAV_LOG_LIMIT_WINDOW_MS;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    int rc = poll(&pfd, 1, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (rc > 0) return (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) ? -1 : 1;
    netfilter_line_limits_flush_due(current_time_ms());
    if (idle_ms >= 0 && timeout == idle_ms) return 0;
  }
}

}  // namespace

void netfilter_line_limits_flush_due(uint64_t now_ms) {
  for (tav_log_limit_t &limit : g_netfilter.line_limits) {
    if (limit.suppressed != 0 && now_ms - limit.window_start_ms >= TAV_LOG_LIMIT_WINDOW_MS) {
      tav_log_limit_flush(&limit);
    }
  }
}

bool netfilter_line_limits_pending(void) {
  for (const tav_log_limit_t &limit : g_netfilter.line_limits) {
    if (limit.suppressed != 0) return true;
  }
  return false;
}

void netfilter_line_limits_reset(void) {
  memset(g_netfilter.line_limits, 0, sizeof(g_netfilter.line_limits));
}

int netfilter_open_capture(netfilter_ring_t *ring) {
  // Created for no protocol, the socket receives nothing until it is bound: the filter and
  // the ring are in place before the first frame, so none escapes the filter, and none is
  // lost when the ring is set up (which empties the socket's receive queue).
  int fd = socket(AF_PACKET, SOCK_RAW, 0);
  if (fd < 0) {
    tav_log_to_file("Create socket failed!\n");
    return -1;
  }
  if (netfilter_bpf_attach(fd) != 0) {
    tav_log_to_file("Attaching filter failed!\n");
    close(fd);
    return -1;
  }
  if (ring) netfilter_ring_prepare(fd, ring);
  enlarge_receive_buffer(fd);
  // Where no interface is named "any" the index is 0, which binds to all interfaces.
  struct sockaddr_ll addr;
  memset(&addr, 0, sizeof(addr));
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(if_nametoindex(kAnyDevice));
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
    tav_log_to_file("bind to device %s failed!\n", kAnyDevice);
    if (ring) netfilter_ring_release(ring);
    close(fd);
    return -1;
  }
  return fd;
}

int netfilter_open_socket(void) { return netfilter_open_capture(nullptr); }

void netfilter_ring_prepare(int fd, netfilter_ring_t *ring) {
  if (netfilter_ring_setup(fd, ring) != 0) {
    tav_log_to_file("no packet receive ring (%s), receiving frame by frame\n", strerror(errno));
  }
}

int netfilter_ring_setup(int fd, netfilter_ring_t *ring) {
  memset(ring, 0, sizeof(*ring));
  ring->fd = -1;
  int version = TPACKET_V3;
  if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0) return -1;
  struct tpacket_req3 req;
  memset(&req, 0, sizeof(req));
  req.tp_block_size = kRingBlockBytes;
  req.tp_block_nr = kRingBlocks;
  req.tp_frame_size = kRingFrameBytes;
  req.tp_frame_nr = kRingBlockBytes / kRingFrameBytes * kRingBlocks;
  req.tp_retire_blk_tov = kRingBlockTimeoutMs;
  if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) != 0) return -1;
  size_t size = static_cast<size_t>(kRingBlockBytes) * kRingBlocks;
  void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    int err = errno;
    // Without the mapping the ring is of no use; take it down so that frames go to the
    // receive queue again.
    memset(&req, 0, sizeof(req));
    setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req));
    errno = err;
    return -1;
  }
  ring->fd = fd;
  ring->map = static_cast<uint8_t *>(map);
  ring->map_size = size;
  ring->block_size = kRingBlockBytes;
  ring->block_count = kRingBlocks;
  ring->next_block = 0;
  return 0;
}

void netfilter_ring_release(netfilter_ring_t *ring) {
  if (ring->map) munmap(ring->map, ring->map_size);
  memset(ring, 0, sizeof(*ring));
  ring->fd = -1;
}

uint64_t netfilter_ring_loop(netfilter_ring_t *ring, int idle_ms) {
  uint64_t handled = 0;
  for (;;) {
    struct tpacket_block_desc *block = ring_block(ring, ring->next_block);
    if (!block_ready(block)) {
      int rc = wait_for_block(ring->fd, idle_ms);
      if (rc < 0) {
        tav_log_to_file("recv date failed!\n");
        return handled;
      }
      if (rc == 0) return handled;
      // Readable may also mean a frame in the receive queue; the block is tested again.
      if (!block_ready(block)) {
        handled += drain_queued_frames(ring->fd);
        continue;
      }
    }
    handled += walk_block(ring, block);
    block_release(block);
    ring->next_block = (ring->next_block + 1) % ring->block_count;
    if (netfilter_line_limits_pending()) netfilter_line_limits_flush_due(current_time_ms());
  }
}

uint64_t netfilter_capture_loop(int fd) {
  // Not cleared between frames: only the bytes received are parsed.
  uint8_t frame[NETFILTER_FRAME_BUF_SIZE];
  uint64_t handled = 0;
  for (;;) {
    ssize_t received = recv(fd, frame, sizeof(frame), 0);
    if (received < 1) {
      tav_log_to_file("recv date failed!\n");
      return handled;
    }
    netfilter_handle_frame(frame, capped(static_cast<size_t>(received)));
    handled++;
    if (netfilter_line_limits_pending()) netfilter_line_limits_flush_due(current_time_ms());
  }
}

uint64_t netfilter_capture(int fd, netfilter_ring_t *ring) {
  if (ring && ring->map) return netfilter_ring_loop(ring, -1);
  return netfilter_capture_loop(fd);
}

void *_afpacket_monitor_thread(void *) {
  if (g_netfilter.afpacket_fd != -1) netfilter_capture(g_netfilter.afpacket_fd, &g_netfilter.ring);
  return nullptr;
}

int _netfilter_init(void) {
  if (netfilter_mutex_setup() != 0) return -1;
  int fd = netfilter_open_capture(&g_netfilter.ring);
  if (fd < 0) return -1;
  g_netfilter.afpacket_fd = fd;
  pthread_t thread;
  int err = pthread_create(&thread, nullptr, _afpacket_monitor_thread, nullptr);
  if (err != 0) {
    tav_log_to_file("service netfilter pthread_create error.\n");
    g_netfilter.afpacket_fd = -1;
    netfilter_ring_release(&g_netfilter.ring);
    close(fd);
    return err;
  }
  // Runs for the life of the process; nobody waits for it.
  pthread_detach(thread);
  return 0;
}
