// The verifier's verdict: pairs a device's items with the baseline's by path, and words
// the differences as one line (or three) each.
#include "tavctl_verdict.h"

#include <ctype.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "fscan_walk.h"
#include "tav_utils.h"
#include "tavctl_args.h"
#include "tavctl_format.h"

namespace {

// Merges two item streams in one walk order: tavctl_verdict_begin resets a run,
// tavctl_verdict_item takes the reported items one at a time and pulls baseline items only as far
// as needed, and tavctl_verdict_end drains both sides and settles the counts. Two bounded windows
// in the run hold baseline items that were passed over and reported items that came too soon, so a
// late partner can still pair without either list being kept whole. tavctl_attest_verdict drives
// the same run from memory, over an index sorted into walk order. The text and status functions
// only read a finished verdict, so they come after the end call.
const size_t kSizeDigits = 16;
// "mem:" + 16 address digits + "/" + 16 size digits.
const size_t kCodePathLength = sizeof TAVCTL_CODE_KEY - 1 + 2 * kSizeDigits + 1;

// The value of 16 digits of the daemon's table; false when one is no such digit.
bool parse_digits(const char *text, uint64_t *out) {
  // A digit's value is its position in the table, so digits at positions 1 and 10 at the end of an
  // otherwise zero text give 1 * 16 + 10 = 26. On failure *out keeps its old value.
  uint64_t v = 0;
  for (size_t i = 0; i < kSizeDigits; i++) {
    const size_t d = tavctl_digit_table().find(text[i]);
    if (text[i] == '\0' || d == std::string::npos) return false;
    v = v << 4 | d;
  }
  *out = v;
  return true;
}

std::string number_text(uint64_t v) {
  // The largest 64-bit number has 20 digits, so it fits with its terminator.
  char buf[24];
  snprintf(buf, sizeof buf, "%" PRIu64, v);
  return buf;
}

// Item texts and digests pass through here on their way into the verdict's lines.
std::string shown(const std::string &text) { return tavctl_report_text(text.data(), text.size()); }

// "<attribute> <sum>", the code item's size included, the sum's standard hex when asked
// for, and the SHA-256 where there is one.
std::string item_values(const tavctl_item_t &item, bool standard_hex) {
  std::string out = shown(item.attribute);
  // A negative code_size marks an item that is not the code item; 0 is a real size and is printed.
  if (item.code_size >= 0) out += "|size:" + number_text(static_cast<uint64_t>(item.code_size));
  out += " " + shown(item.sum);
  if (standard_hex) out += " (standard " + shown(tavctl_standard_hex(item.sum)) + ")";
  return item.sum256.empty() ? out : out + " " + shown(item.sum256);
}

std::string item_line(const char *label, const tavctl_item_t &item, bool standard_hex) {
  // Labels are padded to ten columns so the values line up; a label must stay below 16 characters
  // or it is cut.
  char head[16];
  snprintf(head, sizeof head, "%-10s", label);
  return head + shown(item.path) + "  " + item_values(item, standard_hex) + "\n";
}

std::string agree_line(const char *label, bool agrees, const std::string &expected, const std::string &reported) {
  char head[16];
  snprintf(head, sizeof head, "%-10s", label);
  // The std::string around the literal is needed: adding a char array to a plain literal would not
  // compile.
  if (agrees) return head + std::string("agrees: ") + shown(expected) + "\n";
  return head + std::string("differs: expected ") + shown(expected) + ", reported " + shown(reported) + "\n";
}

// An attribute text's value of name ("mode", "size", "type"); false when it has none.
bool attribute_value(const std::string &attribute, const char *name, std::string *out) {
  const std::string key = std::string(name) + ":";
  // Steps through the parts between '|'. For "size" in "mode:644|size:12", the part at 0 ends at 8
  // and does not match; the next starts at 9, its value at 14, and gives "12". at may equal the
  // text's size, where compare is still valid, but not exceed it, where compare would throw.
  for (size_t at = 0; at <= attribute.size();) {
    // find gives npos for the last part; min turns that into the end of the text.
    const size_t end = std::min(attribute.find('|', at), attribute.size());
    if (attribute.compare(at, key.size(), key) == 0 && at + key.size() <= end) {
      *out = attribute.substr(at + key.size(), end - at - key.size());
      return true;
    }
    at = end + 1;
  }
  return false;
}

// The next byte of a report text from *p (before end), the daemon's "\xNN" read as its byte.
unsigned char text_byte(const char **p, const char *end) {
  const char *q = *p;
  // The length test keeps a cut-off escape such as "\x4" from being read past the end; its
  // backslash then counts as an ordinary byte. The caller guarantees that *p is before end.
  if (q[0] == '\\' && end - q >= 4 && q[1] == 'x' && isxdigit(static_cast<unsigned char>(q[2])) &&
      isxdigit(static_cast<unsigned char>(q[3]))) {
    *p += 4;
    return static_cast<unsigned char>(strtoul(std::string(q + 2, 2).c_str(), nullptr, 16));
  }
  *p += 1;
  return static_cast<unsigned char>(*q);
}

// Compares two names (report texts) by the bytes they stand for, as strcmp compares them.
int compare_names(const char *a, const char *a_end, const char *b, const char *b_end) {
  while (a < a_end && b < b_end) {
    // Both sides are decoded before comparing, so an escaped byte and the same byte written
    // plainly are equal here, and bytes above 127 sort after ASCII.
    const unsigned char x = text_byte(&a, a_end), y = text_byte(&b, b_end);
    if (x != y) return x < y ? -1 : 1;
  }
  // When one name is a prefix of the other, the shorter comes first: the result is 1, -1 or 0.
  return (a < a_end) - (b < b_end);
}

// The walk's order of two paths below the same protected path (the rest after it): the
// directories depth first, each one's files (in ascending name order) before its
// subdirectories (in descending name order, each with its whole tree).
int compare_below(const char *a, const char *b) {
  // The last slash splits the file name from its directories; without a slash the whole text is
  // the name and the directory part is empty.
  const char *a_name = strrchr(a, '/'), *b_name = strrchr(b, '/');
  const char *a_dirs = a_name ? a_name : a, *b_dirs = b_name ? b_name : b;  // the directory parts end here
  for (;;) {
    while (a < a_dirs && *a == '/') a++;
    while (b < b_dirs && *b == '/') b++;
    // Both sides have matched component by component up to here, so a side with no directory left
    // holds a file of the directory reached. "/z" therefore comes before "/a/y", although z sorts
    // after a.
    const bool a_more = a < a_dirs, b_more = b < b_dirs;
    if (!a_more || !b_more) {
      if (a_more != b_more) return a_more ? 1 : -1;  // an ancestor's files come first
      const char *x = a_name ? a_name + 1 : a, *y = b_name ? b_name + 1 : b;
      return compare_names(x, x + strlen(x), y, y + strlen(y));
    }
    const char *a_end = std::find(a, a_dirs, '/'), *b_end = std::find(b, b_dirs, '/');
    const int c = compare_names(a, a_end, b, b_end);
    // Negated because sibling directories go in descending order: "/b/x" comes before "/a/y".
    if (c != 0) return -c;
    a = a_end;
    b = b_end;
  }
}

// Where a key stands in the walk: its group (the code item, files, the closing item), the
// protected path it is below (FSCAN_PROTECTED_PATH_COUNT for none) and the rest after it.
struct walk_place_t {
  int group;
  size_t root;
  const char *rest;
};

// The rest points into key, so key must outlive the returned place.
walk_place_t walk_place(const std::string &key) {
  if (key == TAVCTL_CODE_KEY) return {0, 0, ""};
  if (key.empty()) return {2, 0, ""};
  for (size_t i = 0; i < FSCAN_PROTECTED_PATH_COUNT; i++) {
    const size_t n = strlen(g_protected_paths[i]);
    // The character after the prefix must be a slash or the end, or a protected path "/x/bin"
    // would also claim "/x/binary". The first protected path that fits wins, so the order of the
    // table is part of the walk order.
    if (key.compare(0, n, g_protected_paths[i]) == 0 && (key.size() == n || key[n] == '/'))
      return {1, i, key.c_str() + n};
  }
  return {1, FSCAN_PROTECTED_PATH_COUNT, key.c_str()};
}

}  // namespace

