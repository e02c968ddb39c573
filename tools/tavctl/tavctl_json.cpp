// Baseline documents and verdict objects through json-c: objects are built and read
// field by field, and a document that is not exactly a baseline is refused with the
// field or offset at fault.
#include "tavctl_json.h"

#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

const size_t kSumDigits = 40;
const char kEndSumPrefix[] = "file:";
const size_t kReadBlock = 64 * 1024;

// Owns one json-c object tree.
struct json_ref_t {
  // May be null: tavctl_baseline_parse wraps the tokener's result before it knows whether parsing
  // worked, and json_object_put accepts null.
  json_object *o;
  explicit json_ref_t(json_object *p) : o(p) {}
  ~json_ref_t() { json_object_put(o); }
  json_ref_t(const json_ref_t &) = delete;
  json_ref_t &operator=(const json_ref_t &) = delete;
};

json_object *new_text(const std::string &s) { return json_object_new_string_len(s.data(), static_cast<int>(s.size())); }

// json_object_object_add takes over the caller's reference to value, so only the root of a tree is
// put; a null value is written as JSON null.
void add(json_object *obj, const char *key, json_object *value) { json_object_object_add(obj, key, value); }

json_object *item_object(const tavctl_item_t &item) {
  json_object *o = json_object_new_object();
  add(o, "path", new_text(item.path));
  // A negative code_size means the item has none, and the field is left out; read_item relies on
  // this, since it refuses a size on anything but the code item.
  if (item.code_size >= 0) add(o, "size", json_object_new_int64(item.code_size));
  add(o, "attribute", new_text(item.attribute));
  add(o, "sum", new_text(item.sum));
  return o;
}

json_object *item_array(const std::vector<tavctl_item_t> &items) {
  json_object *a = json_object_new_array();
  for (const tavctl_item_t &i : items) json_object_array_add(a, item_object(i));
  return a;
}

// Takes ownership of both values. reported may be null when the device sent no value, and then
// appears as null beside an agrees that the verdict already set to false.
json_object *agreement(json_object *expected, json_object *reported, bool agrees) {
  json_object *o = json_object_new_object();
  add(o, "expected", expected);
  add(o, "reported", reported);
  add(o, "agrees", json_object_new_boolean(agrees));
  return o;
}

std::string to_text(json_object *o, int flags) {
  // The returned C string belongs to the object and goes away with it, so it is copied while the
  // caller's json_ref_t still holds the tree. Without the added flag json-c would put a backslash
  // before each "/" of a path.
  const char *s = json_object_to_json_string_ext(o, flags | JSON_C_TO_STRING_NOSLASHESCAPE);
  return std::string(s ? s : "") + "\n";
}

// ---- reading ----

bool is_digits(const std::string &s, size_t from) {
  // The length must fit exactly: with from 0 that is 40 characters, with from 5 (after "file:") it
  // is 45. Capital digits are refused, since sums are compared later as plain strings.
  if (s.size() != from + kSumDigits) return false;
  for (size_t i = from; i < s.size(); i++) {
    // strchr also finds the terminating zero of its string, so a NUL in s would pass as a digit
    // without the second test.
    if (!strchr("0123456789abcdef", s[i]) || s[i] == '\0') return false;
  }
  return true;
}

// The member `key` of obj, of the given type; false with the reason in error.
bool member(json_object *obj, const char *key, json_type type, const std::string &where, json_object **out,
            std::string *error) {
  json_object *v = nullptr;
  if (!json_object_object_get_ex(obj, key, &v)) {
    *error = where + "\"" + key + "\" is missing";
    return false;
  }
  if (!json_object_is_type(v, type)) {
    *error = where + "\"" + key + "\" is not " +
             (type == json_type_string  ? "a text"
              : type == json_type_int   ? "a whole number"
              : type == json_type_array ? "a list"
                                        : "of the right type");
    return false;
  }
  *out = v;
  return true;
}

