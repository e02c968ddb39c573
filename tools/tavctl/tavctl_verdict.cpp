// The verifier's verdict: pairs a device's items with the baseline's by path, and words
// the differences as one line (or three) each.
#include "tavctl_verdict.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <map>

#include "tav_utils.h"
#include "tavctl_format.h"

namespace {

const size_t kSizeDigits = 16;
// "mem:" + 16 address digits + "/" + 16 size digits.
const size_t kCodePathLength = sizeof TAVCTL_CODE_KEY - 1 + 2 * kSizeDigits + 1;

// The daemon's hex digits in value order, as its own converter writes them.
const std::string &digit_table(void) {
  // Built on the first call by converting the bytes 01, 23 up to ef, which yields the 16 digits in
  // rising order, so a digit's index in the table is its value. Taking them from tav_hex2string
  // keeps parsing in step with the digits the daemon writes.
  static std::string table;
  if (table.empty()) {
    const uint8_t values[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    char text[2 * sizeof values + 1];
    tav_hex2string(text, sizeof text, values, sizeof values);
    table = text;
  }
  return table;
}

// The value of 16 digits of the daemon's table; false when one is no such digit.
bool parse_digits(const char *text, uint64_t *out) {
  uint64_t v = 0;
  for (size_t i = 0; i < kSizeDigits; i++) {
    const size_t d = digit_table().find(text[i]);
    if (text[i] == '\0' || d == std::string::npos) return false;
    // Each digit adds four bits, so 16 fill the 64-bit value exactly and nothing is shifted out.
    v = v << 4 | d;
  }
  *out = v;
  return true;
}

std::string number_text(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "%" PRIu64, v);
  return buf;
}

// Device and baseline texts are escaped for display here; comparisons use the raw strings.
std::string shown(const std::string &text) { return tavctl_text_escape(text.data(), text.size()); }

// "<attribute> <sum>", the code item's size included.
std::string item_values(const tavctl_item_t &item) {
  std::string out = shown(item.attribute);
  if (item.code_size >= 0) out += "|size:" + number_text(static_cast<uint64_t>(item.code_size));
  return out + " " + shown(item.sum);
}

std::string item_line(const char *label, const tavctl_item_t &item) {
  char head[16];
  snprintf(head, sizeof head, "%-10s", label);
  return head + shown(item.path) + "  " + item_values(item) + "\n";
}

std::string agree_line(const char *label, bool agrees, const std::string &expected, const std::string &reported) {
  char head[16];
  snprintf(head, sizeof head, "%-10s", label);
  if (agrees) return head + std::string("agrees: ") + shown(expected) + "\n";
  return head + std::string("differs: expected ") + shown(expected) + ", reported " + shown(reported) + "\n";
}

// The path is left out because pairing has already matched it. Ordinary items carry code_size -1
// on both sides, so that test matters for the code item alone.
bool same_item(const tavctl_item_t &a, const tavctl_item_t &b) {
  return a.attribute == b.attribute && a.sum == b.sum && a.code_size == b.code_size;
}

}  // namespace

std::string tavctl_code_size_digits(uint64_t size) {
  uint8_t be[sizeof size];
  // Most significant byte first, the order parse_digits reads: 4096 gives six zero bytes, then
  // 0x10 and 0x00.
  for (size_t i = 0; i < sizeof size; i++) be[i] = static_cast<uint8_t>(size >> (56 - 8 * i));
  char text[2 * sizeof be + 1];
  tav_hex2string(text, sizeof text, be, sizeof be);
  return text;
}

// Brings a reported code item into the baseline's form. Its path is 37 characters: "mem:", 16
// address digits, "/" and 16 size digits. The address is checked and dropped, the path becomes
// "mem:" and the size goes to code_size. A path that does not fit keeps its text and code_size -1,
// so it pairs only with a baseline item of that very path.
tavctl_item_t tavctl_item_from_report(const tavctl_report_item_t &report) {
  tavctl_item_t item = {report.path, report.attribute, report.sum, -1};
  const std::string &p = report.path;
  const size_t key = sizeof TAVCTL_CODE_KEY - 1;
  uint64_t addr = 0, size = 0;
  // The length test comes first, since the offsets 20 for the slash and 21 for the size rely on
  // it. A size above INT64_MAX is not converted, as it would turn negative and read as no size.
  if (p.size() == kCodePathLength && p.compare(0, key, TAVCTL_CODE_KEY) == 0 && p[key + kSizeDigits] == '/' &&
      parse_digits(p.c_str() + key, &addr) && parse_digits(p.c_str() + key + kSizeDigits + 1, &size) &&
      size <= static_cast<uint64_t>(INT64_MAX)) {
    item.path = TAVCTL_CODE_KEY;
    item.code_size = static_cast<int64_t>(size);
  }
  return item;
}