// A path below no protected path sorts after those that are, since its root is the count itself.
bool tavctl_walk_before(const std::string &a, const std::string &b) {
  const walk_place_t x = walk_place(a), y = walk_place(b);
  if (x.group != y.group) return x.group < y.group;
  if (x.root != y.root) return x.root < y.root;
  const int c = compare_below(x.rest, y.rest);
  // Two different texts can stand for the same bytes, for example one with an escape. Falling back
  // to the raw text means that only identical keys are equal, which the merge needs to decide
  // which side to advance.
  return c != 0 ? c < 0 : a < b;
}

// The names come in the table's order, whatever combination of bits is set; mode and SHA-1
// together give "mode, sha1".
std::string tavctl_changed_text(unsigned fields) {
  static const struct {
    unsigned bit;
    const char *name;
  } kNames[] = {{TAVCTL_CHANGED_MODE, "mode"},     {TAVCTL_CHANGED_SIZE, "size"},
                {TAVCTL_CHANGED_TYPE, "type"},     {TAVCTL_CHANGED_SHA1, "sha1"},
                {TAVCTL_CHANGED_SHA256, "sha256"}, {TAVCTL_CHANGED_ATTRIBUTE, "attribute"}};
  std::string out;
  for (const auto &n : kNames)
    if (fields & n.bit) out += (out.empty() ? "" : ", ") + std::string(n.name);
  return out;
}

