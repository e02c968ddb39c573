// The flow state of the capture: what the capture thread keeps of each period's traffic
// (new flows and the preprocessors' texts, at most NETFILTER_QUEUE_LIMIT of each), what it
// had to leave out, and the report turn that drains it. One record holds all of it; the
// daemon keeps one (service_netfilter.h), tests and fuzzers make their own.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "netfilter_frame.h"
#include "tav_limits.h"
#include "tav_log_limit.h"

// One preprocessor text.
#define CUSTOM_INFO_TEXT_SIZE 1024
typedef struct {
  char text[CUSTOM_INFO_TEXT_SIZE];
  uint32_t length;  // at most CUSTOM_INFO_TEXT_SIZE - 1
} custom_info_t;

// A packet preprocessor: looks at each frame's transport bytes and may produce a text.
// process returns one of the results below (any other passes the frame on untouched). A
// preprocessor of one port is consulted only for frames to or from it, which spares every
// other frame the calls.
enum {
  NETFILTER_PP_DROP = 0,       // the frame must not be recorded as a flow
  NETFILTER_PP_TEXT = 1,       // it wrote a text to queue (possibly empty)
  NETFILTER_PP_PASS = 2,       // nothing for it in the frame
  NETFILTER_PP_UNREAD = 3,     // a message for it that it cannot read: counted as left out
  NETFILTER_PP_TEXT_PART = 4,  // a text to queue that leaves part of the message out: counted
};
typedef struct {
  const char *name;
  int (*init)(void);
  int (*process)(const netflow_link_t *link, const uint8_t *l4, size_t l4_len, char *out,
                 size_t out_size);
  uint16_t port;  // host byte order; 0: every frame
} netfilter_pre_processor_t;

// Most preprocessor records the walk consults; a table ends with a null slot.
#define NETFILTER_MAX_PRE_PROCESSORS 8

// Which entries a period keeps when more arrive than the report takes. Each entry is
// ranked by its class (rank), then by how many kept entries share its remote host, then
// by a keyed hash of it (order) that no sender can predict; the entry that ranks last
// makes room for one that ranks before it.
typedef struct {
  uint8_t rank;       // lower is kept first (NETFILTER_RANK_*)
  uint8_t same_host;  // kept entries with this remote host, this one included
  uint16_t family;
  uint8_t remote[16];  // the address at the far end, as the flow's family stores it
  uint64_t host;       // a mix of family and remote, compared before them
  uint64_t key;        // the entry's seen-table hash, compared before the entry itself
  uint64_t order;
  uint32_t seq;  // arrival, the order of the report
} netfilter_choice_t;

// The choices a period has kept, at most NETFILTER_QUEUE_LIMIT.
typedef struct {
  netfilter_choice_t choice[NETFILTER_QUEUE_LIMIT];
  uint32_t count;
  uint32_t last;  // once full: the choice that ranks last
} netfilter_kept_t;

enum {
  NETFILTER_RANK_OUTGOING_SYN = 0,  // a connection attempt of the device
  NETFILTER_RANK_OUTGOING = 1,      // anything else the device sent
  NETFILTER_RANK_RECEIVED = 2,      // what reached the device unasked
  // Added to a flow's class when its far end is a loopback address: programs of the device
  // talking to each other rank after all of its traffic with other hosts.
  NETFILTER_RANK_LOOPBACK = 3,
  NETFILTER_RANK_DNS_SERVER = 0,    // a DNS answer from a server's port
  NETFILTER_RANK_DNS_OTHER = 1,     // a DNS-looking message from any other port
};

