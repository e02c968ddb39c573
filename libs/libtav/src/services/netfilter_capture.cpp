// The capture: the packet socket with its kernel filter, the receive paths (a memory-
// mapped ring, or frame by frame) and the thread, handing each frame to a sink.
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
#include "tav_log_limit.h"

static_assert(NETFILTER_BPF_SNAP_BYTES == NETFILTER_FRAME_BUF_SIZE,
              "the filter keeps what the frame buffer holds");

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
// wake-up, so blocks are large: 512 KiB hold about 3,600 small frames (or 340 full-sized
// Ethernet frames), which keeps a flood's wake-ups near fifty a second; at 256 KiB the
// sleeping and waking of a flood of distinct flows cost the thread about a tenth of its
// time. The kernel falls back to virtual memory for a block it cannot find whole on a
// fragmented device. 4 blocks let the kernel go on filling 1.5 MiB while the thread
// walks one.
constexpr uint32_t kRingBlockBytes = 512 * 1024;
constexpr uint32_t kRingBlocks = 4;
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

// len: the bytes received; wire_len: the frame's length before the filter cut it.
netfilter_frame_t frame_of(const uint8_t *data, size_t len, size_t wire_len,
                           const struct sockaddr_ll *from) {
  return {data, capped(len), from->sll_hatype, from->sll_pkttype, wire_len > len ? wire_len : len};
}

void deliver(const netfilter_capture_t *cap, const uint8_t *data, size_t len, size_t wire_len,
             const struct sockaddr_ll *from) {
  netfilter_frame_t frame = frame_of(data, len, wire_len, from);
  cap->sink->frame(cap->ctx, &frame);
}

// The milliseconds until the sink's summaries are due, -1 for none.
int64_t sink_due_in(const netfilter_capture_t *cap) {
  return cap->sink->due_in ? cap->sink->due_in(cap->ctx) : -1;
}

void flush_due(const netfilter_capture_t *cap) {
  if (sink_due_in(cap) == 0) cap->sink->flush(cap->ctx);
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

// Where the kernel puts a frame's link-layer address (its link type and direction): right
// after the frame's header.
constexpr size_t kSllOffset = TPACKET_ALIGN(sizeof(struct tpacket3_hdr));

// How far ahead of the frame it reads the walk of a block asks for the block's lines: a
// flow candidate takes some 128 bytes of a block, so about eight frames on. The lines
// were written by the kernel on another processor, and asked for only one frame ahead
// they were still on their way when the frame was read.
constexpr uint32_t kRingReadAhead = 1024;

// Frames of a block gathered for a sink that takes them in a row.
constexpr size_t kBatch = NETFILTER_FRAME_BATCH;
struct batch_t {
  netfilter_frame_t frame[kBatch];
  size_t count;
};

void batch_flush(const netfilter_capture_t *cap, batch_t *batch) {
  if (batch->count > 0) cap->sink->frames(cap->ctx, batch->frame, batch->count);
  batch->count = 0;
}

// Hands a frame of the ring to the sink, in a batch when it takes them so.
void deliver_in_block(const netfilter_capture_t *cap, batch_t *batch, const uint8_t *data,
                      size_t len, size_t wire_len, const struct sockaddr_ll *from) {
  if (!cap->sink->frames) {
    deliver(cap, data, len, wire_len, from);
    return;
  }
  batch->frame[batch->count++] = frame_of(data, len, wire_len, from);
  if (batch->count == kBatch) batch_flush(cap, batch);
}

// Handles every frame of a block the kernel handed over, in place. Returns how many.
uint32_t walk_block(const netfilter_capture_t *cap, const struct tpacket_block_desc *block) {
  const netfilter_ring_t *ring = &cap->ring;
  const uint8_t *base = reinterpret_cast<const uint8_t *>(block);
  uint32_t count = block->hdr.bh1.num_pkts;
  uint32_t offset = block->hdr.bh1.offset_to_first_pkt;
  uint32_t handled = 0;
  batch_t batch;
  batch.count = 0;
  for (; handled < count; handled++) {
    // The kernel wrote these offsets; a block it handed over is never trusted to stay
    // inside the mapping unchecked.
    if (offset > ring->block_size - kSllOffset - sizeof(struct sockaddr_ll)) break;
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
    // Frames lie one after the other in the block: ask for those a few further on as
    // well, so that the next frame's lines are on their way before it is read.
    if (offset + kRingReadAhead + 128 < ring->block_size) {
      __builtin_prefetch(base + offset + kRingReadAhead);
      __builtin_prefetch(base + offset + kRingReadAhead + 64);
    }
    const struct sockaddr_ll *from =
        reinterpret_cast<const struct sockaddr_ll *>(base + offset + kSllOffset);
    deliver_in_block(cap, &batch, base + offset + hdr->tp_mac, hdr->tp_snaplen, hdr->tp_len, from);
    if (hdr->tp_next_offset == 0) {
      handled++;
      break;
    }
    offset += hdr->tp_next_offset;
  }
  // The block goes back to the kernel after this: every frame of it is handled first.
  batch_flush(cap, &batch);
  return handled;
}

// Receives one frame with its link-layer address and its length on the wire (from the
// kernel's auxiliary data, asked for at open; the frame's own length without it). The
// frame's length, 0 when nothing was waiting (MSG_DONTWAIT), or -1 when the receive failed.
ssize_t receive_one(int fd, uint8_t *frame, size_t size, struct sockaddr_ll *from, int flags,
                    size_t *wire_len) {
  memset(from, 0, sizeof(*from));
  struct iovec iov = {frame, size};
  union {
    struct cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(struct tpacket_auxdata))];
  } control;
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_name = from;
  msg.msg_namelen = sizeof(*from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.bytes;
  msg.msg_controllen = sizeof(control.bytes);
  ssize_t received = recvmsg(fd, &msg, flags);
  if (received < 0 && (flags & MSG_DONTWAIT) && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  *wire_len = received > 0 ? static_cast<size_t>(received) : 0;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); received > 0 && c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA ||
        c->cmsg_len < CMSG_LEN(sizeof(struct tpacket_auxdata))) {
      continue;
    }
    struct tpacket_auxdata aux;
    memcpy(&aux, CMSG_DATA(c), sizeof(aux));
    *wire_len = aux.tp_len;
  }
  return received;
}