// Returns 0 for equal items. A SHA-256 that only one side has does not count here; record_pair
// handles that case by itself.
unsigned tavctl_changed_fields(const tavctl_item_t &expected, const tavctl_item_t &reported) {
  unsigned fields = 0;
  const struct {
    const char *name;
    unsigned bit;
  } kParts[] = {{"mode", TAVCTL_CHANGED_MODE}, {"size", TAVCTL_CHANGED_SIZE}, {"type", TAVCTL_CHANGED_TYPE}};
  if (expected.attribute != reported.attribute) {
    // Each part of the attribute text on its own; a text of another form as a whole.
    for (const auto &part : kParts) {
      std::string e, r;
      const bool has_e = attribute_value(expected.attribute, part.name, &e);
      const bool has_r = attribute_value(reported.attribute, part.name, &r);
      // A part present on one side only is a change too, even if its value is empty.
      if (has_e != has_r || e != r) fields |= part.bit;
    }
    // The texts differ but the three known parts agree, so the difference is elsewhere in the text
    // and must still be reported.
    if (fields == 0) fields |= TAVCTL_CHANGED_ATTRIBUTE;
  }
  // The code item's size is held outside its attribute text, so it needs its own comparison and
  // shares the size bit.
  if (expected.code_size != reported.code_size) fields |= TAVCTL_CHANGED_SIZE;
  if (expected.sum != reported.sum) fields |= TAVCTL_CHANGED_SHA1;
  // Compared only when both sides have one; a missing digest is no evidence that the content
  // changed.
  if (!expected.sum256.empty() && !reported.sum256.empty() && expected.sum256 != reported.sum256)
    fields |= TAVCTL_CHANGED_SHA256;
  return fields;
}