// Keyed hashes of what a period has seen (a flow in either direction, a text), kept by the
// capture thread alone, so that a repeat costs one lookup and each entry left out is
// counted once. The slots are grouped in lines of one cache line each: a hash belongs to
// the line its bits choose and, when that line is full, to the next one with room, so a
// lookup reads one line nearly always and the table can be filled to 7/8. The table
// starts at the size the last period's entries needed (no doubling while a period of the
// same traffic fills it) and grows to NETFILTER_SEEN_MAX_SLOTS; past NETFILTER_SEEN_MAX_ENTRIES,
// new entries can no longer be told from repeats: they are still offered, but the
// period's count becomes a lower bound.
#define NETFILTER_SEEN_MIN_SLOTS 1024
#define NETFILTER_SEEN_MAX_SLOTS (1u << 19)
#define NETFILTER_SEEN_LINE_SLOTS 8  // 64-bit hashes in a line of 64 bytes
#define NETFILTER_SEEN_ENTRIES(slots) ((slots) / 8 * 7)  // what a table of slots holds
#define NETFILTER_SEEN_MAX_ENTRIES NETFILTER_SEEN_ENTRIES(NETFILTER_SEEN_MAX_SLOTS)
typedef struct {
  uint64_t *slots;  // 0 is a free slot; lines of NETFILTER_SEEN_LINE_SLOTS, filled from the first
  uint32_t capacity;
  uint32_t used;
  uint32_t start_capacity;  // what the next table starts with: the size this one's entries need
} netfilter_seen_t;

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
  NETFILTER_LINE_NOT_PARSED,   // a frame the parser cannot follow
  NETFILTER_LINE_NOT_READ,     // a message a preprocessor could not read whole
  NETFILTER_LINE_KINDS
} netfilter_line_t;

// What one period left out, as the next report turn states it.
typedef struct {
  uint32_t flows;  // distinct flows not kept
  uint32_t texts;  // distinct preprocessor texts not kept, and messages not read whole
  bool flows_at_least;  // the seen table was full: flows is a lower bound
  bool texts_at_least;
  uint64_t frames;  // frames not parsed (netfilter_verdict_counted)
  uint64_t kernel;  // frames the kernel dropped before the capture saw them
} netfilter_omissions_t;

typedef struct {
  // The preprocessors consulted for each parsed frame.
  const netfilter_pre_processor_t *const *pre_processors;
  // The key of every hash: random, so that no sender can tell which entries a full period
  // keeps or make the seen tables collide.
  uint8_t key[16];

  // Shared by the capture thread and the report turn, guarded by mutex: the period's kept
  // entries, and the turn's entries still to report.
  pthread_mutex_t mutex;
  bool mutex_ready;
  netflow_link_t flows[NETFILTER_QUEUE_LIMIT];  // flows[i] is the flow of kept_flows.choice[i]
  netfilter_kept_t kept_flows;
  custom_info_t texts[NETFILTER_QUEUE_LIMIT];
  netfilter_kept_t kept_texts;
  uint32_t seq;
  netflow_link_t turn_flows[NETFILTER_QUEUE_LIMIT];
  custom_info_t turn_texts[NETFILTER_QUEUE_LIMIT];
  uint32_t turn_flow_count, turn_flows_done;
  uint32_t turn_text_count, turn_texts_done;
  char turn_omissions[TAV_STATE_TEXT_SIZE];  // the omission text still to report, or ""

  // Raised by the capture thread (atomic), taken by the report turn.
  uint32_t flows_left_out;
  uint32_t texts_left_out;
  uint32_t flows_at_least;  // 0 or 1
  uint32_t texts_at_least;
  uint64_t frames_not_parsed;
  // Raised by each report turn (atomic); the capture thread starts new seen tables when
  // it finds it changed.
  uint32_t turn;

  // The capture thread's own.
  uint32_t seen_turn;
  // The flow of the last frame that was no new flow: a burst of one flow (and the second
  // copy of each frame on loopback) costs one comparison a frame.
  netflow_link_t last_seen;
  bool last_seen_valid;
  netfilter_seen_t seen_flows;
  netfilter_seen_t seen_texts;
  // Some kept flow may have no mark in seen_flows (kept before the table was last
  // started): a flow new to the table is then compared with the kept ones.
  bool kept_unmarked;
  tav_log_limit_t line_limits[NETFILTER_LINE_KINDS];  // on the monotonic clock
  tav_log_allowance_t remote_log;  // the daily log allowance the kinds share
} netfilter_flows_t;

