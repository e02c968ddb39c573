// The capture: the raw packet socket with its kernel filter, a memory-mapped receive ring
// (or frame by frame where the kernel has none), and the thread that hands every frame
// with its link type and direction to a sink. It knows nothing of what the frames mean.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netfilter_frame.h"

// Where the capture's frames go.
typedef struct {
  void (*frame)(void *ctx, const netfilter_frame_t *frame);
  // Optional: the milliseconds until the sink has log summaries due (-1: none), and the
  // call that writes them, so that a burst's summary does not wait for the next frame.
  int64_t (*due_in)(void *ctx);
  void (*flush)(void *ctx);
  // Optional: count frames in a row of one ring block, in place of frame for each.
  void (*frames)(void *ctx, const netfilter_frame_t *frames, size_t count);
} netfilter_sink_t;

// A TPACKET_V3 receive ring mapped from a packet socket: the kernel fills blocks of frames
// and hands each over whole; the thread walks a block in place and gives it back.
typedef struct {
  uint8_t *map;  // block_count blocks of block_size bytes; null without a ring
  size_t map_size;
  uint32_t block_size;
  uint32_t block_count;
  uint32_t next_block;  // the block the kernel fills or hands over next
} netfilter_ring_t;

typedef struct {
  int fd;  // -1 until opened
  netfilter_ring_t ring;
  const netfilter_sink_t *sink;
  void *ctx;
} netfilter_capture_t;

// Opens the packet socket for all protocols on all interfaces, the filter attached and,
// with_ring, its receive ring set up before the first frame can arrive (logged once when
// the kernel or an emulator offers none). Returns 0, or -1 after logging why.
[[nodiscard]] int netfilter_capture_open(netfilter_capture_t *cap, bool with_ring);
// Unmaps the ring and closes the socket.
void netfilter_capture_close(netfilter_capture_t *cap);
// Hands every frame to the sink until receiving fails ("recv date failed!" is logged then)
// or, when idle_ms is 0 or more, until nothing came for idle_ms. Returns the frames handled.
uint64_t netfilter_capture_run(netfilter_capture_t *cap, int idle_ms);
// Starts a detached thread that runs the capture for good. Returns 0 or the error number.
int netfilter_capture_start(netfilter_capture_t *cap);
// The frames the kernel dropped (its ring or receive queue full) since the last call.
[[nodiscard]] uint64_t netfilter_capture_drops(const netfilter_capture_t *cap);