namespace {

// ---- the window of items held for a late pairing ----

// Takes the oldest held item of the key out of the window; false when there is none.
bool window_take(tavctl_item_window_t *w, const std::string &key, tavctl_item_t *out) {
  // Items are numbered in the order they are pushed: by_key maps a path to such a number, and
  // first is the number of the front slot.
  if (w->by_key.empty()) return false;  // the usual case: nothing out of order
  const auto range = w->by_key.equal_range(key);
  if (range.first == range.second) return false;
  // Equal paths can be held more than once; the lowest number is the one pushed first.
  auto oldest = range.first;
  for (auto it = range.first; it != range.second; ++it)
    if (it->second < oldest->second) oldest = it;
  // The number minus first is the slot's position: with first at 5, item 7 is in slot 2.
  auto &held = w->items[oldest->second - w->first];
  *out = held.first;
  // The slot is only marked as taken, not removed, because removing it would shift the positions
  // of the items behind it. window_push drops it once it reaches the front.
  held.second = false;
  w->by_key.erase(oldest);
  return true;
}

// Adds an item; the items that leave the window unpaired go to gone.
template <typename Gone>
void window_push(tavctl_item_window_t *w, const tavctl_item_t &item, Gone gone) {
  // The number has to be computed before the item is appended, while the size is still the new
  // slot's position.
  w->by_key.insert({item.path, w->first + w->items.size()});
  w->items.push_back({item, true});
  // Besides the surplus, slots already taken are cleared from the front. A taken slot behind one
  // still held keeps its place and counts towards the limit.
  while (w->items.size() > TAVCTL_VERDICT_WINDOW || (!w->items.empty() && !w->items.front().second)) {
    auto front = w->items.front();
    if (front.second) {
      // Other items with the same path may still be held, so only the entry with the front's
      // number is erased, not the whole key.
      const auto range = w->by_key.equal_range(front.first.path);
      for (auto it = range.first; it != range.second; ++it)
        if (it->second == w->first) {
          w->by_key.erase(it);
          break;
        }
      gone(front.first);
    }
    w->items.pop_front();
    // Moves together with pop_front; otherwise the numbers in by_key would point at the wrong
    // slots.
    w->first++;
  }
}

template <typename Gone>
void window_flush(tavctl_item_window_t *w, Gone gone) {
  // Items go out oldest first, and those already paired are skipped.
  for (const auto &held : w->items)
    if (held.second) gone(held.first);
  w->items.clear();
  w->by_key.clear();
}

void window_clear(tavctl_item_window_t *w) {
  w->items.clear();
  w->by_key.clear();
  // Numbering can restart at 0 only because no entry is left in by_key.
  w->first = 0;
}

// ---- the verdict's records ----

template <typename T>
void keep(std::vector<T> *kept, const T &item) {
  // Only the examples are capped. Callers raise their counters separately, so the totals and the
  // verdict stay exact beyond the cap.
  if (kept->size() < TAVCTL_VERDICT_KEPT) kept->push_back(item);
}

void record_missing(tavctl_verdict_run_t *run, const tavctl_item_t &item) {
  run->verdict.missing_count++;
  keep(&run->verdict.missing, item);
}

void record_added(tavctl_verdict_run_t *run, const tavctl_item_t &item) {
  tavctl_attest_verdict_t *out = &run->verdict;
  // A duplicate counts as added as well, so the plain additions are added_count minus
  // duplicate_count.
  out->added_count++;
  // An unpaired item whose path was paired recently is listed as a duplicate. The hash only picks
  // the list it goes to; either way it counts as added and prevents a match.
  if (run->recent_keys.count(std::hash<std::string>()(item.path))) {
    out->duplicate_count++;
    keep(&out->duplicate, item);
  } else {
    keep(&out->added, item);
  }
}

void record_pair(tavctl_verdict_run_t *run, const tavctl_item_t &expected, const tavctl_item_t &reported,
                 uint64_t position) {
  tavctl_attest_verdict_t *out = &run->verdict;
  // The position is a place in the baseline, so going backwards means the device sent its items in
  // another order.
  if (run->any_paired && position < run->last_paired) out->order_same = false;
  run->last_paired = position;
  run->any_paired = true;
  const size_t key = std::hash<std::string>()(expected.path);
  // Remembers the hashes of the latest pairs, limited to the window's length, for record_added to
  // recognise duplicates.
  run->recent.push_back(key);
  run->recent_keys.insert(key);
  if (run->recent.size() > TAVCTL_VERDICT_WINDOW) {
    // Erasing through the iterator removes one entry rather than the key's whole set.
    run->recent_keys.erase(run->recent_keys.find(run->recent.front()));
    run->recent.pop_front();
  }
  const unsigned fields = tavctl_changed_fields(expected, reported);
  if (fields != 0) {
    // The items agree except that one side lacks SHA-256. Whether that matters depends on the end
    // report, so the pair is set aside until tavctl_verdict_end.
    out->changed_count++;
    keep(&out->changed, {expected, reported, fields});
  } else if (expected.sum256.empty() != reported.sum256.empty()) {
    run->sha256_gap_count++;
    keep(&run->sha256_gaps, {expected, reported, TAVCTL_CHANGED_SHA256});
  } else {
    out->matching++;
  }
}

// The next baseline item into run->head; false at the end of the baseline.
bool pull_head(tavctl_verdict_run_t *run) {
  // Calling again with a head in place changes nothing; callers use up a head by clearing
  // have_head.
  if (run->have_head) return true;
  if (run->source_done) return false;
  const int got = run->next(run->next_user, &run->head);
  if (got <= 0) {
    // Latched for both the end and a failure, so the source is not asked again after it has
    // stopped.
    run->source_done = true;
    run->source_failed = got < 0;
    return false;
  }
  run->have_head = true;
  // Positions count from 1; 0 is the value before the first item.
  run->head_position++;
  return true;
}

// The head, paired with a reported item that came before it, if one did.
bool head_paired_late(tavctl_verdict_run_t *run) {
  tavctl_item_t reported;
  // Looks among reported items that sorted before an earlier head. A hit means the device sent
  // this one too soon, so the order differs even if the contents agree.
  if (!window_take(&run->unexpected, run->head.path, &reported)) return false;
  run->verdict.order_same = false;
  record_pair(run, run->head, reported, run->head_position);
  run->have_head = false;
  return true;
}

}  // namespace