// Once the ring is set up, frames go to its blocks and not to the socket's receive queue.
// Should one be found there all the same, it is handled rather than left to keep the
// socket readable for good.
uint64_t drain_queued_frames(const netfilter_capture_t *cap) {
  uint8_t frame[NETFILTER_FRAME_BUF_SIZE];
  struct sockaddr_ll from;
  uint64_t handled = 0;
  size_t wire_len = 0;
  ssize_t received;
  while ((received = receive_one(cap->fd, frame, sizeof(frame), &from, MSG_DONTWAIT, &wire_len)) >
         0) {
    deliver(cap, frame, static_cast<size_t>(received), wire_len, &from);
    handled++;
  }
  return handled;
}

// Waits until the socket has a block (or fails). 1 ready, 0 idle_ms passed, -1 failed.
int wait_for_block(const netfilter_capture_t *cap, int idle_ms) {
  for (;;) {
    // A burst's summary line is written when its window ends, not at the next line.
    int timeout = idle_ms;
    const int64_t due = sink_due_in(cap);
    if (due >= 0 && (timeout < 0 || due < timeout)) timeout = static_cast<int>(due);
    struct pollfd pfd = {cap->fd, POLLIN, 0};
    int rc = poll(&pfd, 1, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (rc > 0) return (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) ? -1 : 1;
    flush_due(cap);
    if (idle_ms >= 0 && timeout == idle_ms && due != idle_ms) return 0;
  }
}

int ring_setup(int fd, netfilter_ring_t *ring) {
  memset(ring, 0, sizeof(*ring));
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
  ring->map = static_cast<uint8_t *>(map);
  ring->map_size = size;
  ring->block_size = kRingBlockBytes;
  ring->block_count = kRingBlocks;
  ring->next_block = 0;
  return 0;
}

uint64_t ring_loop(netfilter_capture_t *cap, int idle_ms) {
  netfilter_ring_t *ring = &cap->ring;
  uint64_t handled = 0;
  for (;;) {
    struct tpacket_block_desc *block = ring_block(ring, ring->next_block);
    if (!block_ready(block)) {
      int rc = wait_for_block(cap, idle_ms);
      if (rc < 0) {
        tav_log_to_file("recv date failed!\n");
        return handled;
      }
      if (rc == 0) return handled;
      // Readable may also mean a frame in the receive queue; the block is tested again.
      if (!block_ready(block)) {
        handled += drain_queued_frames(cap);
        continue;
      }
    }
    handled += walk_block(cap, block);
    block_release(block);
    ring->next_block = (ring->next_block + 1) % ring->block_count;
    flush_due(cap);
  }
}

uint64_t frame_loop(netfilter_capture_t *cap, int idle_ms) {
  // Not cleared between frames: only the bytes received are parsed.
  uint8_t frame[NETFILTER_FRAME_BUF_SIZE];
  struct sockaddr_ll from;
  uint64_t handled = 0;
  for (;;) {
    if (idle_ms >= 0 || sink_due_in(cap) >= 0) {
      int rc = wait_for_block(cap, idle_ms);
      if (rc == 0) return handled;
      if (rc < 0) {
        tav_log_to_file("recv date failed!\n");
        return handled;
      }
    }
    size_t wire_len = 0;
    ssize_t received = receive_one(cap->fd, frame, sizeof(frame), &from, 0, &wire_len);
    if (received < 1) {
      tav_log_to_file("recv date failed!\n");
      return handled;
    }
    deliver(cap, frame, static_cast<size_t>(received), wire_len, &from);
    handled++;
    flush_due(cap);
  }
}

void *capture_thread(void *arg) {
  netfilter_capture_run(static_cast<netfilter_capture_t *>(arg), -1);
  return nullptr;
}

}  // namespace