bool text_member(json_object *obj, const char *key, const std::string &where, std::string *out, std::string *error) {
  json_object *v = nullptr;
  if (!member(obj, key, json_type_string, where, &v, error)) return false;
  // Assigned with the length, so that a NUL written as an escape in the document survives into out
  // and the next test can see it.
  out->assign(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
  if (out->find('\0') != std::string::npos) {
    *error = where + "\"" + key + "\" holds a NUL character";
    return false;
  }
  return true;
}

bool number_member(json_object *obj, const char *key, const std::string &where, int64_t max, int64_t *out,
                   std::string *error) {
  json_object *v = nullptr;
  if (!member(obj, key, json_type_int, where, &v, error)) return false;
  // json_object_get_int64 has no failure value of its own, so errno is cleared first and read
  // afterwards; a leftover value from an earlier call would otherwise refuse a good number.
  errno = 0;
  const int64_t n = json_object_get_int64(v);
  if (errno != 0 || n < 0 || n > max) {
    *error = where + "\"" + key + "\" is out of range";
    return false;
  }
  *out = n;
  return true;
}

// Fills one item and puts its index into every reason, as in items[3]: "sum" is missing. On
// failure item may be partly filled, and read_document then gives up the whole document.
bool read_item(json_object *o, size_t index, tavctl_item_t *item, std::string *error) {
  const std::string where = "items[" + std::to_string(index) + "]: ";
  if (!json_object_is_type(o, json_type_object)) {
    *error = where + "not an object";
    return false;
  }
  if (!text_member(o, "path", where, &item->path, error) ||
      !text_member(o, "attribute", where, &item->attribute, error) || !text_member(o, "sum", where, &item->sum, error))
    return false;
  if (!is_digits(item->sum, 0)) {
    *error = where + "\"sum\" is not 40 hex digits";
    return false;
  }
  item->code_size = -1;
  json_object *size = nullptr;
  const bool is_code = item->path == TAVCTL_CODE_KEY;
  // The presence of size must equal being the code item, so both mistakes meet in one test: "mem:"
  // without a size, and a path such as "/bin/sh" with one. For ordinary items code_size stays -1,
  // the value the verdict compares.
  if (json_object_object_get_ex(o, "size", &size) != is_code) {
    *error = where + (is_code ? "the code item has no \"size\"" : "only the code item (path \"mem:\") has a \"size\"");
    return false;
  }
  return !is_code || number_member(o, "size", where, INT64_MAX, &item->code_size, error);
}

bool read_document(json_object *doc, tavctl_baseline_t *out, std::string *error) {
  if (!json_object_is_type(doc, json_type_object)) {
    *error = "not a JSON object";
    return false;
  }
  std::string format;
  int64_t version = 0, total = 0;
  if (!text_member(doc, "format", "", &format, error)) return false;
  if (format != TAVCTL_BASELINE_FORMAT) {
    *error = "\"format\" is not \"" TAVCTL_BASELINE_FORMAT "\"";
    return false;
  }
  if (!number_member(doc, "format_version", "", INT64_MAX, &version, error)) return false;
  if (version != TAVCTL_BASELINE_FORMAT_VERSION) {
    *error = "format_version " + std::to_string(version) + " is not known (this tavctl reads " +
             std::to_string(TAVCTL_BASELINE_FORMAT_VERSION) + ")";
    return false;
  }
  if (!text_member(doc, "tool", "", &out->tool, error) || !text_member(doc, "root", "", &out->root, error) ||
      !text_member(doc, "tavd", "", &out->tavd, error) || !number_member(doc, "total", "", UINT32_MAX, &total, error) ||
      !text_member(doc, "sum", "", &out->expect.sum, error))
    return false;
  // Lossless, because number_member held total to 0 through UINT32_MAX.
  out->expect.total = static_cast<uint32_t>(total);
  // compare clamps its count to the text's length, so a sum shorter than the prefix just differs.
  // A good one has 5 + 40 = 45 characters.
  if (out->expect.sum.compare(0, sizeof kEndSumPrefix - 1, kEndSumPrefix) != 0 ||
      !is_digits(out->expect.sum, sizeof kEndSumPrefix - 1)) {
    *error = "\"sum\" is not \"file:\" and 40 hex digits";
    return false;
  }
  json_object *items = nullptr;
  if (!member(doc, "items", json_type_array, "", &items, error)) return false;
  const size_t n = json_object_array_length(items);
  out->expect.items.clear();
  out->expect.items.reserve(n);
  for (size_t i = 0; i < n; i++) {
    tavctl_item_t item;
    if (!read_item(json_object_array_get_idx(items, i), i, &item, error)) return false;
    out->expect.items.push_back(item);
  }
  return true;
}

}  // namespace

std::string tavctl_baseline_json(const tavctl_baseline_t &b) {
  json_ref_t doc(json_object_new_object());
  add(doc.o, "format", json_object_new_string(TAVCTL_BASELINE_FORMAT));
  add(doc.o, "format_version", json_object_new_int(TAVCTL_BASELINE_FORMAT_VERSION));
  add(doc.o, "tool", new_text(b.tool));
  add(doc.o, "root", new_text(b.root));
  add(doc.o, "tavd", new_text(b.tavd));
  add(doc.o, "total", json_object_new_int64(b.expect.total));
  add(doc.o, "sum", new_text(b.expect.sum));
  add(doc.o, "items", item_array(b.expect.items));
  return to_text(doc.o, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED);
}