// The bytes are laid out most significant first, so size 0x1234 gives six zero bytes, then 0x12
// and 0x34, and the text has 16 digits.
std::string tavctl_code_size_digits(uint64_t size) {
  uint8_t be[sizeof size];
  for (size_t i = 0; i < sizeof size; i++) be[i] = static_cast<uint8_t>(size >> (56 - 8 * i));
  char text[2 * sizeof be + 1];
  tav_hex2string(text, sizeof text, be, sizeof be);
  return text;
}

tavctl_item_t tavctl_item_from_report(const tavctl_report_item_t &report) {
  tavctl_item_t item = {report.path, report.attribute, report.sum, -1, report.sum256};
  const std::string &p = report.path;
  const size_t key = sizeof TAVCTL_CODE_KEY - 1;
  uint64_t addr = 0, size = 0;
  // The length is tested first, which keeps the fixed positions below within the text. The address
  // must be well formed but its value is dropped: code loaded at another address still pairs with
  // the baseline, and only its size is compared.
  if (p.size() == kCodePathLength && p.compare(0, key, TAVCTL_CODE_KEY) == 0 && p[key + kSizeDigits] == '/' &&
      parse_digits(p.c_str() + key, &addr) && parse_digits(p.c_str() + key + kSizeDigits + 1, &size) &&
      size <= static_cast<uint64_t>(INT64_MAX)) {
    item.path = TAVCTL_CODE_KEY;
    item.code_size = static_cast<int64_t>(size);
  }
  return item;
}

bool tavctl_index_add(tavctl_item_index_t *index, const tavctl_item_t &item) {
  // Four texts, each with its terminator.
  const size_t need = item.path.size() + item.attribute.size() + item.sum.size() + item.sum256.size() + 4;
  // Offsets and item numbers are 32 bits wide. The check comes before anything is stored, so a
  // refused item leaves the index as it was.
  if (index->texts.size() + need > UINT32_MAX || index->at.size() >= UINT32_MAX) return false;
  const uint32_t i = static_cast<uint32_t>(index->at.size());
  // The offset is taken before the texts are appended, so it points at the item's path.
  index->at.push_back(static_cast<uint32_t>(index->texts.size()));
  for (const std::string *t : {&item.path, &item.attribute, &item.sum, &item.sum256}) {
    index->texts.append(*t);
    index->texts.push_back('\0');
  }
  // Kept in a list of its own, so that items without a code size take no space for it.
  if (item.code_size >= 0) index->code_sizes.push_back({i, item.code_size});
  return true;
}

namespace {

const char *path_of(const tavctl_item_index_t &index, uint32_t i) { return index.texts.c_str() + index.at[i]; }

}  // namespace

// Call this after the last add: by_walk is built from the items present now, and tavctl_index_next
// reads nothing else.
void tavctl_index_finish(tavctl_item_index_t *index) {
  index->by_walk.resize(index->at.size());
  for (uint32_t i = 0; i < index->by_walk.size(); i++) index->by_walk[i] = i;
  // Stable, so items with the same path keep the order in which they were added.
  std::stable_sort(index->by_walk.begin(), index->by_walk.end(), [index](uint32_t a, uint32_t b) {
    return tavctl_walk_before(path_of(*index, a), path_of(*index, b));
  });
  index->by_walk.shrink_to_fit();
}

tavctl_item_t tavctl_index_item(const tavctl_item_index_t &index, uint32_t i) {
  // The four texts lie one after another, each found by skipping the previous one and its
  // terminator. An empty text takes one byte, so a missing SHA-256 does not shift the rest.
  const char *path = path_of(index, i);
  const char *attribute = path + strlen(path) + 1;
  const char *sum = attribute + strlen(attribute) + 1;
  const char *sum256 = sum + strlen(sum) + 1;
  int64_t code_size = -1;
  for (const auto &c : index.code_sizes)
    if (c.first == i) code_size = c.second;
  return {path, attribute, sum, code_size, sum256};
}

int tavctl_index_next(void *user, tavctl_item_t *item) {
  tavctl_index_source_t *source = static_cast<tavctl_index_source_t *>(user);
  // This source cannot fail: it returns 1 for an item and 0 at the end, while a source that can
  // fail returns a negative value.
  if (source->next >= source->index->by_walk.size()) return 0;
  *item = tavctl_index_item(*source->index, source->index->by_walk[source->next++]);
  return 1;
}

