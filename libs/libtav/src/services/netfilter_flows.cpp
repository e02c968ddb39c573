// The capture's flow state: each frame parsed, offered to the preprocessors and, when it
// opens a flow, kept for the period's report; which entries a full period keeps; what it
// had to leave out; and the report turn.
#include "netfilter_flows.h"

#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>

#include "common.h"
#include "tav_service.h"

static_assert(crypto_shorthash_KEYBYTES == sizeof(netfilter_flows_t::key), "the hash key");
static_assert(NETFILTER_QUEUE_LIMIT < 255, "same_host counts fit a byte");

namespace {

// One line of a kind, under that kind's limit, on the monotonic clock.
#define flows_line(f, kind, ...) \
  tav_log_limit_line(&(f)->line_limits[kind], tav_monotonic_ms(), nullptr, __VA_ARGS__)

// What each kind's summary calls its lines.
const char *const kLineKinds[NETFILTER_LINE_KINDS] = {
    "no room for IPv4 header", "not IPv4",          "no room for IPv6 header",
    "not IPv6",                "TCP header short",  "UDP header short",
    "not TCP/UDP",             "new TCP link",      "frame not parsed",
    "message not read",
};

uint64_t keyed_hash(const netfilter_flows_t *f, const void *data, size_t len) {
  uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, static_cast<const uint8_t *>(data), len, f->key);
  uint64_t h;
  memcpy(&h, out, sizeof(h));
  return h;
}

size_t addr_len(const netflow_link_t *link) { return link->family == AF_INET6 ? 16 : 4; }

uint64_t load64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// The same n bytes at a and b, 8 at a time and inline: the capture compares a frame's flow
// and often the frame itself with the one before it, and a library call for a few dozen
// bytes cost more than the comparison.
bool same_bytes(const void *a, const void *b, size_t n) {
  const uint8_t *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) diff |= load64(x + i) ^ load64(y + i);
  for (; i < n; i++) diff |= static_cast<uint64_t>(x[i] ^ y[i]);
  return diff == 0;
}

bool same_identity(const netflow_link_t *a, const netflow_link_t *b) {
  return same_bytes(a, b, NETFLOW_IDENTITY_SIZE);
}

}  // namespace

// The two ends in a fixed order (the addresses as memcmp orders them, then the ports), so
// that a reply hashes as its request (same_flow); every byte of them goes through the
// keyed hash, so no sender can make two flows collide. The key is the ports, family and
// protocol, then both addresses (so an IPv4 flow hashes 16 bytes rather than 40), put
// together in 64-bit words: built byte by byte on the stack, its loads waited for the
// stores before them and cost as much as the hash.
uint64_t netfilter_flow_hash(const netfilter_flows_t *f, const netflow_link_t *link) {
  uint64_t key[5];
  bool src_first;
  size_t words;
  if (link->family == AF_INET6) {
    const uint64_t s0 = load64(link->src_addr), s1 = load64(link->src_addr + 8);
    const uint64_t d0 = load64(link->dst_addr), d1 = load64(link->dst_addr + 8);
    const uint64_t bs0 = __builtin_bswap64(s0), bd0 = __builtin_bswap64(d0);
    const uint64_t bs1 = __builtin_bswap64(s1), bd1 = __builtin_bswap64(d1);
    const bool same = bs0 == bd0 && bs1 == bd1;
    src_first = bs0 < bd0 || (bs0 == bd0 && bs1 < bd1) ||
                (same && link->src_port <= link->dst_port);
    key[1] = src_first ? s0 : d0;
    key[2] = src_first ? s1 : d1;
    key[3] = src_first ? d0 : s0;
    key[4] = src_first ? d1 : s1;
    words = 5;
  } else {
    uint32_t s, d;
    memcpy(&s, link->src_addr, sizeof(s));
    memcpy(&d, link->dst_addr, sizeof(d));
    const uint32_t bs = __builtin_bswap32(s), bd = __builtin_bswap32(d);
    src_first = bs < bd || (bs == bd && link->src_port <= link->dst_port);
    key[1] = src_first ? (s | uint64_t{d} << 32) : (d | uint64_t{s} << 32);
    words = 2;
  }
  const uint64_t a_port = src_first ? link->src_port : link->dst_port;
  const uint64_t b_port = src_first ? link->dst_port : link->src_port;
  key[0] = a_port | b_port << 16 | uint64_t{link->family} << 32 | uint64_t{link->protocol} << 48;
  return keyed_hash(f, key, words * sizeof(key[0]));
}

bool netfilter_is_loopback(uint16_t family, const uint8_t *addr) {
  static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t kMapped4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (family == AF_INET) return addr[0] == 127;
  if (family != AF_INET6) return false;
  // ::1, or an IPv4 loopback address mapped into IPv6.
  return memcmp(addr, kLoopback6, 16) == 0 ||
         (memcmp(addr, kMapped4, sizeof(kMapped4)) == 0 && addr[12] == 127);
}