int tavctl_baseline_parse(const char *text, size_t length, tavctl_baseline_t *out, std::string *error) {
  if (length == 0) {
    *error = "empty file";
    return -1;
  }
  // The second limit guards the cast to int for the tokener; the first is 256 MiB, or 268435456
  // bytes, and a text of exactly that size still passes.
  if (length > TAVCTL_BASELINE_MAX_BYTES || length > static_cast<size_t>(INT32_MAX)) {
    *error = "larger than " + std::to_string(TAVCTL_BASELINE_MAX_BYTES >> 20) + " MiB";
    return -1;
  }
  json_tokener *tok = json_tokener_new();
  if (!tok) {
    *error = "out of memory";
    return -1;
  }
  // Strict mode would reject trailing text by itself; it is allowed here so that the loop below
  // decides what may follow and can name the offset of anything else.
  json_tokener_set_flags(tok, JSON_TOKENER_STRICT | JSON_TOKENER_ALLOW_TRAILING_CHARS | JSON_TOKENER_VALIDATE_UTF8);
  json_ref_t doc(json_tokener_parse_ex(tok, text, static_cast<int>(length)));
  const json_tokener_error jerr = json_tokener_get_error(tok);
  const size_t end = json_tokener_get_parse_end(tok);
  json_tokener_free(tok);
  if (!doc.o) {
    // json_tokener_continue means the input ran out while more was expected, as with a lone "{".
    if (jerr == json_tokener_continue || jerr == json_tokener_success)
      *error = "truncated: the document ends early";
    else
      *error = std::string("not valid JSON at byte ") + std::to_string(end) + ": " + json_tokener_error_desc(jerr);
    return -1;
  }
  // Only white space may follow, such as the final line feed that to_text adds; NUL needs its own
  // test because strchr would find it.
  for (size_t i = end; i < length; i++) {
    if (!strchr(" \t\r\n", text[i]) || text[i] == '\0') {
      *error = "more after the document, at byte " + std::to_string(i);
      return -1;
    }
  }
  // Filled aside and copied over only on success, so a refused document leaves the caller's out as
  // it was.
  tavctl_baseline_t b;
  if (!read_document(doc.o, &b, error)) return -1;
  *out = b;
  return 0;
}

int tavctl_baseline_read(const char *path, tavctl_baseline_t *out, std::string *error) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = strerror(errno);
    return -1;
  }
  std::string text;
  char block[kReadBlock];
  for (;;) {
    const ssize_t got = read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = strerror(errno);
      close(fd);
      return -1;
    }
    if (got == 0) break;
    // Tested before the block is added, so text never grows past the limit, whatever the size of
    // the file and even when path names a pipe.
    if (text.size() + static_cast<size_t>(got) > TAVCTL_BASELINE_MAX_BYTES) {
      *error = "larger than " + std::to_string(TAVCTL_BASELINE_MAX_BYTES >> 20) + " MiB";
      close(fd);
      return -1;
    }
    text.append(block, static_cast<size_t>(got));
  }
  close(fd);
  return tavctl_baseline_parse(text.data(), text.size(), out, error);
}

std::string tavctl_attest_verdict_json(const tavctl_attest_verdict_t &v) {
  json_ref_t o(json_object_new_object());
  add(o.o, "member", json_object_new_string("verdict"));
  add(o.o, "job", json_object_new_string("attest"));
  add(o.o, "match", json_object_new_boolean(v.match));
  json_object *changed = json_object_new_array();
  for (const tavctl_change_t &c : v.changed) {
    json_object *entry = json_object_new_object();
    add(entry, "path", new_text(c.expected.path));
    add(entry, "expected", item_object(c.expected));
    add(entry, "reported", item_object(c.reported));
    json_object_array_add(changed, entry);
  }
  add(o.o, "changed", changed);
  add(o.o, "added", item_array(v.added));
  add(o.o, "missing", item_array(v.missing));
  add(o.o, "duplicate", item_array(v.duplicate));
  add(o.o, "order_same", json_object_new_boolean(v.order_same));
  add(o.o, "ended", json_object_new_boolean(v.ended));
  // Without an end report there is no total or sum to show: a baseline total of 120 then gives
  // "expected":120, "reported":null, "agrees":false.
  add(o.o, "total",
      agreement(json_object_new_int64(v.expected_total), v.ended ? json_object_new_int64(v.reported_total) : nullptr,
                v.total_agrees));
  add(o.o, "sum", agreement(new_text(v.expected_sum), v.ended ? new_text(v.reported_sum) : nullptr, v.sum_agrees));
  return to_text(o.o, JSON_C_TO_STRING_PLAIN);
}

std::string tavctl_measure_verdict_json(const tavctl_measure_verdict_t &v) {
  json_ref_t o(json_object_new_object());
  add(o.o, "member", json_object_new_string("verdict"));
  add(o.o, "job", json_object_new_string("measure"));
  add(o.o, "match", json_object_new_boolean(v.match));
  add(o.o, "measured", json_object_new_boolean(v.measured));
  add(o.o, "sum", agreement(new_text(v.expected_sum), v.measured ? new_text(v.reported_sum) : nullptr, v.sum_agrees));
  add(o.o, "mac", agreement(new_text(v.expected_mac), v.measured ? new_text(v.reported_mac) : nullptr, v.mac_agrees));
  return to_text(o.o, JSON_C_TO_STRING_PLAIN);
}