void tavctl_verdict_begin(tavctl_verdict_run_t *run, tavctl_baseline_next_fn next, void *next_user,
                          bool allow_sha1_only) {
  // The run keeps next_user as a pointer, so what it points to must live until tavctl_verdict_end
  // has returned.
  run->next = next;
  run->next_user = next_user;
  run->have_head = run->source_done = run->source_failed = false;
  window_clear(&run->passed);
  window_clear(&run->unexpected);
  run->recent.clear();
  run->recent_keys.clear();
  run->last_paired = run->head_position = 0;
  run->any_paired = false;
  run->sha256_gap_count = 0;
  run->sha256_gaps.clear();
  run->verdict = tavctl_attest_verdict_t();
  // Starts true and is only ever cleared during the run.
  run->verdict.order_same = true;
  run->verdict.sha1_only_allowed = allow_sha1_only;
}

// The reported item against the baseline's head: the same key pairs them; a head that
// comes before it in the walk is passed over (missing, unless its item comes soon), an item
// that comes before the head is held (added, unless the baseline has it a little later).
void tavctl_verdict_item(tavctl_verdict_run_t *run, const tavctl_report_item_t &reported) {
  const tavctl_item_t item = tavctl_item_from_report(reported);
  tavctl_item_t expected;
  // Checked first because a passed item is behind the head and would not be met again. With
  // baseline A, B, C and reports B, A, C: B passes over A and pairs, A is then found here, and C
  // pairs as usual. That gives three matching items, but order_same is false and so there is no
  // match.
  if (window_take(&run->passed, item.path, &expected)) {
    run->verdict.order_same = false;
    record_pair(run, expected, item, run->head_position);
    return;
  }
  while (pull_head(run)) {
    // The head is used up by an earlier report, and the current item still needs a partner, so the
    // next head is tried.
    if (head_paired_late(run)) continue;
    if (run->head.path == item.path) {
      record_pair(run, run->head, item, run->head_position);
      run->have_head = false;
      return;
    }
    // The head comes later in the walk than this item, so it stays in place for the following
    // reports.
    if (!tavctl_walk_before(run->head.path, item.path)) break;
    // An item pushed out of the window has waited too long and becomes missing for good.
    window_push(&run->passed, run->head, [run](const tavctl_item_t &gone) { record_missing(run, gone); });
    run->have_head = false;
  }
  if (!run->have_head) {
    // Past the baseline's end nothing can pair with it.
    record_added(run, item);
    return;
  }
  // Held rather than counted, because a later baseline item may have this path; head_paired_late
  // looks for it here.
  window_push(&run->unexpected, item, [run](const tavctl_item_t &gone) { record_added(run, gone); });
}

int tavctl_verdict_end(tavctl_verdict_run_t *run, uint32_t expected_total, const std::string &expected_sum,
                       const std::string &expected_sum256, const tavctl_job_reports_t &reported) {
  tavctl_attest_verdict_t *out = &run->verdict;
  while (pull_head(run)) {
    // Held reports are tried before a baseline item is called missing. Flushing the windows first
    // would count such a pair as both missing and added.
    if (!head_paired_late(run)) record_missing(run, run->head);
    run->have_head = false;
  }
  window_flush(&run->passed, [run](const tavctl_item_t &gone) { record_missing(run, gone); });
  window_flush(&run->unexpected, [run](const tavctl_item_t &gone) { record_added(run, gone); });
  out->ended = reported.ended;
  out->expected_total = expected_total;
  out->reported_total = reported.total;
  out->expected_sum = expected_sum;
  out->reported_sum = reported.sum;
  // Without an end report neither the total nor the sum can agree, so a broken-off job never
  // matches.
  out->total_agrees = reported.ended && reported.total == expected_total;
  out->sum_agrees = reported.ended && reported.sum == expected_sum;
  out->expected_sha256 = !expected_sum256.empty();
  out->reported_sha256 = reported.ended && !reported.sum256.empty();
  out->sha256_compared = out->expected_sha256 && out->reported_sha256;
  // Lacking needs an end report that has arrived without a SHA-256; a caller that allows SHA-1
  // alone turns this off.
  out->sha256_lacking = out->expected_sha256 && reported.ended && !out->reported_sha256 && !out->sha1_only_allowed;
  out->expected_sum256 = expected_sum256;
  out->reported_sum256 = reported.sum256;
  out->sum256_agrees = out->sha256_compared && reported.sum256 == expected_sum256;
  // Where both sides keep SHA-256, an item that lacks it on one side is not the same item.
  if (out->sha256_compared) {
    out->changed_count += run->sha256_gap_count;
    for (const tavctl_change_t &gap : run->sha256_gaps) keep(&out->changed, gap);
  } else {
    // With SHA-256 out of the comparison, these pairs agree in everything that was compared.
    out->matching += run->sha256_gap_count;
  }
  out->match = out->changed_count == 0 && out->added_count == 0 && out->missing_count == 0 && out->order_same &&
               out->total_agrees && out->sum_agrees && (!out->sha256_compared || out->sum256_agrees) &&
               !out->sha256_lacking && !run->source_failed;
  // The verdict is filled in even when the baseline source failed, but match is then false.
  return run->source_failed ? -1 : 0;
}

