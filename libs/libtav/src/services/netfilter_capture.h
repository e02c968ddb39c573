// The capture thread's receive paths (a memory-mapped receive ring, frame by frame where
// the kernel has none) and the limits on the log lines that network traffic causes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tav_log_limit.h"

// A TPACKET_V3 receive ring mapped from a packet socket: the kernel fills blocks of frames
// and hands each over whole; the thread walks a block in place and gives it back.
typedef struct {
  int fd;
  uint8_t *map;  // block_count blocks of block_size bytes
  size_t map_size;
  uint32_t block_size;
  uint32_t block_count;
  uint32_t next_block;  // the block the kernel fills or hands over next
} netfilter_ring_t;

// Sets up the receive ring on the packet socket fd. Returns 0, or -1 with errno set when
// the kernel (or an emulator) offers none; fd is then unchanged and can still be read
// frame by frame.
[[nodiscard]] int netfilter_ring_setup(int fd, netfilter_ring_t *ring);
// Unmaps the ring. The socket stays open.
void netfilter_ring_release(netfilter_ring_t *ring);
// Handles the frames of each block as the kernel hands it over. Runs until waiting for the
// socket fails ("recv date failed!" is logged then) or, when idle_ms is 0 or more, until
// no block came for idle_ms. Returns the number of frames handled.
uint64_t netfilter_ring_loop(netfilter_ring_t *ring, int idle_ms);

// Sets up the ring on fd, or logs once that there is none and leaves ring unmapped, so
// that the capture receives frame by frame.
void netfilter_ring_prepare(int fd, netfilter_ring_t *ring);

// Opens the capture's packet socket (all protocols, all interfaces, the filter attached)
// and, when ring is given, prepares its receive ring before the first frame can arrive.
// Returns the descriptor, or -1 after logging why.
int netfilter_open_capture(netfilter_ring_t *ring);

// The capture thread's work on the packet socket fd: through ring when it is mapped,
// else frame by frame. Returns the frames handled when the receive fails.
uint64_t netfilter_capture(int fd, netfilter_ring_t *ring);

// The kinds of line that a frame from the network makes the capture write. Each has its
// own limit (tav_log_limit), so that a flood writes a few lines a second and one summary.
typedef enum {
  NETFILTER_LINE_IPV4_ROOM,    // "no room for IPv4 header."
  NETFILTER_LINE_NOT_IPV4,     // "not IPv4, skipping"
  NETFILTER_LINE_IPV6_ROOM,    // "no room for IPv6 header."
  NETFILTER_LINE_NOT_IPV6,     // "not IPv6, skipping"
  NETFILTER_LINE_TCP_ROOM,     // "no room for IPv4 + TCP header, skip."
  NETFILTER_LINE_UDP_ROOM,     // "no room for IPv4 + UDP header, skip"
  NETFILTER_LINE_NOT_TCP_UDP,  // "not TCP/UDP, protocol: %d"
  NETFILTER_LINE_NEW_TCP,      // "find new link tcp."
  NETFILTER_LINE_KINDS
} netfilter_line_t;

// One line of a kind, under that kind's limit (g_netfilter.line_limits, service_netfilter.h).
#define netfilter_log_line(kind, ...) tav_log_limited(&g_netfilter.line_limits[kind], __VA_ARGS__)

// Writes the summary of every kind whose window has ended with lines suppressed, so that
// a burst's summary does not wait for the next line of its kind.
void netfilter_line_limits_flush_due(uint64_t now_ms);
// True when a kind has suppressed lines whose summary is still to be written.
bool netfilter_line_limits_pending(void);
// Forgets all windows and counts (netfilter_reset).
void netfilter_line_limits_reset(void);