namespace {

// Same flow in the same or the reverse direction (a reply matches its request).
bool same_flow(const netflow_link_t *a, const netflow_link_t *b) {
  if (same_identity(a, b)) return true;
  size_t len = addr_len(b);
  return a->family == b->family && a->protocol == b->protocol && a->src_port == b->dst_port &&
         a->dst_port == b->src_port && memcmp(a->dst_addr, b->src_addr, len) == 0 &&
         memcmp(a->src_addr, b->dst_addr, len) == 0;
}

bool same_remote(const netfilter_choice_t *a, const netfilter_choice_t *b) {
  return a->host == b->host && a->family == b->family &&
         memcmp(a->remote, b->remote, sizeof(a->remote)) == 0;
}

// a is kept before b.
bool ranks_before(const netfilter_choice_t *a, const netfilter_choice_t *b) {
  if (a->rank != b->rank) return a->rank < b->rank;
  if (a->same_host != b->same_host) return a->same_host < b->same_host;
  return a->order < b->order;
}


// A choice of the entry whose keyed hash is key: its order among its class and host too.
netfilter_choice_t choice_of(const netflow_link_t *link, const uint8_t *remote, uint8_t rank,
                             uint64_t key) {
  // Field by field: cleared with memset first, the record cost a new flow as much as its
  // ranking (the clear is slow to start, and the copies after it waited for it).
  netfilter_choice_t c;
  c.rank = rank;
  c.same_host = 0;
  c.family = link->family;
  uint64_t w0 = 0, w1 = 0;
  if (link->family == AF_INET6) {
    w0 = load64(remote);
    w1 = load64(remote + 8);
  } else {
    memcpy(&w0, remote, 4);
  }
  memcpy(c.remote, &w0, 8);
  memcpy(c.remote + 8, &w1, 8);
  // Only a shortcut before the exact comparison of same_remote, so a plain mix will do.
  uint64_t h = (w0 ^ c.family) * 0x9E3779B97F4A7C15ull;
  h = (h ^ (h >> 32) ^ w1) * 0xBF58476D1CE4E5B9ull;
  c.host = h ^ (h >> 29);
  c.key = key;
  c.order = key;
  c.seq = 0;
  return c;
}

// A new period: the seen tables of the last one go.
void follow_turn(netfilter_flows_t *f) {
  const uint32_t turn = __atomic_load_n(&f->turn, __ATOMIC_ACQUIRE);
  if (turn == f->seen_turn) return;
  netfilter_seen_release(&f->seen_flows);
  netfilter_seen_release(&f->seen_texts);
  f->last_seen_valid = false;
  f->seen_turn = turn;
  // Flows still kept now (kept after the turn took the period's flows, before this thread
  // saw it) lose their seen marks with the table.
  pthread_mutex_lock(&f->mutex);
  f->kept_unmarked = f->kept_flows.count > 0;
  pthread_mutex_unlock(&f->mutex);
}

// Whether an entry is new in this period: 1 new, 0 seen, -1 not known because the table is
// full. An entry not known is still offered (a flood must not hide what comes after it),
// but is not counted when left out, since it may be a repeat: the count becomes a lower
// bound.
int first_sight(netfilter_seen_t *seen, uint64_t h, uint32_t *at_least) {
  int added = netfilter_seen_add(seen, h);
  if (added < 0) __atomic_store_n(at_least, 1, __ATOMIC_RELAXED);
  return added;
}

bool flow_kept(const netfilter_flows_t *f, const netflow_link_t *link, uint64_t key) {
  for (uint32_t i = 0; i < f->kept_flows.count; i++) {
    if (f->kept_flows.choice[i].key == key && same_flow(&f->flows[i], link)) return true;
  }
  return false;
}

bool text_kept(const netfilter_flows_t *f, const char *text, size_t length, uint64_t key) {
  for (uint32_t i = 0; i < f->kept_texts.count; i++) {
    if (f->kept_texts.choice[i].key == key && f->texts[i].length == length &&
        memcmp(f->texts[i].text, text, length) == 0) {
      return true;
    }
  }
  return false;
}

void log_verdict(netfilter_flows_t *f, netfilter_verdict_t verdict, const netfilter_frame_t *frame) {
  switch (verdict) {
    case NETFILTER_DROP_IPV4_ROOM:
      flows_line(f, NETFILTER_LINE_IPV4_ROOM, "no room for IPv4 header.\n");
      break;
    case NETFILTER_DROP_NOT_IPV4:
      flows_line(f, NETFILTER_LINE_NOT_IPV4, "not IPv4, skipping\n");
      break;
    case NETFILTER_DROP_IPV6_ROOM:
      flows_line(f, NETFILTER_LINE_IPV6_ROOM, "no room for IPv6 header.\n");
      break;
    case NETFILTER_DROP_NOT_IPV6:
      flows_line(f, NETFILTER_LINE_NOT_IPV6, "not IPv6, skipping\n");
      break;
    case NETFILTER_DROP_TCP_ROOM:
      flows_line(f, NETFILTER_LINE_TCP_ROOM, "no room for IPv4 + TCP header, skip.\n");
      break;
    case NETFILTER_DROP_UDP_ROOM:
      flows_line(f, NETFILTER_LINE_UDP_ROOM, "no room for IPv4 + UDP header, skip\n");
      break;
    case NETFILTER_DROP_UNKNOWN_LINK:
      flows_line(f, NETFILTER_LINE_NOT_PARSED, "frame of link type %u not parsed, counted\n",
                 frame->hatype);
      break;
    case NETFILTER_DROP_VLAN_TAGS:
      flows_line(f, NETFILTER_LINE_NOT_PARSED, "frame with over %d VLAN tags not parsed, counted\n",
                 NETFILTER_MAX_VLAN_TAGS);
      break;
    case NETFILTER_DROP_IPV6_CHAIN:
      flows_line(f, NETFILTER_LINE_NOT_PARSED,
                 "IPv6 packet with over %d extension headers not parsed, counted\n",
                 NETFILTER_MAX_IPV6_EXTENSIONS);
      break;
    case NETFILTER_DROP_CUT:
      flows_line(f, NETFILTER_LINE_NOT_PARSED, "frame cut at %zu of %zu bytes not parsed, counted\n",
                 frame->len, frame->wire_len);
      break;
    default:  // other link protocols and later fragments say nothing of a flow
      break;
  }
}

// The "netflow:" report text of one flow, or -3 when state_size cannot hold it.
int write_link_state(char *state, size_t state_size, const netflow_link_t *link) {
  static const char kLabel[] = "netflow:";
  const size_t label_len = sizeof(kLabel) - 1;
  if (state_size <= label_len) {
    tav_log_to_file("No buffer size for netflow info: %lx\n", static_cast<unsigned long>(state_size));
    return -3;
  }
  memcpy(state, kLabel, label_len);
  int n = netflow_format(state + label_len, state_size - label_len, link, "unknow");
  if (n < 0 || static_cast<size_t>(n) >= state_size - label_len) {
    memset(state, 0, state_size);
    return -3;
  }
  tav_log_to_file("netflow info: %s\n", state);
  return 0;
}

// Takes the period's kept entries, in the order they arrived, and its omissions into the
// turn, and starts the next period. The caller holds f->mutex.
void begin_turn(netfilter_flows_t *f, uint64_t kernel_drops) {
  uint32_t order[NETFILTER_QUEUE_LIMIT];
  auto by_arrival = [](const netfilter_choice_t *choice, uint32_t count, uint32_t *out) {
    for (uint32_t i = 0; i < count; i++) out[i] = i;
    std::sort(out, out + count, [choice](uint32_t a, uint32_t b) { return choice[a].seq < choice[b].seq; });
  };
  by_arrival(f->kept_flows.choice, f->kept_flows.count, order);
  for (uint32_t i = 0; i < f->kept_flows.count; i++) f->turn_flows[i] = f->flows[order[i]];
  by_arrival(f->kept_texts.choice, f->kept_texts.count, order);
  for (uint32_t i = 0; i < f->kept_texts.count; i++) f->turn_texts[i] = f->texts[order[i]];
  f->turn_flow_count = f->kept_flows.count;
  f->turn_text_count = f->kept_texts.count;
  f->turn_flows_done = f->turn_texts_done = 0;
  f->kept_flows.count = f->kept_texts.count = 0;

  netfilter_omissions_t o;
  o.flows = __atomic_exchange_n(&f->flows_left_out, 0, __ATOMIC_RELAXED);
  o.texts = __atomic_exchange_n(&f->texts_left_out, 0, __ATOMIC_RELAXED);
  o.flows_at_least = __atomic_exchange_n(&f->flows_at_least, 0, __ATOMIC_RELAXED) != 0;
  o.texts_at_least = __atomic_exchange_n(&f->texts_at_least, 0, __ATOMIC_RELAXED) != 0;
  o.frames = __atomic_exchange_n(&f->frames_not_parsed, 0, __ATOMIC_RELAXED);
  o.kernel = kernel_drops;
  netfilter_omissions_format(&o, f->turn_omissions, sizeof(f->turn_omissions));
  if (o.flows > 0) tav_log_at(TAV_LOG_NOTICE, "%d new flows not queued\n", static_cast<int>(o.flows));
  if (f->turn_omissions[0] != '\0') tav_log_at(TAV_LOG_NOTICE, "netflow omissions: %s\n", f->turn_omissions);
  // The capture thread starts its seen tables afresh at its next frame.
  __atomic_add_fetch(&f->turn, 1, __ATOMIC_RELEASE);
}

// Writes the turn's next entry. 0 when written, -1 with an empty text when nothing is
// owed, -3 when it does not fit. The caller holds f->mutex.
int write_next_entry(netfilter_flows_t *f, char *state, size_t state_size) {
  memset(state, 0, state_size);
  if (f->turn_omissions[0] != '\0') {
    size_t n = strlen(f->turn_omissions);
    int result = n < state_size ? 0 : -3;
    if (result == 0) memcpy(state, f->turn_omissions, n);
    f->turn_omissions[0] = '\0';
    return result;
  }
  if (f->turn_flows_done < f->turn_flow_count) {
    return write_link_state(state, state_size, &f->turn_flows[f->turn_flows_done++]);
  }
  if (f->turn_texts_done < f->turn_text_count) {
    const custom_info_t *info = &f->turn_texts[f->turn_texts_done++];
    size_t n = info->length < state_size - 1 ? info->length : state_size - 1;
    memcpy(state, info->text, n);
    return 0;
  }
  return -1;
}

bool turn_owes_more(const netfilter_flows_t *f) {
  return f->turn_omissions[0] != '\0' || f->turn_flows_done < f->turn_flow_count ||
         f->turn_texts_done < f->turn_text_count;
}

// netfilter_flows_offer, with the flow's hash when the caller has it already.
int offer_hashed(netfilter_flows_t *f, const netflow_link_t *link, uint8_t rank,
                 const uint64_t *hash) {
  follow_turn(f);
  if (f->last_seen_valid && same_identity(&f->last_seen, link)) return 0;
  f->last_seen = *link;
  f->last_seen_valid = true;
  const uint64_t key = hash ? *hash : netfilter_flow_hash(f, link);
  const int sight = first_sight(&f->seen_flows, key, &f->flows_at_least);
  if (sight == 0) return 0;
  // The far end: where the device sent to, or what it received from. A program of the
  // device talking to another on loopback ranks after the device's traffic with other
  // hosts, whatever its class.
  const uint8_t *remote = rank == NETFILTER_RANK_RECEIVED ? link->src_addr : link->dst_addr;
  if (netfilter_is_loopback(link->family, remote)) rank += NETFILTER_RANK_LOOPBACK;
  netfilter_choice_t cand = choice_of(link, remote, rank, key);
  pthread_mutex_lock(&f->mutex);
  int slot = -1;
  // A flow whose seen mark a new period cleared, or that the full table could not mark,
  // while it is still kept. A flow new to the table is none of the flows kept with their
  // marks in it, so these are searched only when some kept flow may lack its mark.
  if ((sight == 1 && !f->kept_unmarked) || !flow_kept(f, link, key)) {
    cand.seq = f->seq++;
    const bool room = f->kept_flows.count < NETFILTER_QUEUE_LIMIT;
    slot = netfilter_choose(&f->kept_flows, cand);
    if (slot >= 0) f->flows[slot] = *link;
    if (slot >= 0 && sight != 1) f->kept_unmarked = true;
    // Left out: the candidate, or the flow it displaced. Only raised under the mutex, as
    // the report turn takes it, so no locked addition is needed.
    if (!room && sight == 1) {
      __atomic_store_n(&f->flows_left_out, __atomic_load_n(&f->flows_left_out, __ATOMIC_RELAXED) + 1,
                       __ATOMIC_RELAXED);
    }
  }
  pthread_mutex_unlock(&f->mutex);
  if (slot < 0) return 0;
  if (tav_log_wanted()) {
    char text[CUSTOM_INFO_TEXT_SIZE];
    netflow_format(text, sizeof(text), link, "unkonw");
    tav_log_to_file("insert %s\n", text);
  }
  return 1;
}

// A small frame equal to the one before it, byte for byte and of the same link type: on
// loopback every frame comes twice in a row (sent and received). Parsed, its handling
// would find the same flow seen just before and the same message seen by the
// preprocessors, so it adds nothing and is not handled again.
constexpr size_t kSmallFrame = 128;
bool same_small_frame(const netfilter_frame_t *before, const netfilter_frame_t *frame) {
  return frame->len <= kSmallFrame && frame->len == before->len &&
         frame->wire_len == before->wire_len && frame->hatype == before->hatype &&
         same_bytes(frame->data, before->data, frame->len);
}

// The work on one parsed frame (hash: its flow's, when known already).
void handle_frame(netfilter_flows_t *f, const netfilter_frame_t *frame, netfilter_verdict_t verdict,
                  const netfilter_parsed_t &parsed, const uint64_t *hash) {
  if (verdict != NETFILTER_PARSED) {
    if (netfilter_verdict_counted(verdict)) {
      __atomic_add_fetch(&f->frames_not_parsed, 1, __ATOMIC_RELAXED);
    }
    log_verdict(f, verdict, frame);
    return;
  }
  const uint16_t protocol = parsed.link.protocol;
  if (protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) {
    flows_line(f, NETFILTER_LINE_NOT_TCP_UDP, "not TCP/UDP, protocol: %d\n", protocol);
  }
  if (netfilter_flows_pre_process(f, &parsed) == 0 || parsed.l4_len == 0) return;
  const bool sent = frame->pkttype == PACKET_OUTGOING;
  uint8_t rank = sent ? NETFILTER_RANK_OUTGOING : NETFILTER_RANK_RECEIVED;
  if (protocol == IPPROTO_TCP && parsed.has_tcp_flags) {
    // Only the first packet of a connection attempt: SYN set, ACK clear.
    if ((parsed.tcp_flags & 0x12) != 0x02) return;
    flows_line(f, NETFILTER_LINE_NEW_TCP, "find new link tcp.\n");
    if (sent) rank = NETFILTER_RANK_OUTGOING_SYN;
  }
  offer_hashed(f, &parsed.link, rank, hash);
}

}  // namespace

