// The NETFILTER queues: what the capture thread records per frame, and the info hook that
// drains one queued entry per call in each report turn.
#include "service_netfilter.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include "byte_cursor.h"
#include "common.h"
#include "dns_preprocessor.h"
#include "netfilter_capture.h"
#include "tav_limits.h"

// The mutex is set up by netfilter_mutex_setup; the queues start empty, the socket closed.
netfilter_state_t g_netfilter = {
    {},
    false,
    TAILQ_HEAD_INITIALIZER(g_netfilter.link_queue),
    TAILQ_HEAD_INITIALIZER(g_netfilter.custom_info_queue),
    0,
    0,
    0,
    0,
    {},
    0,
    0,
    0,
    -1,
    {-1, nullptr, 0, 0, 0, 0},
    {},
};

const netfilter_pre_processor_t *netfilter_pre_processor_table[NETFILTER_MAX_PRE_PROCESSORS + 1] = {
    &dns_parser_pre_processor,
    nullptr,
};

static_assert(offsetof(netflow_link_t, entry) == NETFLOW_IDENTITY_SIZE,
              "the flow identity is everything before the queue link");

namespace {

// The same for a flow in either direction, as same_flow matches it.
uint32_t flow_hash(const netflow_link_t *link) {
  auto end = [link](const uint8_t *addr, uint16_t port) {
    uint32_t h = 2166136261u;
    const size_t len = link->family == AF_INET6 ? 16 : 4;
    for (size_t i = 0; i < len; i++) h = (h ^ addr[i]) * 16777619u;
    return (h ^ port) * 16777619u;
  };
  uint32_t h = end(link->src_addr, link->src_port) ^ end(link->dst_addr, link->dst_port) ^
               (static_cast<uint32_t>(link->protocol) * 2654435761u);
  // Mixed, so that flows differing in a few bits spread over the whole bitmap.
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  return h ^ (h >> 16);
}

// Marks the flow seen in this turn; true when it was not before.
bool first_sight(const netflow_link_t *link) {
  const uint32_t turn = __atomic_load_n(&g_netfilter.turn, __ATOMIC_ACQUIRE);
  if (turn != g_netfilter.seen_turn) {
    memset(g_netfilter.seen, 0, sizeof g_netfilter.seen);
    g_netfilter.seen_turn = turn;
  }
  const uint32_t bit = flow_hash(link) % NETFILTER_SEEN_BITS;
  const uint64_t mask = uint64_t{1} << (bit % 64);
  const bool first = (g_netfilter.seen[bit / 64] & mask) == 0;
  g_netfilter.seen[bit / 64] |= mask;
  return first;
}

void count_refused(const netflow_link_t *link) {
  if (first_sight(link)) __atomic_add_fetch(&g_netfilter.links_refused, 1, __ATOMIC_RELAXED);
}

// Appending stops once a queue has taken this many entries since the last turn began.
bool queue_full(int32_t count) { return count > NETFILTER_QUEUE_LIMIT - 1; }

// A count as the capture thread sees it, read without the lock: only the capture thread
// raises the counts and the info hook only sets them back to 0, so a frame that finds a
// queue full can be refused without waiting for the lock (the hook's reset could as well
// have come just after a locked read).
int32_t unlocked_count(const int32_t *count) { return __atomic_load_n(count, __ATOMIC_RELAXED); }

// Same flow in the same or the reverse direction (a reply matches its request).
bool same_flow(const netflow_link_t *a, const netflow_link_t *b) {
  if (memcmp(a, b, NETFLOW_IDENTITY_SIZE) == 0) return true;
  size_t addr_len = b->family == AF_INET6 ? 16 : 4;
  return a->family == b->family && a->protocol == b->protocol && a->src_port == b->dst_port &&
         a->dst_port == b->src_port && memcmp(a->dst_addr, b->src_addr, addr_len) == 0 &&
         memcmp(a->src_addr, b->dst_addr, addr_len) == 0;
}

bool link_queued(const netflow_link_t *link) {
  netflow_link_t *entry;
  TAILQ_FOREACH(entry, &g_netfilter.link_queue, entry) {
    if (same_flow(entry, link)) return true;
  }
  return false;
}

bool custom_info_queued(const char *text, size_t length) {
  custom_info_t *entry;
  TAILQ_FOREACH(entry, &g_netfilter.custom_info_queue, entry) {
    if (entry->length == length && memcmp(entry->text, text, length) == 0) return true;
  }
  return false;
}

void queue_custom_info(const char *text) {
  size_t length = strnlen(text, CUSTOM_INFO_TEXT_SIZE - 1);
  if (length == 0) return;
  custom_info_t *info = static_cast<custom_info_t *>(calloc(1, sizeof(*info)));
  if (!info) return;
  memcpy(info->text, text, length);
  info->length = static_cast<uint32_t>(length);

  pthread_mutex_lock(&g_netfilter.mutex);
  // Several preprocessors may add texts for one frame, so the limit is checked again here.
  bool take = !custom_info_queued(text, length) && !queue_full(g_netfilter.custom_info_count);
  if (take) {
    TAILQ_INSERT_TAIL(&g_netfilter.custom_info_queue, info, entry);
    g_netfilter.custom_info_count++;
  }
  pthread_mutex_unlock(&g_netfilter.mutex);
  if (!take) {
    free(info);
    return;
  }
  tav_log_to_file("insert custom info to queue: %.*s, length: %zu.\n", static_cast<int>(length),
                  text, length);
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

// One call of a turn: writes the oldest entry the turn still owes, flows before texts.
// Returns 0 when an entry was written, -1 with an empty text when nothing is owed (or
// the queue holds fewer entries than counted), -3 when the text does not fit. The caller
// holds g_netfilter.mutex.
int write_next_entry(char *state, size_t state_size) {
  memset(state, 0, state_size);
  if (g_netfilter.links_to_report >= 1) {
    g_netfilter.links_to_report--;
    netflow_link_t *link = TAILQ_FIRST(&g_netfilter.link_queue);
    if (!link) return -1;
    TAILQ_REMOVE(&g_netfilter.link_queue, link, entry);
    int result = write_link_state(state, state_size, link);
    free(link);
    return result;
  }
  if (g_netfilter.custom_infos_to_report >= 1) {
    g_netfilter.custom_infos_to_report--;
    custom_info_t *info = TAILQ_FIRST(&g_netfilter.custom_info_queue);
    if (!info) return -1;
    TAILQ_REMOVE(&g_netfilter.custom_info_queue, info, entry);
    size_t n = info->length < state_size - 1 ? info->length : state_size - 1;
    memcpy(state, info->text, n);
    free(info);
    return 0;
  }
  return -1;
}

}  // namespace

int netfilter_mutex_setup(void) {
  if (g_netfilter.mutex_ready) return 0;
  if (pthread_mutex_init(&g_netfilter.mutex, nullptr) != 0) {
    tav_log_to_file("Creating netfilter_mutex failed.\n");
    return -1;
  }
  g_netfilter.mutex_ready = true;
  return 0;
}

int netfilter_run_pre_processors(const netfilter_pre_processor_t *const *table,
                                 const netflow_link_t *link, const uint8_t *l4, size_t l4_len) {
  if (queue_full(unlocked_count(&g_netfilter.custom_info_count))) return 1;
  for (int i = 0; i < NETFILTER_MAX_PRE_PROCESSORS && table[i]; i++) {
    const netfilter_pre_processor_t *pp = table[i];
    if (!pp->name) {
      tav_log_to_file("invalid preprocessor %d\n", i);
      break;
    }
    if (pp->init && pp->init() != 0) continue;
    if (!pp->process) continue;
    // Every call gets a zeroed buffer. Clearing 1 KiB for each frame was half the capture's
    // work per frame, so the buffer stays zeroed instead: after each call the text written
    // into it (a terminated text at its start) is cleared again.
    thread_local char out[CUSTOM_INFO_TEXT_SIZE];
    int result = pp->process(link, l4, l4_len, out, sizeof(out));
    if (result == 1) queue_custom_info(out);
    memset(out, 0, strnlen(out, sizeof(out)));
    if (result == 0) {
      tav_log_to_file("preprocessor %s return ignored.\n", pp->name);
      return 0;
    }
  }
  return 1;
}

int netfilter_detect_link(const netflow_link_t *parsed, const uint8_t *l4, size_t l4_len) {
  if (netfilter_is_tcp_like(parsed->protocol)) {
    if (!netfilter_tcp_fits(l4, l4_len)) {
      netfilter_log_line(NETFILTER_LINE_TCP_ROOM, "no room for IPv4 + TCP header, skip.\n");
      return 0;
    }
    // Only the first packet of a connection attempt: SYN set, ACK clear.
    byte_cursor_t tcp = cursor_make(l4, l4_len);
    uint8_t flags = 0;
    // The TCP flags byte; netfilter_tcp_fits has checked the header is there.
    if (!cursor_peek_at(&tcp, 13, &flags) || (flags & 0x12) != 0x02) return 0;
    netfilter_log_line(NETFILTER_LINE_NEW_TCP, "find new link tcp.\n");
  }
  if (queue_full(unlocked_count(&g_netfilter.link_count))) {
    count_refused(parsed);
    return 0;
  }
  pthread_mutex_lock(&g_netfilter.mutex);
  netflow_link_t *link = nullptr;
  if (!link_queued(parsed)) {
    if (!queue_full(g_netfilter.link_count)) link = static_cast<netflow_link_t *>(calloc(1, sizeof(*link)));
    else count_refused(parsed);
  }
  if (link) {
    memcpy(link, parsed, NETFLOW_IDENTITY_SIZE);
    TAILQ_INSERT_TAIL(&g_netfilter.link_queue, link, entry);
    g_netfilter.link_count++;
    first_sight(parsed);
  }
  pthread_mutex_unlock(&g_netfilter.mutex);
  if (!link) return 0;
  char text[CUSTOM_INFO_TEXT_SIZE];
  netflow_format(text, sizeof(text), parsed, "unkonw");
  tav_log_to_file("insert %s\n", text);
  return 1;
}

void netfilter_handle_frame(const uint8_t *frame, size_t len) {
  netflow_link_t parsed;
  memset(&parsed, 0, sizeof(parsed));
  const uint8_t *l4 = nullptr;
  size_t l4_len = 0;
  if (netfilter_parse_frame(frame, len, &parsed, &l4, &l4_len) != 0) return;
  if (netfilter_run_pre_processors(netfilter_pre_processor_table, &parsed, l4, l4_len) == 0 ||
      l4_len == 0) {
    return;
  }
  netfilter_detect_link(&parsed, l4, l4_len);
}

int _netfilter_info(char *state, size_t state_size, int *status) {
  if (!state || state_size == 0 || !status) return -2;
  pthread_mutex_lock(&g_netfilter.mutex);
  if (*status == TAV_HOOK_FIRST) {
    // Flows crowded out since the last turn began are not reported, but are counted once.
    const int32_t refused = __atomic_exchange_n(&g_netfilter.links_refused, 0, __ATOMIC_RELAXED);
    if (refused > 0) tav_log_to_file("%d new flows not queued\n", refused);
    __atomic_add_fetch(&g_netfilter.turn, 1, __ATOMIC_RELEASE);
    // The turn drains what was queued up to now; the capture thread may queue up to the
    // limit again from here on.
    g_netfilter.links_to_report = g_netfilter.link_count;
    g_netfilter.custom_infos_to_report = g_netfilter.custom_info_count;
    // Stored atomically: the capture thread reads the counts without the lock.
    __atomic_store_n(&g_netfilter.link_count, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&g_netfilter.custom_info_count, 0, __ATOMIC_RELAXED);
  }
  int result = write_next_entry(state, state_size);
  if (result == 0) {
    if (g_netfilter.links_to_report > 0 || g_netfilter.custom_infos_to_report > 0) {
      *status = TAV_HOOK_MORE;
    } else {
      tav_log_to_file("service netfilter report finished.\n");
      *status = TAV_HOOK_LAST;
    }
  }
  pthread_mutex_unlock(&g_netfilter.mutex);
  return result;
}

void netfilter_reset(void) {
  netfilter_mutex_setup();
  pthread_mutex_lock(&g_netfilter.mutex);
  while (netflow_link_t *link = TAILQ_FIRST(&g_netfilter.link_queue)) {
    TAILQ_REMOVE(&g_netfilter.link_queue, link, entry);
    free(link);
  }
  while (custom_info_t *info = TAILQ_FIRST(&g_netfilter.custom_info_queue)) {
    TAILQ_REMOVE(&g_netfilter.custom_info_queue, info, entry);
    free(info);
  }
  __atomic_store_n(&g_netfilter.link_count, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&g_netfilter.custom_info_count, 0, __ATOMIC_RELAXED);
  g_netfilter.links_to_report = g_netfilter.custom_infos_to_report = 0;
  __atomic_store_n(&g_netfilter.links_refused, 0, __ATOMIC_RELAXED);
  __atomic_add_fetch(&g_netfilter.turn, 1, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&g_netfilter.mutex);
  netfilter_line_limits_reset();
}

const tav_service_t service_netfilter = {"NETFILTER", _netfilter_init, _netfilter_info, nullptr,
                                         nullptr};