int netfilter_capture_open(netfilter_capture_t *cap, bool with_ring) {
  memset(&cap->ring, 0, sizeof(cap->ring));
  cap->fd = -1;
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
  // Frames received one by one carry their length on the wire as auxiliary data, so that
  // a frame cut to the buffer is known as such (the ring's frame headers say it anyway).
  int aux = 1;
  setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &aux, sizeof(aux));
  if (with_ring && ring_setup(fd, &cap->ring) != 0) {
    tav_log_to_file("no packet receive ring (%s), receiving frame by frame\n", strerror(errno));
  }
  enlarge_receive_buffer(fd);
  // Where no interface is named "any" the index is 0, which binds to all interfaces.
  struct sockaddr_ll addr;
  memset(&addr, 0, sizeof(addr));
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(if_nametoindex(kAnyDevice));
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
    tav_log_to_file("bind to device %s failed!\n", kAnyDevice);
    cap->fd = fd;
    netfilter_capture_close(cap);
    return -1;
  }
  cap->fd = fd;
  return 0;
}

void netfilter_capture_close(netfilter_capture_t *cap) {
  if (cap->ring.map) munmap(cap->ring.map, cap->ring.map_size);
  memset(&cap->ring, 0, sizeof(cap->ring));
  if (cap->fd >= 0) close(cap->fd);
  cap->fd = -1;
}

uint64_t netfilter_capture_run(netfilter_capture_t *cap, int idle_ms) {
  if (cap->fd < 0 || !cap->sink) return 0;
  return cap->ring.map ? ring_loop(cap, idle_ms) : frame_loop(cap, idle_ms);
}

int netfilter_capture_start(netfilter_capture_t *cap) {
  pthread_t thread;
  int err = pthread_create(&thread, nullptr, capture_thread, cap);
  if (err != 0) return err;
  // Runs for the life of the process; nobody waits for it.
  pthread_detach(thread);
  return 0;
}

uint64_t netfilter_capture_drops(const netfilter_capture_t *cap) {
  if (cap->fd < 0) return 0;
  // Reading the counts starts them again; the ring's and the queue's share the layout of
  // their first two fields.
  struct tpacket_stats_v3 stats;
  memset(&stats, 0, sizeof(stats));
  socklen_t len = sizeof(stats);
  if (getsockopt(cap->fd, SOL_PACKET, PACKET_STATISTICS, &stats, &len) != 0) return 0;
  return stats.tp_drops;
}