int netfilter_choose(netfilter_kept_t *kept, netfilter_choice_t cand) {
  netfilter_choice_t *c = kept->choice;
  const uint32_t count = kept->count;
  // Once full, most candidates of a flood rank after the last one: of a lower class, or of
  // its host (whose count the candidate would take over) and after it in order.
  if (count == NETFILTER_QUEUE_LIMIT) {
    const netfilter_choice_t *last = &c[kept->last];
    if (cand.rank > last->rank) return -1;
    if (cand.rank == last->rank && same_remote(last, &cand)) {
      cand.same_host = last->same_host;
      if (!ranks_before(&cand, last)) return -1;
    }
  }
  uint32_t same = 1;
  for (uint32_t i = 0; i < count; i++) same += same_remote(&c[i], &cand);
  uint32_t slot = count;
  if (count == NETFILTER_QUEUE_LIMIT) {
    slot = kept->last;
    // The candidate as it would stand in place of the last one.
    cand.same_host = static_cast<uint8_t>(same - (same_remote(&c[slot], &cand) ? 1 : 0));
    if (!ranks_before(&cand, &c[slot])) return -1;
    for (uint32_t i = 0; i < count; i++) {
      if (i != slot) c[i].same_host -= same_remote(&c[i], &c[slot]);
    }
  } else {
    cand.same_host = static_cast<uint8_t>(same);
    kept->count++;
  }
  for (uint32_t i = 0; i < kept->count; i++) {
    if (i != slot) c[i].same_host += same_remote(&c[i], &cand);
  }
  c[slot] = cand;
  if (kept->count == NETFILTER_QUEUE_LIMIT) {
    kept->last = 0;
    for (uint32_t i = 1; i < kept->count; i++) {
      if (ranks_before(&c[kept->last], &c[i])) kept->last = i;
    }
  }
  return static_cast<int>(slot);
}

