// The NETFILTER service: new network flows seen on a raw packet socket, and the texts of
// the packet preprocessors, queued by the capture thread and drained by the info hook.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>

#include <array>

#include "netfilter_capture.h"
#include "tav_limits.h"
#include "tav_service.h"

// One flow. The first NETFLOW_IDENTITY_SIZE bytes (addresses, ports, family, protocol,
// mark and the zero pad) are its identity for the duplicate test, so the record is always
// allocated zeroed.
typedef struct netflow_link {
  uint8_t src_addr[16];  // IPv4 fills the first 4 bytes
  uint8_t dst_addr[16];
  uint16_t src_port;  // network byte order; 0 for protocols without ports
  uint16_t dst_port;
  uint16_t family;  // AF_INET or AF_INET6
  uint16_t protocol;
  uint16_t flow_mark;  // always NETFLOW_MARK
  uint8_t zero[6];
  TAILQ_ENTRY(netflow_link) entry;
} netflow_link_t;

#define NETFLOW_IDENTITY_SIZE 48
#define NETFLOW_MARK 2

// One preprocessor text waiting for the next report turn.
#define CUSTOM_INFO_TEXT_SIZE 1024
typedef struct custom_info {
  char text[CUSTOM_INFO_TEXT_SIZE];
  uint32_t length;  // at most CUSTOM_INFO_TEXT_SIZE - 1
  TAILQ_ENTRY(custom_info) entry;
} custom_info_t;

TAILQ_HEAD(netflow_link_queue, netflow_link);
TAILQ_HEAD(custom_info_queue, custom_info);

// A packet preprocessor: looks at each frame's transport bytes and may produce a text.
// process returns 1 when it wrote a text to queue (possibly empty), 0 when the frame must
// not be recorded as a flow, anything else to pass the frame on untouched.
typedef struct {
  const char *name;
  int (*init)(void);
  int (*process)(const netflow_link_t *link, const uint8_t *l4, size_t l4_len, char *out,
                 size_t out_size);
} netfilter_pre_processor_t;

// Most preprocessor records the walk consults; the table ends with a null slot.
#define NETFILTER_MAX_PRE_PROCESSORS 8
extern const netfilter_pre_processor_t *netfilter_pre_processor_table[];

// Frames are received into a buffer of this size; longer ones are cut to it.
#define NETFILTER_FRAME_BUF_SIZE 4096

// Protocol names by IP protocol number; null where a number has no name.
extern const std::array<const char *, 256> prototo2str;

// Bits of the map of flows the capture thread has seen since the last turn began.
#define NETFILTER_SEEN_BITS 4096

// Everything of the service that changes while the daemon runs, one record per process.
typedef struct {
  // The queues and their counts, shared by the capture thread and the info hook, all
  // guarded by mutex. Only the capture thread raises the counts; the info hook takes
  // their values as the turn's to_report counts and sets them back to 0.
  pthread_mutex_t mutex;
  bool mutex_ready;
  struct netflow_link_queue link_queue;
  struct custom_info_queue custom_info_queue;
  int32_t link_count;
  int32_t custom_info_count;
  int32_t links_to_report;
  int32_t custom_infos_to_report;

  // New flows refused because the link queue was at its limit, since the last turn began.
  // A frame at a full queue is refused without the lock, so the capture thread tells a
  // flow it has seen in this turn (queued or refused) from a new one by a bitmap of flow
  // hashes that only it touches; two flows sharing a hash are counted once. The info hook
  // takes the count and starts a new turn, which clears the bitmap before its next use.
  uint64_t seen[NETFILTER_SEEN_BITS / 64];  // capture thread only
  uint32_t seen_turn;                       // capture thread only: the turn seen belongs to
  uint32_t turn;                            // raised by the info hook (atomic)
  int32_t links_refused;                    // atomic

  // The capture's packet socket and its receive ring (unmapped where the kernel offers
  // none), set by the init hook and then owned by the capture thread.
  int afpacket_fd;
  netfilter_ring_t ring;
  // The limits on the lines that frames make the capture write (capture thread only, and
  // tests and fuzzers that feed frames in its place).
  tav_log_limit_t line_limits[NETFILTER_LINE_KINDS];
} netfilter_state_t;

extern netfilter_state_t g_netfilter;

extern const tav_service_t service_netfilter;

// Service hooks.
int _netfilter_init(void);
int _netfilter_info(char *state, size_t state_size, int *status);

// Capture thread entry: runs netfilter_capture on g_netfilter.afpacket_fd.
void *_afpacket_monitor_thread(void *arg);

// Opens the raw packet socket for all protocols on all interfaces with the capture's
// filter attached (netfilter_bpf.h), without a receive ring (netfilter_capture.h).
// Returns the descriptor, or -1 after logging why.
int netfilter_open_socket(void);

// Receives frames from fd one by one and handles each until a receive fails (the path
// without a receive ring, netfilter_capture.h). Returns the number of frames handled.
uint64_t netfilter_capture_loop(int fd);

// Transport headers the capture reads the ports from.
#define NETFILTER_TCP_MIN_HEADER_LEN 20
#define NETFILTER_UDP_HEADER_LEN 8

// Protocol 0 is handled exactly like TCP (6).
[[nodiscard]] bool netfilter_is_tcp_like(uint16_t protocol);
// True when l4_len bytes hold a TCP header whose data offset lies within them.
[[nodiscard]] bool netfilter_tcp_fits(const uint8_t *l4, size_t l4_len);

// Handles one received frame of len bytes: parsing, preprocessors, link detection.
void netfilter_handle_frame(const uint8_t *frame, size_t len);

// Parses a frame down to the transport header. On success fills the identity fields of
// *link (which the caller has zeroed), points *l4 at the transport header and sets *l4_len
// to the bytes from there to the end of the frame, and returns 0. Returns -1 for a frame
// to drop, after logging why where there is a reason worth a line.
[[nodiscard]] int netfilter_parse_frame(const uint8_t *frame, size_t len, netflow_link_t *link,
                                        const uint8_t **l4, size_t *l4_len);

// Offers a parsed frame to every preprocessor of table and queues their texts. Returns 0
// when a preprocessor asked for the frame to be dropped, 1 otherwise.
int netfilter_run_pre_processors(const netfilter_pre_processor_t *const *table,
                                 const netflow_link_t *link, const uint8_t *l4, size_t l4_len);

// Decides whether a parsed frame is a new flow and queues a heap copy of it; a frame that
// is not queued costs neither an allocation nor, when the queue is full, the lock.
// Returns 1 when queued, else 0.
int netfilter_detect_link(const netflow_link_t *parsed, const uint8_t *l4, size_t l4_len);

// Writes a flow's "src|sport|dst|dport|mark|proto" text; unnamed protocols get unnamed.
// Returns the snprintf-style length of the full text.
int netflow_format(char *buf, size_t size, const netflow_link_t *link, const char *unnamed);

// Sets up g_netfilter.mutex once. Returns 0, or -1 when it cannot be created.
int netfilter_mutex_setup(void);

// Puts the service back as at process start for the next test: releases everything
// queued, zeroes the counts and the refusals, starts a new turn and forgets the line
// limits. The capture socket and its ring are left alone: a capture thread may be using
// them (tests, fuzzers, benchmark).
void netfilter_reset(void);