void tavctl_attest_verdict(const tavctl_attest_expect_t &expected, const tavctl_job_reports_t &reported,
                           tavctl_attest_verdict_t *out, bool allow_sha1_only) {
  tavctl_item_index_t index;
  for (const tavctl_item_t &item : expected.items) tavctl_index_add(&index, item);
  tavctl_index_finish(&index);
  // The index and this cursor are locals that the run points to, so the whole run has to finish
  // within this function.
  tavctl_index_source_t source = {&index, 0};
  tavctl_verdict_run_t run;
  tavctl_verdict_begin(&run, tavctl_index_next, &source, allow_sha1_only);
  for (const tavctl_report_item_t &r : reported.items) tavctl_verdict_item(&run, r);
  tavctl_verdict_end(&run, expected.total, expected.sum, expected.sum256, reported);
  *out = run.verdict;
}

void tavctl_measure_verdict(const std::string &expected_sum, const std::string &expected_mac,
                            const std::string &expected_sum256, const std::string &expected_mac256,
                            const tavctl_job_reports_t &reported, tavctl_measure_verdict_t *out) {
  *out = tavctl_measure_verdict_t();
  out->measured = reported.measured;
  out->expected_sum = expected_sum;
  out->expected_mac = expected_mac;
  out->reported_sum = reported.measure_sum;
  out->reported_mac = reported.measure_mac;
  out->sum_agrees = reported.measured && reported.measure_sum == expected_sum;
  out->mac_agrees = reported.measured && reported.measure_mac == expected_mac;
  out->reported_sha256 = reported.measured && !reported.measure_mac256.empty();
  // The mac decides whether SHA-256 is compared. Once it is, the SHA-256 sum must agree as well,
  // even if one side's is empty.
  out->sha256_compared = out->reported_sha256 && !expected_mac256.empty();
  out->expected_sum256 = expected_sum256;
  out->expected_mac256 = expected_mac256;
  out->reported_sum256 = reported.measure_sum256;
  out->reported_mac256 = reported.measure_mac256;
  out->sum256_agrees = out->sha256_compared && reported.measure_sum256 == expected_sum256;
  out->mac256_agrees = out->sha256_compared && reported.measure_mac256 == expected_mac256;
  out->match = out->sum_agrees && out->mac_agrees && (!out->sha256_compared || (out->sum256_agrees && out->mac256_agrees));
}

std::string tavctl_attest_digests_text(const tavctl_attest_verdict_t &v) {
  if (v.sha256_compared) return "sha1, sha256";
  if (v.expected_sha256) return "sha1 (the device reports no SHA-256)";
  if (v.reported_sha256) return "sha1 (the baseline holds no SHA-256)";
  return "sha1";
}

std::string tavctl_measure_digests_text(const tavctl_measure_verdict_t &v) {
  if (v.sha256_compared) return "sha1, sha256";
  return v.measured ? "sha1 (the device reports no SHA-256)" : "sha1";
}

namespace {

// A SHA-1 text as the verdict shows it: with its standard hex when asked for.
std::string sha1_shown(const std::string &digest, bool standard_hex) {
  return standard_hex && !digest.empty() ? digest + " (standard " + tavctl_standard_hex(digest) + ")" : digest;
}

// "... and N more" for the items of a kind beyond those kept.
std::string more_line(const char *label, uint64_t count, size_t kept) {
  // Also keeps the subtraction below from wrapping. With 250 counted and 100 kept, the line says
  // 150 more.
  if (count <= kept) return "";
  char line[96];
  snprintf(line, sizeof line, "%-10s... and %" PRIu64 " more, not shown\n", label, count - kept);
  return line;
}

}  // namespace