namespace {

// Seen tables of this size or more are mapped on their own, every page present at once.
constexpr size_t kMappedSeenBytes = 64 * 1024;
// Tables of whole huge pages ask for them: a flood of distinct flows looks up lines all
// over a table of megabytes, and in pages of 4 KiB nearly every lookup missed the
// processor's address cache too, a walk of the page tables (two of them in a virtual
// machine) that a prefetch waits for before it can ask for the line.
constexpr size_t kHugePageBytes = 2 * 1024 * 1024;
constexpr size_t kSeenLineBytes = NETFILTER_SEEN_LINE_SLOTS * sizeof(uint64_t);
static_assert(kSeenLineBytes == 64, "a line of the seen table is a cache line");
static_assert(NETFILTER_SEEN_MIN_SLOTS % NETFILTER_SEEN_LINE_SLOTS == 0, "whole lines");

// Maps bytes (a multiple of kHugePageBytes) on a huge-page boundary, asking for huge pages,
// every page present. Where the system gives no huge pages the table is in small ones.
void *map_huge(size_t bytes) {
  const size_t span = bytes + kHugePageBytes;
  uint8_t *p = static_cast<uint8_t *>(
      mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (p == MAP_FAILED) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  const size_t head = (kHugePageBytes - at % kHugePageBytes) % kHugePageBytes;
  if (head) munmap(p, head);
  munmap(p + head + bytes, kHugePageBytes - head);
  p += head;
  madvise(p, bytes, MADV_HUGEPAGE);
  // Present before the first lookup (see seen_slots_alloc): a write every 4 KiB reaches
  // every page.
  for (size_t off = 0; off < bytes; off += 4096) p[off] = 0;
  return p;
}

// A zeroed seen table of slots slots, its lines on cache lines. From calloc, a large
// table's fresh pages were mapped to the shared zero page at the first lookup and replaced
// at the first insertion, and in a process of several threads each replacement makes the
// kernel interrupt every processor the process runs on: a flood of distinct flows, which
// fills megabytes of table in each period, cost the capture thread more in those
// interruptions than in its lookups. Mapped with all its pages present, the table costs
// one call.
uint64_t *seen_slots_alloc(size_t slots) {
  const size_t bytes = slots * sizeof(uint64_t);
  if (bytes < kMappedSeenBytes) {
    void *p = aligned_alloc(kSeenLineBytes, bytes);
    if (p) memset(p, 0, bytes);
    return static_cast<uint64_t *>(p);
  }
  if (bytes % kHugePageBytes == 0) return static_cast<uint64_t *>(map_huge(bytes));
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                 -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint64_t *>(p);
}

void seen_slots_free(uint64_t *slots, size_t capacity) {
  if (!slots) return;
  const size_t bytes = capacity * sizeof(uint64_t);
  if (bytes < kMappedSeenBytes) {
    free(slots);
  } else {
    munmap(slots, bytes);
  }
}

// Whether a table of capacity slots may hold entries.
bool seen_fits(uint64_t entries, uint64_t capacity) {
  return entries <= NETFILTER_SEEN_ENTRIES(capacity);
}

// The first line of h in a table of capacity slots.
uint64_t *seen_home(uint64_t *slots, uint32_t capacity, uint64_t h) {
  const uint32_t lines = capacity / NETFILTER_SEEN_LINE_SLOTS;
  return slots + size_t{static_cast<uint32_t>(h) & (lines - 1)} * NETFILTER_SEEN_LINE_SLOTS;
}

// The slot that holds h, or the free one where it belongs: its lines from its home on. A
// line fills from its first slot and nothing is ever removed, so h is before the line's
// first free slot if it is there at all, and a free slot ends the search. A line's slots
// are compared all at once, without a branch for each. The table is never full
// (seen_fits).
uint64_t *seen_find(uint64_t *slots, uint32_t capacity, uint64_t h) {
  uint64_t *line = seen_home(slots, capacity, h);
  uint64_t *const end = slots + capacity;
  for (;;) {
    unsigned hit = 0, free_slots = 0;
    for (unsigned k = 0; k < NETFILTER_SEEN_LINE_SLOTS; k++) {
      hit |= static_cast<unsigned>(line[k] == h) << k;
      free_slots |= static_cast<unsigned>(line[k] == 0) << k;
    }
    if (hit != 0) return &line[__builtin_ctz(hit)];
    if (free_slots != 0) return &line[__builtin_ctz(free_slots)];
    line += NETFILTER_SEEN_LINE_SLOTS;
    if (line == end) line = slots;
  }
}

// The smallest table that holds entries.
uint32_t seen_capacity_for(uint32_t entries) {
  uint32_t capacity = NETFILTER_SEEN_MIN_SLOTS;
  while (capacity < NETFILTER_SEEN_MAX_SLOTS && !seen_fits(entries, capacity)) capacity *= 2;
  return capacity;
}

}  // namespace

int netfilter_seen_add(netfilter_seen_t *s, uint64_t h) {
  if (h == 0) h = 1;  // 0 marks a free slot
  if (!s->slots) {
    const uint32_t capacity = s->start_capacity ? s->start_capacity : NETFILTER_SEEN_MIN_SLOTS;
    s->slots = seen_slots_alloc(capacity);
    if (!s->slots) return -1;
    s->capacity = capacity;
    s->used = 0;
  }
  for (;;) {
    uint64_t *slot = seen_find(s->slots, s->capacity, h);
    if (*slot == h) return 0;
    if (seen_fits(s->used + 1, s->capacity)) {
      *slot = h;
      s->used++;
      return 1;
    }
    if (s->capacity >= NETFILTER_SEEN_MAX_SLOTS) return -1;
    const uint32_t capacity = 2 * s->capacity;
    uint64_t *bigger = seen_slots_alloc(capacity);
    if (!bigger) return -1;
    for (uint32_t k = 0; k < s->capacity; k++) {
      if (s->slots[k] != 0) *seen_find(bigger, capacity, s->slots[k]) = s->slots[k];
    }
    seen_slots_free(s->slots, s->capacity);
    s->slots = bigger;
    s->capacity = capacity;
  }
}

const uint64_t *netfilter_seen_line(const netfilter_seen_t *s, uint64_t h) {
  if (!s->slots) return nullptr;
  return seen_home(const_cast<uint64_t *>(s->slots), s->capacity, h == 0 ? 1 : h);
}

void netfilter_seen_release(netfilter_seen_t *s) {
  const uint32_t start = s->slots ? seen_capacity_for(s->used) : s->start_capacity;
  seen_slots_free(s->slots, s->capacity);
  memset(s, 0, sizeof(*s));
  s->start_capacity = start;
}

size_t netfilter_omissions_format(const netfilter_omissions_t *o, char *buf, size_t size) {
  if (size == 0) return 0;
  buf[0] = '\0';
  if (o->flows == 0 && o->texts == 0 && !o->flows_at_least && !o->texts_at_least &&
      o->frames == 0 && o->kernel == 0) {
    return 0;
  }
  int n = snprintf(buf, size, "netflow_dropped:flows=%u%s,dns=%u%s,frames=%llu,kernel=%llu",
                   o->flows, o->flows_at_least ? "+" : "", o->texts, o->texts_at_least ? "+" : "",
                   static_cast<unsigned long long>(o->frames),
                   static_cast<unsigned long long>(o->kernel));
  if (n < 0) return 0;
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

int netfilter_flows_init(netfilter_flows_t *f,
                         const netfilter_pre_processor_t *const *pre_processors) {
  f->pre_processors = pre_processors;
  if (!f->mutex_ready) {
    if (pthread_mutex_init(&f->mutex, nullptr) != 0) {
      tav_log_to_file("Creating netfilter_mutex failed.\n");
      return -1;
    }
    f->mutex_ready = true;
  }
  if (sodium_init() < 0) {
    tav_log_to_file("no random key for the flow hashes\n");
    return -1;
  }
  crypto_shorthash_keygen(f->key);
  netfilter_flows_reset(f);
  return 0;
}

void netfilter_flows_reset(netfilter_flows_t *f) {
  pthread_mutex_lock(&f->mutex);
  f->kept_flows.count = f->kept_texts.count = 0;
  f->turn_flow_count = f->turn_flows_done = f->turn_text_count = f->turn_texts_done = 0;
  f->turn_omissions[0] = '\0';
  __atomic_store_n(&f->flows_left_out, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&f->texts_left_out, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&f->flows_at_least, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&f->texts_at_least, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&f->frames_not_parsed, 0, __ATOMIC_RELAXED);
  __atomic_add_fetch(&f->turn, 1, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&f->mutex);
  netfilter_seen_release(&f->seen_flows);
  netfilter_seen_release(&f->seen_texts);
  f->last_seen_valid = false;
  f->kept_unmarked = false;
  f->seen_turn = __atomic_load_n(&f->turn, __ATOMIC_ACQUIRE);
  tav_log_allowance_init(&f->remote_log, TAV_LOG_SHARE_REMOTE, "all remote senders");
  for (int kind = 0; kind < NETFILTER_LINE_KINDS; kind++) {
    tav_log_limit_init(&f->line_limits[kind], kLineKinds[kind], 0, false);
    tav_log_limit_set_allowance(&f->line_limits[kind], TAV_LOG_SHARE_SOURCE, &f->remote_log, nullptr);
  }
}

void netfilter_flows_free(netfilter_flows_t *f) {
  netfilter_seen_release(&f->seen_flows);
  netfilter_seen_release(&f->seen_texts);
  if (f->mutex_ready) pthread_mutex_destroy(&f->mutex);
  f->mutex_ready = false;
}

int netfilter_flows_offer(netfilter_flows_t *f, const netflow_link_t *link, uint8_t rank) {
  return offer_hashed(f, link, rank, nullptr);
}

int netfilter_flows_offer_text(netfilter_flows_t *f, const char *text, const netflow_link_t *link) {
  const size_t length = strnlen(text, CUSTOM_INFO_TEXT_SIZE - 1);
  if (length == 0) return 0;
  follow_turn(f);
  const uint64_t h = keyed_hash(f, text, length);
  const int sight = first_sight(&f->seen_texts, h, &f->texts_at_least);
  if (sight == 0) return 0;
  // An answer from a server's port before anything a local program can send.
  const uint8_t rank = link->src_port == htons(53) ? NETFILTER_RANK_DNS_SERVER : NETFILTER_RANK_DNS_OTHER;
  netfilter_choice_t cand = choice_of(link, link->src_addr, rank, h);
  pthread_mutex_lock(&f->mutex);
  int slot = -1;
  if (!text_kept(f, text, length, h)) {
    cand.seq = f->seq++;
    const bool room = f->kept_texts.count < NETFILTER_QUEUE_LIMIT;
    slot = netfilter_choose(&f->kept_texts, cand);
    if (slot >= 0) {
      memcpy(f->texts[slot].text, text, length);
      f->texts[slot].text[length] = '\0';
      f->texts[slot].length = static_cast<uint32_t>(length);
    }
    if (!room && sight == 1) __atomic_add_fetch(&f->texts_left_out, 1, __ATOMIC_RELAXED);
  }
  pthread_mutex_unlock(&f->mutex);
  if (slot < 0) return 0;
  tav_log_to_file("insert custom info to queue: %.*s, length: %zu.\n", static_cast<int>(length),
                  text, length);
  return 1;
}

namespace {

// A message a preprocessor could not read whole is counted with the texts left out, once
// however often it is seen in a period (loopback shows each twice): its transport bytes
// are marked in the seen table of texts, which no text can match (a text is no transport
// header).
void count_unread(netfilter_flows_t *f, const netfilter_pre_processor_t *pp,
                  const netfilter_parsed_t *parsed) {
  follow_turn(f);
  const uint64_t h = keyed_hash(f, parsed->l4, parsed->l4_len);
  if (first_sight(&f->seen_texts, h, &f->texts_at_least) != 1) return;
  __atomic_add_fetch(&f->texts_left_out, 1, __ATOMIC_RELAXED);
  flows_line(f, NETFILTER_LINE_NOT_READ, "preprocessor %s could not read a message whole, counted\n",
             pp->name);
}

}  // namespace

int netfilter_flows_pre_process(netfilter_flows_t *f, const netfilter_parsed_t *parsed) {
  const netfilter_pre_processor_t *const *table = f->pre_processors;
  for (int i = 0; table && i < NETFILTER_MAX_PRE_PROCESSORS && table[i]; i++) {
    const netfilter_pre_processor_t *pp = table[i];
    if (!pp->name) {
      tav_log_to_file("invalid preprocessor %d\n", i);
      break;
    }
    if (pp->port != 0 && parsed->link.src_port != htons(pp->port) &&
        parsed->link.dst_port != htons(pp->port)) {
      continue;
    }
    if (pp->init && pp->init() != 0) continue;
    if (!pp->process) continue;
    // Every call gets a zeroed buffer. Clearing 1 KiB for each frame was half the capture's
    // work per frame, so the buffer stays zeroed instead: after each call the text written
    // into it (a terminated text at its start) is cleared again.
    thread_local char out[CUSTOM_INFO_TEXT_SIZE];
    int result = pp->process(&parsed->link, parsed->l4, parsed->l4_len, out, sizeof(out));
    if (result == NETFILTER_PP_TEXT || result == NETFILTER_PP_TEXT_PART) {
      netfilter_flows_offer_text(f, out, &parsed->link);
    }
    if (out[0] != '\0') memset(out, 0, strnlen(out, sizeof(out)));
    if (result == NETFILTER_PP_UNREAD || result == NETFILTER_PP_TEXT_PART) {
      count_unread(f, pp, parsed);
    }
    if (result == NETFILTER_PP_DROP) {
      tav_log_to_file("preprocessor %s return ignored.\n", pp->name);
      return 0;
    }
  }
  return 1;
}

void netfilter_flows_frame(netfilter_flows_t *f, const netfilter_frame_t *frame) {
  netfilter_flows_frames(f, frame, 1);
}

void netfilter_flows_frames(netfilter_flows_t *f, const netfilter_frame_t *frames, size_t count) {
  netfilter_parsed_t parsed[NETFILTER_FRAME_BATCH];
  netfilter_verdict_t verdict[NETFILTER_FRAME_BATCH];
  uint64_t hash[NETFILTER_FRAME_BATCH];
  bool hashed[NETFILTER_FRAME_BATCH], skip[NETFILTER_FRAME_BATCH];
  for (size_t start = 0; start < count; start += NETFILTER_FRAME_BATCH) {
    const size_t n = std::min<size_t>(NETFILTER_FRAME_BATCH, count - start);
    follow_turn(f);
    // Parsing is pure: the batch's frames are parsed and their flows hashed first, and the
    // seen-table slot of each asked for, so that the lookups below find them in the cache
    // rather than wait for memory one after the other. The same flow twice in a row (as
    // loopback delivers each frame) is hashed once.
    const netflow_link_t *previous = f->last_seen_valid ? &f->last_seen : nullptr;
    for (size_t i = 0; i < n; i++) {
      hashed[i] = false;
      // A frame the parser drops is still counted and logged as often as it comes.
      skip[i] = false;
      if (i > 0 && same_small_frame(&frames[start + i - 1], &frames[start + i])) {
        verdict[i] = verdict[i - 1];
        skip[i] = verdict[i] == NETFILTER_PARSED;
        continue;
      }
      verdict[i] = netfilter_parse_frame(&frames[start + i], &parsed[i]);
      if (verdict[i] != NETFILTER_PARSED) continue;
      const netflow_link_t *link = &parsed[i].link;
      if (previous && same_identity(previous, link)) {
        if (i > 0 && hashed[i - 1] && previous == &parsed[i - 1].link) {
          hash[i] = hash[i - 1];
          hashed[i] = true;
        }
      } else {
        hash[i] = netfilter_flow_hash(f, link);
        hashed[i] = true;
        const uint64_t *line = netfilter_seen_line(&f->seen_flows, hash[i]);
        if (line) __builtin_prefetch(line);
      }
      previous = link;
    }
    for (size_t i = 0; i < n; i++) {
      if (skip[i]) continue;
      handle_frame(f, &frames[start + i], verdict[i], parsed[i], hashed[i] ? &hash[i] : nullptr);
    }
  }
}

int netfilter_flows_report(netfilter_flows_t *f, char *state, size_t state_size, int *status,
                           uint64_t kernel_drops) {
  if (!state || state_size == 0 || !status) return -2;
  pthread_mutex_lock(&f->mutex);
  if (*status == TAV_HOOK_FIRST) begin_turn(f, kernel_drops);
  int result = write_next_entry(f, state, state_size);
  if (result == 0) {
    if (turn_owes_more(f)) {
      *status = TAV_HOOK_MORE;
    } else {
      tav_log_to_file("service netfilter report finished.\n");
      *status = TAV_HOOK_LAST;
    }
  }
  pthread_mutex_unlock(&f->mutex);
  return result;
}

void netfilter_flows_lines_flush_due(netfilter_flows_t *f, uint64_t now_ms) {
  tav_log_limit_flush_due(f->line_limits, NETFILTER_LINE_KINDS, now_ms);
}

int64_t netfilter_flows_lines_due_in(const netfilter_flows_t *f, uint64_t now_ms) {
  int64_t soonest = -1;
  for (const tav_log_limit_t &limit : f->line_limits) {
    int64_t due = tav_log_limit_due_in(&limit, now_ms);
    if (due >= 0 && (soonest < 0 || due < soonest)) soonest = due;
  }
  return soonest;
}