// Sets up f for pre_processors (a table ending with a null slot): empty, with a fresh key.
// Returns 0, or -1 when its mutex or key cannot be had.
[[nodiscard]] int netfilter_flows_init(netfilter_flows_t *f,
                                       const netfilter_pre_processor_t *const *pre_processors);
// Empties f as at its start (key and table kept) and releases the seen tables.
void netfilter_flows_reset(netfilter_flows_t *f);
// Frees what f holds (its seen tables and mutex); only netfilter_flows_init sets it up again.
void netfilter_flows_free(netfilter_flows_t *f);

// The capture thread's work on one frame: parsing, the preprocessors, and keeping the
// flow and texts it brings.
void netfilter_flows_frame(netfilter_flows_t *f, const netfilter_frame_t *frame);
// The same for count frames in a row, NETFILTER_FRAME_BATCH at a time: the frames of a
// batch are parsed and hashed before any is kept, which lets their seen-table lookups
// overlap.
void netfilter_flows_frames(netfilter_flows_t *f, const netfilter_frame_t *frames, size_t count);

// Offers a parsed frame to every preprocessor and keeps their texts. Returns 0 when a
// preprocessor asked for the frame to be dropped, 1 otherwise.
int netfilter_flows_pre_process(netfilter_flows_t *f, const netfilter_parsed_t *parsed);
// Keeps a flow (a parsed frame that opens one) if the period has room or it ranks before
// a kept one. Returns 1 when kept, 0 when seen before in this period or left out.
int netfilter_flows_offer(netfilter_flows_t *f, const netflow_link_t *link, uint8_t rank);
// Keeps a preprocessor text of a frame of link in the same way. Returns 1 when kept.
int netfilter_flows_offer_text(netfilter_flows_t *f, const char *text, const netflow_link_t *link);

// One call of a report turn (the NETFILTER info hook's contract): *status 0 starts the
// turn, which takes the period's entries and omissions (kernel_drops: the frames the
// kernel dropped in the period) and starts the next period. Writes the next entry: the
// omission text first when anything was left out, then the flows oldest first, then the
// texts. Returns 0 with *status 2 or 3, -1 with an empty text when nothing is owed, -2
// for a missing argument, -3 when an entry does not fit state_size.
int netfilter_flows_report(netfilter_flows_t *f, char *state, size_t state_size, int *status,
                           uint64_t kernel_drops);

// Writes the omission text of o ("" when nothing was left out). Returns its length.
size_t netfilter_omissions_format(const netfilter_omissions_t *o, char *buf, size_t size);

// The ranking of choices alone: places cand among the kept choices. Returns the slot it
// takes (the next one while there is room; else the slot of the choice it displaces), or
// -1 when it ranks after every kept one. Keeps the choices' same_host and the last one.
[[nodiscard]] int netfilter_choose(netfilter_kept_t *kept, netfilter_choice_t cand);

// The keyed hash of a flow, the same in either direction: its key in the seen table and
// its order among the flows of its class and host.
[[nodiscard]] uint64_t netfilter_flow_hash(const netfilter_flows_t *f, const netflow_link_t *link);
// True for an address of the loopback network (127/8, ::1, and 127/8 mapped into IPv6).
[[nodiscard]] bool netfilter_is_loopback(uint16_t family, const uint8_t *addr);

// Adds h to the seen table: 1 when it was new, 0 when seen before, -1 when the table is
// full (or out of memory) and h was not found.
[[nodiscard]] int netfilter_seen_add(netfilter_seen_t *s, uint64_t h);
// The line where a lookup of h starts (to prefetch), or null while the table has none.
const uint64_t *netfilter_seen_line(const netfilter_seen_t *s, uint64_t h);
// Frees the table; the next one starts at the size its entries needed.
void netfilter_seen_release(netfilter_seen_t *s);

// The capture's line limits, on the monotonic clock (tav_monotonic_ms): their one flush
// path, which writes the summaries whose window has ended, and the milliseconds until the
// next summary is due (-1: none).
void netfilter_flows_lines_flush_due(netfilter_flows_t *f, uint64_t now_ms);
[[nodiscard]] int64_t netfilter_flows_lines_due_in(const netfilter_flows_t *f, uint64_t now_ms);