std::string tavctl_attest_verdict_text(const tavctl_attest_verdict_t &v, bool summary, bool standard_hex) {
  std::string out = "digests   " + tavctl_attest_digests_text(v) + "\n";
  if (v.sha256_lacking)
    out += "sha256    lacking: the baseline holds SHA-256 and the device reports none (--allow-sha1-only compares "
           "SHA-1 alone)\n";
  if (!summary) {
    for (const tavctl_change_t &c : v.changed) {
      out += "changed   " + shown(c.expected.path) + "  " + tavctl_changed_text(c.fields) + "\n";
      out += "  expected  " + item_values(c.expected, standard_hex) + "\n";
      out += "  reported  " + item_values(c.reported, standard_hex) + "\n";
    }
    out += more_line("changed", v.changed_count, v.changed.size());
    for (const tavctl_item_t &i : v.added) out += item_line("added", i, standard_hex);
    // Duplicates have a list and a remainder line of their own, so they are taken out of the count
    // here; the summary line still includes them.
    out += more_line("added", v.added_count - v.duplicate_count, v.added.size());
    for (const tavctl_item_t &i : v.missing) out += item_line("missing", i, standard_hex);
    out += more_line("missing", v.missing_count, v.missing.size());
    for (const tavctl_item_t &i : v.duplicate) out += item_line("duplicate", i, standard_hex);
    out += more_line("duplicate", v.duplicate_count, v.duplicate.size());
    if (!v.order_same) out += "order     differs: items come in another order than in the baseline\n";
    // Without an end report the fields hold no reported total or sum to compare, so one line
    // stands in for both.
    if (v.ended) {
      out += agree_line("count", v.total_agrees, number_text(v.expected_total), number_text(v.reported_total));
      out += agree_line("sum", v.sum_agrees, sha1_shown(v.expected_sum, standard_hex),
                        sha1_shown(v.reported_sum, standard_hex));
      if (v.sha256_compared) out += agree_line("sum256", v.sum256_agrees, v.expected_sum256, v.reported_sum256);
    } else {
      out += "count     differs: no end report\n";
    }
  }
  // Four numbers of up to 20 digits and 48 characters of text come to 128, so the line is not cut.
  char line[160];
  snprintf(line, sizeof line,
           "summary   %" PRIu64 " matching, %" PRIu64 " changed, %" PRIu64 " added, %" PRIu64 " missing\n",
           v.matching, v.changed_count, v.added_count, v.missing_count);
  return out + line + (v.match ? "verdict   match\n" : "verdict   mismatch\n");
}

std::string tavctl_measure_verdict_text(const tavctl_measure_verdict_t &v, bool summary, bool standard_hex) {
  std::string out = "digests   " + tavctl_measure_digests_text(v) + "\n";
  if (!summary && v.measured) {
    out += agree_line("sum", v.sum_agrees, sha1_shown(v.expected_sum, standard_hex),
                      sha1_shown(v.reported_sum, standard_hex));
    out += agree_line("mac", v.mac_agrees, sha1_shown(v.expected_mac, standard_hex),
                      sha1_shown(v.reported_mac, standard_hex));
    if (v.sha256_compared) {
      out += agree_line("sum256", v.sum256_agrees, v.expected_sum256, v.reported_sum256);
      out += agree_line("mac256", v.mac256_agrees, v.expected_mac256, v.reported_mac256);
    }
  } else if (!v.measured) {
    // Printed in the summary form as well, since it is the reason for the mismatch.
    out += "result    differs: no mes_fil report\n";
  }
  return out + (v.match ? "verdict   match\n" : "verdict   mismatch\n");
}

int tavctl_attest_verdict_status(const tavctl_attest_verdict_t &v) {
  if (v.match) return TAVCTL_EXIT_OK;
  // The status is a set of bits, so added, missing and changed can be reported together.
  int status = TAVCTL_EXIT_DIFFERS;
  if (v.added_count) status |= TAVCTL_EXIT_ADDED;
  if (v.missing_count) status |= TAVCTL_EXIT_MISSING;
  // Everything else that keeps the device from matching is a change: a changed item, a
  // SHA-256 lacking, the order, an end report that disagrees with items that do not.
  if (v.changed_count || status == TAVCTL_EXIT_DIFFERS || v.sha256_lacking) status |= TAVCTL_EXIT_CHANGED;
  return status;
}

int tavctl_measure_verdict_status(const tavctl_measure_verdict_t &v) {
  return v.match ? TAVCTL_EXIT_OK : TAVCTL_EXIT_DIFFERS | TAVCTL_EXIT_CHANGED;
}