void tavctl_attest_verdict(const tavctl_attest_expect_t &expected, const tavctl_job_reports_t &reported,
                           tavctl_attest_verdict_t *out) {
  *out = tavctl_attest_verdict_t();
  // Every key's baseline positions, in order; the n-th report of a key pairs with the
  // key's n-th baseline item.
  std::map<std::string, std::vector<size_t>> positions;
  for (size_t i = 0; i < expected.items.size(); i++) positions[expected.items[i].path].push_back(i);
  std::map<std::string, size_t> seen;
  std::vector<bool> paired(expected.items.size(), false);
  out->order_same = true;
  size_t last_paired = 0;
  bool any_paired = false;

  for (const tavctl_report_item_t &r : reported.items) {
    const tavctl_item_t item = tavctl_item_from_report(r);
    const auto at = positions.find(item.path);
    // Counts this report and yields its number among those of the same path, from 0.
    const size_t n = seen[item.path]++;
    if (at == positions.end()) {
      out->added.push_back(item);
      continue;
    }
    // The baseline has no item left for this path: with two there, a third report is a duplicate.
    if (n >= at->second.size()) {
      out->duplicate.push_back(item);
      continue;
    }
    const size_t e = at->second[n];
    paired[e] = true;
    // Each paired item must lie after the one before: baseline positions 0, 2, 3 keep the order
    // though 1 is missing, while 0, 2, 1 break it. Added and duplicate items have no position and
    // do not count.
    if (any_paired && e < last_paired) out->order_same = false;
    last_paired = e;
    any_paired = true;
    if (!same_item(expected.items[e], item)) out->changed.push_back({expected.items[e], item});
  }
  for (size_t i = 0; i < expected.items.size(); i++) {
    if (!paired[i]) out->missing.push_back(expected.items[i]);
  }

  out->ended = reported.ended;
  out->expected_total = expected.total;
  out->reported_total = reported.total;
  out->expected_sum = expected.sum;
  out->reported_sum = reported.sum;
  // Without an end report both stay false, so a job cut short is a mismatch even when every item
  // agreed.
  out->total_agrees = reported.ended && reported.total == expected.total;
  out->sum_agrees = reported.ended && reported.sum == expected.sum;
  out->match = out->changed.empty() && out->added.empty() && out->missing.empty() && out->duplicate.empty() &&
               out->order_same && out->total_agrees && out->sum_agrees;
}

void tavctl_measure_verdict(const std::string &expected_sum, const std::string &expected_mac,
                            const tavctl_job_reports_t &reported, tavctl_measure_verdict_t *out) {
  *out = tavctl_measure_verdict_t();
  out->measured = reported.measured;
  out->expected_sum = expected_sum;
  out->expected_mac = expected_mac;
  out->reported_sum = reported.measure_sum;
  out->reported_mac = reported.measure_mac;
  // measured is required first, so an absent report cannot agree through empty strings.
  out->sum_agrees = reported.measured && reported.measure_sum == expected_sum;
  out->mac_agrees = reported.measured && reported.measure_mac == expected_mac;
  out->match = out->sum_agrees && out->mac_agrees;
}

std::string tavctl_attest_verdict_text(const tavctl_attest_verdict_t &v) {
  std::string out;
  for (const tavctl_change_t &c : v.changed) {
    out += "changed   " + shown(c.expected.path) + "\n";
    out += "  expected  " + item_values(c.expected) + "\n";
    out += "  reported  " + item_values(c.reported) + "\n";
  }
  for (const tavctl_item_t &i : v.added) out += item_line("added", i);
  for (const tavctl_item_t &i : v.missing) out += item_line("missing", i);
  for (const tavctl_item_t &i : v.duplicate) out += item_line("duplicate", i);
  if (!v.order_same) out += "order     differs: items come in another order than in the baseline\n";
  // reported_total and reported_sum mean something only after an end report, so one line stands
  // for both otherwise.
  if (v.ended) {
    out += agree_line("count", v.total_agrees, number_text(v.expected_total), number_text(v.reported_total));
    out += agree_line("sum", v.sum_agrees, v.expected_sum, v.reported_sum);
  } else {
    out += "count     differs: no end report\n";
  }
  return out + (v.match ? "verdict   match\n" : "verdict   mismatch\n");
}

std::string tavctl_measure_verdict_text(const tavctl_measure_verdict_t &v) {
  std::string out;
  if (v.measured) {
    out += agree_line("sum", v.sum_agrees, v.expected_sum, v.reported_sum);
    out += agree_line("mac", v.mac_agrees, v.expected_mac, v.reported_mac);
  } else {
    out += "result    differs: no mes_fil report\n";
  }
  return out + (v.match ? "verdict   match\n" : "verdict   mismatch\n");
}
