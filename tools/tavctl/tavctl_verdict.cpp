// The verifier's verdict: pairs a device's items with the baseline's by path, and words
// the differences as one line (or three) each.
#include "tavctl_verdict.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "tav_utils.h"
#include "tavctl_format.h"

namespace {

const size_t kSizeDigits = 16;
// "mem:" + 16 address digits + "/" + 16 size digits.
const size_t kCodePathLength = sizeof TAVCTL_CODE_KEY - 1 + 2 * kSizeDigits + 1;

// The daemon's hex digits in value order, as its own converter writes them.
const std::string &digit_table(void) {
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

std::string shown(const std::string &text) { return tavctl_text_escape(text.data(), text.size()); }

// "<attribute> <sum>", the code item's size included, and the SHA-256 where there is one.
std::string item_values(const tavctl_item_t &item) {
  std::string out = shown(item.attribute);
  if (item.code_size >= 0) out += "|size:" + number_text(static_cast<uint64_t>(item.code_size));
  out += " " + shown(item.sum);
  return item.sum256.empty() ? out : out + " " + shown(item.sum256);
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

// The SHA-256 counts where both items have one; an item with it paired with one without
// is judged at the end (a SHA-256 gap).
bool same_item(const tavctl_item_t &a, const tavctl_item_t &b) {
  return a.attribute == b.attribute && a.sum == b.sum && a.code_size == b.code_size &&
         (a.sum256.empty() || b.sum256.empty() || a.sum256 == b.sum256);
}

}  // namespace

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
  if (p.size() == kCodePathLength && p.compare(0, key, TAVCTL_CODE_KEY) == 0 && p[key + kSizeDigits] == '/' &&
      parse_digits(p.c_str() + key, &addr) && parse_digits(p.c_str() + key + kSizeDigits + 1, &size) &&
      size <= static_cast<uint64_t>(INT64_MAX)) {
    item.path = TAVCTL_CODE_KEY;
    item.code_size = static_cast<int64_t>(size);
  }
  return item;
}

bool tavctl_index_add(tavctl_item_index_t *index, const tavctl_item_t &item) {
  const size_t need = item.path.size() + item.attribute.size() + item.sum.size() + item.sum256.size() + 4;
  if (index->texts.size() + need > UINT32_MAX || index->at.size() >= UINT32_MAX) return false;
  const uint32_t i = static_cast<uint32_t>(index->at.size());
  index->at.push_back(static_cast<uint32_t>(index->texts.size()));
  for (const std::string *t : {&item.path, &item.attribute, &item.sum, &item.sum256}) {
    index->texts.append(*t);
    index->texts.push_back('\0');
  }
  if (item.code_size >= 0) index->code_sizes.push_back({i, item.code_size});
  return true;
}

namespace {

const char *path_of(const tavctl_item_index_t &index, uint32_t i) { return index.texts.c_str() + index.at[i]; }

}  // namespace

void tavctl_index_finish(tavctl_item_index_t *index) {
  index->by_path.resize(index->at.size());
  for (uint32_t i = 0; i < index->by_path.size(); i++) index->by_path[i] = i;
  // Paths hold no NUL: comparing the texts up to theirs orders them as the strings.
  std::stable_sort(index->by_path.begin(), index->by_path.end(),
                   [index](uint32_t a, uint32_t b) { return strcmp(path_of(*index, a), path_of(*index, b)) < 0; });
  index->by_path.shrink_to_fit();
}

tavctl_item_t tavctl_index_item(const tavctl_item_index_t &index, uint32_t i) {
  const char *path = path_of(index, i);
  const char *attribute = path + strlen(path) + 1;
  const char *sum = attribute + strlen(attribute) + 1;
  const char *sum256 = sum + strlen(sum) + 1;
  int64_t code_size = -1;
  for (const auto &c : index.code_sizes)
    if (c.first == i) code_size = c.second;
  return {path, attribute, sum, code_size, sum256};
}

void tavctl_verdict_begin(tavctl_verdict_run_t *run, const tavctl_item_index_t *expected) {
  run->expected = expected;
  run->paired.assign(expected->at.size(), 0);
  run->last_paired = 0;
  run->any_paired = false;
  run->sha256_gaps.clear();
  run->verdict = tavctl_attest_verdict_t();
  run->verdict.order_same = true;
}

void tavctl_verdict_item(tavctl_verdict_run_t *run, const tavctl_report_item_t &reported) {
  const tavctl_item_index_t &x = *run->expected;
  tavctl_attest_verdict_t *out = &run->verdict;
  const tavctl_item_t item = tavctl_item_from_report(reported);
  // The key's baseline items, in baseline order; the n-th report of a key pairs with the
  // key's n-th item, which is the first of them not paired yet.
  const auto first = std::lower_bound(x.by_path.begin(), x.by_path.end(), item.path,
                                      [&x](uint32_t i, const std::string &p) { return path_of(x, i) < p; });
  if (first == x.by_path.end() || item.path != path_of(x, *first)) {
    out->added.push_back(item);
    return;
  }
  auto at = first;
  while (at != x.by_path.end() && run->paired[*at] && item.path == path_of(x, *at)) ++at;
  if (at == x.by_path.end() || item.path != path_of(x, *at)) {
    out->duplicate.push_back(item);
    return;
  }
  const uint32_t e = *at;
  run->paired[e] = 1;
  if (run->any_paired && e < run->last_paired) out->order_same = false;
  run->last_paired = e;
  run->any_paired = true;
  const tavctl_item_t expected = tavctl_index_item(x, e);
  if (!same_item(expected, item)) {
    out->changed.push_back({expected, item});
  } else if (expected.sum256.empty() != item.sum256.empty()) {
    run->sha256_gaps.push_back({expected, item});
  }
}

void tavctl_verdict_end(tavctl_verdict_run_t *run, uint32_t expected_total, const std::string &expected_sum,
                        const std::string &expected_sum256, const tavctl_job_reports_t &reported) {
  tavctl_attest_verdict_t *out = &run->verdict;
  for (uint32_t i = 0; i < run->paired.size(); i++) {
    if (!run->paired[i]) out->missing.push_back(tavctl_index_item(*run->expected, i));
  }
  out->ended = reported.ended;
  out->expected_total = expected_total;
  out->reported_total = reported.total;
  out->expected_sum = expected_sum;
  out->reported_sum = reported.sum;
  out->total_agrees = reported.ended && reported.total == expected_total;
  out->sum_agrees = reported.ended && reported.sum == expected_sum;
  out->expected_sha256 = !expected_sum256.empty();
  out->reported_sha256 = reported.ended && !reported.sum256.empty();
  out->sha256_compared = out->expected_sha256 && out->reported_sha256;
  out->expected_sum256 = expected_sum256;
  out->reported_sum256 = reported.sum256;
  out->sum256_agrees = out->sha256_compared && reported.sum256 == expected_sum256;
  // Where both sides keep SHA-256, an item that lacks it on one side is not the same item.
  if (out->sha256_compared) out->changed.insert(out->changed.end(), run->sha256_gaps.begin(), run->sha256_gaps.end());
  out->match = out->changed.empty() && out->added.empty() && out->missing.empty() && out->duplicate.empty() &&
               out->order_same && out->total_agrees && out->sum_agrees && (!out->sha256_compared || out->sum256_agrees);
}

void tavctl_attest_verdict(const tavctl_attest_expect_t &expected, const tavctl_job_reports_t &reported,
                           tavctl_attest_verdict_t *out) {
  tavctl_item_index_t index;
  for (const tavctl_item_t &item : expected.items) tavctl_index_add(&index, item);
  tavctl_index_finish(&index);
  tavctl_verdict_run_t run;
  tavctl_verdict_begin(&run, &index);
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

std::string tavctl_attest_verdict_text(const tavctl_attest_verdict_t &v) {
  std::string out = "digests   " + tavctl_attest_digests_text(v) + "\n";
  for (const tavctl_change_t &c : v.changed) {
    out += "changed   " + shown(c.expected.path) + "\n";
    out += "  expected  " + item_values(c.expected) + "\n";
    out += "  reported  " + item_values(c.reported) + "\n";
  }
  for (const tavctl_item_t &i : v.added) out += item_line("added", i);
  for (const tavctl_item_t &i : v.missing) out += item_line("missing", i);
  for (const tavctl_item_t &i : v.duplicate) out += item_line("duplicate", i);
  if (!v.order_same) out += "order     differs: items come in another order than in the baseline\n";
  if (v.ended) {
    out += agree_line("count", v.total_agrees, number_text(v.expected_total), number_text(v.reported_total));
    out += agree_line("sum", v.sum_agrees, v.expected_sum, v.reported_sum);
    if (v.sha256_compared) out += agree_line("sum256", v.sum256_agrees, v.expected_sum256, v.reported_sum256);
  } else {
    out += "count     differs: no end report\n";
  }
  return out + (v.match ? "verdict   match\n" : "verdict   mismatch\n");
}

std::string tavctl_measure_verdict_text(const tavctl_measure_verdict_t &v) {
  std::string out = "digests   " + tavctl_measure_digests_text(v) + "\n";
  if (v.measured) {
    out += agree_line("sum", v.sum_agrees, v.expected_sum, v.reported_sum);
    out += agree_line("mac", v.mac_agrees, v.expected_mac, v.reported_mac);
    if (v.sha256_compared) {
      out += agree_line("sum256", v.sum256_agrees, v.expected_sum256, v.reported_sum256);
      out += agree_line("mac256", v.mac256_agrees, v.expected_mac256, v.reported_mac256);
    }
  } else {
    out += "result    differs: no mes_fil report\n";
  }
  return out + (v.match ? "verdict   match\n" : "verdict   mismatch\n");
}
