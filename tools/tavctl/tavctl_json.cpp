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
const size_t kSum256Digits = 64;
const char kEndSumPrefix[] = "file:";
const size_t kReadBlock = 64 * 1024;
const int kValueFlags = JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_NOSLASHESCAPE;
const int kStrictFlags = JSON_TOKENER_STRICT | JSON_TOKENER_ALLOW_TRAILING_CHARS | JSON_TOKENER_VALIDATE_UTF8;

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

json_object *item_object(const tavctl_item_t &item, bool standard_hex = false) {
  json_object *o = json_object_new_object();
  add(o, "path", new_text(item.path));
  if (item.code_size >= 0) add(o, "size", json_object_new_int64(item.code_size));
  add(o, "attribute", new_text(item.attribute));
  add(o, "sum", new_text(item.sum));
  if (standard_hex) add(o, "sum_standard", new_text(tavctl_standard_hex(item.sum)));
  if (!item.sum256.empty()) add(o, "sum256", new_text(item.sum256));
  return o;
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

json_object *item_array(const std::vector<tavctl_item_t> &items, bool standard_hex) {
  json_object *a = json_object_new_array();
  for (const tavctl_item_t &i : items) json_object_array_add(a, item_object(i, standard_hex));
  return a;
}

// A SHA-1 agreement, with both sides' standard hex when asked for.
json_object *sha1_agreement(const std::string &expected, bool reported_there, const std::string &reported,
                            bool agrees, bool standard_hex) {
  json_object *o = agreement(new_text(expected), reported_there ? new_text(reported) : nullptr, agrees);
  if (standard_hex) {
    add(o, "expected_standard", new_text(tavctl_standard_hex(expected)));
    add(o, "reported_standard", reported_there ? new_text(tavctl_standard_hex(reported)) : nullptr);
  }
  return o;
}

// The digests a verdict compared: ["sha1"] or ["sha1", "sha256"].
json_object *digests_array(bool sha256) {
  json_object *a = json_object_new_array();
  json_object_array_add(a, json_object_new_string("sha1"));
  if (sha256) json_object_array_add(a, json_object_new_string("sha256"));
  return a;
}

std::string to_text(json_object *o, int flags) {
  // The returned C string belongs to the object and goes away with it, so it is copied while the
  // caller's json_ref_t still holds the tree. Without the added flag json-c would put a backslash
  // before each "/" of a path.
  const char *s = json_object_to_json_string_ext(o, flags | JSON_C_TO_STRING_NOSLASHESCAPE);
  return std::string(s ? s : "") + "\n";
}

// ---- reading ----

bool is_digits(const std::string &s, size_t from, size_t digits = kSumDigits) {
  if (s.size() != from + digits) return false;
  for (size_t i = from; i < s.size(); i++) {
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
  // The SHA-256, recorded by a baseline made with it: 64 hex digits where there is one.
  item->sum256.clear();
  if (json_object_object_get_ex(o, "sum256", nullptr)) {
    if (!text_member(o, "sum256", where, &item->sum256, error)) return false;
    if (!is_digits(item->sum256, 0, kSum256Digits)) {
      *error = where + "\"sum256\" is not 64 hex digits";
      return false;
    }
  }
  item->code_size = -1;
  json_object *size = nullptr;
  const bool is_code = item->path == TAVCTL_CODE_KEY;
  if (json_object_object_get_ex(o, "size", &size) != is_code) {
    *error = where + (is_code ? "the code item has no \"size\"" : "only the code item (path \"mem:\") has a \"size\"");
    return false;
  }
  return !is_code || number_member(o, "size", where, INT64_MAX, &item->code_size, error);
}

// The document's members other than its items.
bool read_header(json_object *doc, tavctl_baseline_t *out, std::string *error) {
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
  out->expect.total = static_cast<uint32_t>(total);
  if (out->expect.sum.compare(0, sizeof kEndSumPrefix - 1, kEndSumPrefix) != 0 ||
      !is_digits(out->expect.sum, sizeof kEndSumPrefix - 1)) {
    *error = "\"sum\" is not \"file:\" and 40 hex digits";
    return false;
  }
  out->expect.sum256.clear();
  if (json_object_object_get_ex(doc, "sum256", nullptr)) {
    if (!text_member(doc, "sum256", "", &out->expect.sum256, error)) return false;
    if (out->expect.sum256.compare(0, sizeof kEndSumPrefix - 1, kEndSumPrefix) != 0 ||
        !is_digits(out->expect.sum256, sizeof kEndSumPrefix - 1, kSum256Digits)) {
      *error = "\"sum256\" is not \"file:\" and 64 hex digits";
      return false;
    }
  }
  return true;
}

// A baseline made with SHA-256 has it for every item and at the end; one without, nowhere.
// Counts what the items had, for the check once the end is read.
typedef struct {
  uint64_t items;
  uint64_t with_sum256;
} sha256_count_t;

void count_item(sha256_count_t *count, const tavctl_item_t &item) {
  count->items++;
  if (!item.sum256.empty()) count->with_sum256++;
}

bool sha256_consistent(const sha256_count_t &count, const tavctl_baseline_t &b, std::string *error) {
  const uint64_t want = b.expect.sum256.empty() ? 0 : count.items;
  if (count.with_sum256 == want) return true;
  *error = b.expect.sum256.empty() ? "items have a \"sum256\" but the document has none"
                                   : "the document has a \"sum256\" but not every item has one";
  return false;
}

// Takes each item read (false: out of memory); reset forgets them all.
typedef struct {
  bool (*take)(const tavctl_item_t &item, void *user);
  void (*reset)(void *user);
  void *user;
} item_sink_t;

bool read_document(json_object *doc, tavctl_baseline_t *out, const item_sink_t *sink, std::string *error) {
  if (!json_object_is_type(doc, json_type_object)) {
    *error = "not a JSON object";
    return false;
  }
  if (!read_header(doc, out, error)) return false;
  json_object *items = nullptr;
  if (!member(doc, "items", json_type_array, "", &items, error)) return false;
  const size_t n = json_object_array_length(items);
  sha256_count_t count = {0, 0};
  for (size_t i = 0; i < n; i++) {
    tavctl_item_t item;
    if (!read_item(json_object_array_get_idx(items, i), i, &item, error)) return false;
    count_item(&count, item);
    if (!sink->take(item, sink->user)) {
      *error = "out of memory";
      return false;
    }
  }
  return sha256_consistent(count, *out, error);
}

// The whole document at once: parsed into one tree, then checked. A reader that streams
// falls back to it to word what is wrong with a document it cannot take.
uint64_t g_whole_reads = 0;

int parse_whole(const char *text, size_t length, tavctl_baseline_t *out, const item_sink_t *sink,
                std::string *error) {
  g_whole_reads++;
  if (length == 0) {
    *error = "empty file";
    return -1;
  }
  if (length > TAVCTL_BASELINE_MAX_BYTES || length > static_cast<size_t>(INT32_MAX)) {
    *error = "larger than " + std::to_string(TAVCTL_BASELINE_MAX_BYTES >> 20) + " MiB";
    return -1;
  }
  json_tokener *tok = json_tokener_new();
  if (!tok) {
    *error = "out of memory";
    return -1;
  }
  json_tokener_set_flags(tok, kStrictFlags);
  json_ref_t doc(json_tokener_parse_ex(tok, text, static_cast<int>(length)));
  const json_tokener_error jerr = json_tokener_get_error(tok);
  const size_t end = json_tokener_get_parse_end(tok);
  json_tokener_free(tok);
  if (!doc.o) {
    if (jerr == json_tokener_continue || jerr == json_tokener_success)
      *error = "truncated: the document ends early";
    else
      *error = std::string("not valid JSON at byte ") + std::to_string(end) + ": " + json_tokener_error_desc(jerr);
    return -1;
  }
  for (size_t i = end; i < length; i++) {
    if (!strchr(" \t\r\n", text[i]) || text[i] == '\0') {
      *error = "more after the document, at byte " + std::to_string(i);
      return -1;
    }
  }
  return read_document(doc.o, out, sink, error) ? 0 : -1;
}

// ---- reading a document a value at a time ----
//
// The document is read in blocks; its members and each of its items are cut out one at a
// time and parsed on their own, so that memory holds one item at a time and never the
// whole document. Anything out of the ordinary (a syntax error, a cut, a member twice)
// stops the stream, and the whole document is then read at once to say what is wrong.

struct stream_t {
  int fd;             // -1: the whole text is `text`
  const char *text;   // the window of bytes not consumed yet
  size_t length;
  std::string block;  // fd: the bytes read and not consumed yet
  uint64_t read;      // fd: bytes read so far
  bool eof;
  bool failed;        // a read error (errno kept) or a document too large
  int err;
};

// Makes at least n bytes after `pos` available, reading more when the text comes from a
// file; the bytes before pos are dropped and pos becomes 0. False at the end.
bool need(stream_t *s, size_t *pos, size_t n) {
  if (*pos + n <= s->length) return true;
  if (s->fd < 0 || s->eof || s->failed) return false;
  s->block.erase(0, *pos);
  *pos = 0;
  char buf[kReadBlock];
  while (s->block.size() < n) {
    const ssize_t got = read(s->fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      s->failed = true;
      s->err = errno;
      break;
    }
    if (got == 0) {
      s->eof = true;
      break;
    }
    s->read += static_cast<uint64_t>(got);
    if (s->read > TAVCTL_BASELINE_MAX_BYTES) {
      s->failed = true;
      s->err = EFBIG;
      break;
    }
    s->block.append(buf, static_cast<size_t>(got));
  }
  s->text = s->block.data();
  s->length = s->block.size();
  return n <= s->length;
}

// Skips blanks; the next byte in *c. False at the end.
bool next_byte(stream_t *s, size_t *pos, char *c) {
  for (;;) {
    if (!need(s, pos, 1)) return false;
    const char b = s->text[*pos];
    if (!strchr(" \t\r\n", b) || b == '\0') {
      *c = b;
      return true;
    }
    ++*pos;
  }
}

// The length of the JSON value at pos (a text, an object or list, or a scalar), found by
// its brackets and quotes; its syntax is left to the parser. 0 when it does not end.
size_t value_length(stream_t *s, size_t *pos) {
  size_t n = 0;
  int depth = 0;
  bool in_text = false, escaped = false;
  for (;;) {
    if (!need(s, pos, n + 1)) return depth == 0 && !in_text && n > 0 ? n : 0;
    const char c = s->text[*pos + n];
    if (in_text) {
      n++;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_text = false;
        if (depth == 0) return n;
      }
      continue;
    }
    if (c == '"') {
      in_text = true;
    } else if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return n;  // the end of the enclosing object or list
      if (--depth == 0) return n + 1;
    } else if (depth == 0 && (c == ',' || c == ':' || strchr(" \t\r\n", c))) {
      return n;
    }
    n++;
  }
}

// Parses the value at pos on its own (strictly, as the whole-document reader does) and
// moves past it; null when it is no valid value.
json_object *take_value(stream_t *s, size_t *pos) {
  const size_t n = value_length(s, pos);
  if (n == 0 || n > static_cast<size_t>(INT32_MAX)) return nullptr;
  json_tokener *tok = json_tokener_new();
  if (!tok) return nullptr;
  json_tokener_set_flags(tok, kStrictFlags);
  json_object *v = json_tokener_parse_ex(tok, s->text + *pos, static_cast<int>(n));
  // A scalar needs to see its end: parse it again with one blank after it.
  if (!v && json_tokener_get_error(tok) == json_tokener_continue) {
    v = json_tokener_parse_ex(tok, " ", 1);
  }
  const bool whole = v && json_tokener_get_parse_end(tok) <= n + 1;
  json_tokener_free(tok);
  if (!whole) {
    json_object_put(v);
    return nullptr;
  }
  *pos += n;
  return v;
}

// Moves to the next member of an object whose '{' is behind pos: 1 with its name (pos at
// its value), 0 past the closing '}', -1 when the stream cannot take it.
int next_member(stream_t *s, size_t *pos, bool *first, std::string *name) {
  char c;
  if (!next_byte(s, pos, &c)) return -1;
  if (c == '}') {
    if (*first) return -1;  // an empty object: nothing to stream
    ++*pos;
    return 0;
  }
  if (!*first) {
    if (c != ',') return -1;
    ++*pos;
    if (!next_byte(s, pos, &c)) return -1;
  }
  *first = false;
  json_ref_t key(take_value(s, pos));
  if (!key.o || !json_object_is_type(key.o, json_type_string)) return -1;
  name->assign(json_object_get_string(key.o), static_cast<size_t>(json_object_get_string_len(key.o)));
  if (!next_byte(s, pos, &c) || c != ':') return -1;
  ++*pos;
  return next_byte(s, pos, &c) ? 1 : -1;
}

// Moves to the next element of a list whose '[' is behind pos: 1 with pos at it, 0 past
// the closing ']', -1 when the stream cannot take it.
int next_element(stream_t *s, size_t *pos, bool *first) {
  char c;
  if (!next_byte(s, pos, &c)) return -1;
  if (c == ']') {
    ++*pos;
    return 0;
  }
  if (!*first) {
    if (c != ',') return -1;
    ++*pos;
    if (!next_byte(s, pos, &c) || c == ']') return -1;
  }
  *first = false;
  return 1;
}

// Past the '[' of the list at pos; false when there is none.
bool enter_list(stream_t *s, size_t *pos) {
  char c;
  if (!next_byte(s, pos, &c) || c != '[') return false;
  ++*pos;
  return true;
}

// The item at pos; 1, 0 when the stream cannot take it, -1 when it is wrong (error set).
int take_item(stream_t *s, size_t *pos, size_t index, tavctl_item_t *item, std::string *error) {
  json_ref_t value(take_value(s, pos));
  if (!value.o) return 0;
  return read_item(value.o, index, item, error) ? 1 : -1;
}

// Streams the document: the members other than the items into `head`, every item through
// the sink. 1: read (the members still to be checked); 0: the stream cannot take it (the
// whole document is to be read to say why); -1: an item is wrong (error set).
int stream_document(stream_t *s, json_object *head, bool *items_seen, const item_sink_t *sink,
                    sha256_count_t *count, std::string *error) {
  size_t pos = 0;
  char c;
  if (!next_byte(s, &pos, &c) || c != '{') return 0;
  pos++;
  bool first = true;
  std::string name;
  for (;;) {
    const int m = next_member(s, &pos, &first, &name);
    if (m < 0) return 0;
    if (m == 0) break;
    if (json_object_object_get_ex(head, name.c_str(), nullptr) || (name == "items" && *items_seen)) return 0;
    if (name == "items") {
      if (!enter_list(s, &pos)) return 0;
      *items_seen = true;
      bool first_item = true;
      for (size_t index = 0;; index++) {
        const int e = next_element(s, &pos, &first_item);
        if (e < 0) return 0;
        if (e == 0) break;
        tavctl_item_t item;
        const int got = take_item(s, &pos, index, &item, error);
        if (got <= 0) return got;
        count_item(count, item);
        if (!sink->take(item, sink->user)) {
          *error = "out of memory";
          return -1;
        }
      }
    } else {
      json_object *value = take_value(s, &pos);
      if (!value) return 0;
      json_object_object_add(head, name.c_str(), value);
    }
  }
  // Nothing but blanks may follow.
  return next_byte(s, &pos, &c) || s->failed ? 0 : 1;
}

// Reads a document from a text or a file a value at a time; what it cannot take is read
// again whole, by parse_whole, for the reason.
int read_streamed(stream_t *s, const char *path, tavctl_baseline_t *out, const item_sink_t *sink,
                  std::string *error) {
  json_ref_t head(json_object_new_object());
  bool items_seen = false;
  sha256_count_t count = {0, 0};
  const int streamed = head.o ? stream_document(s, head.o, &items_seen, sink, &count, error) : 0;
  if (streamed < 0) return -1;
  if (streamed > 0) {
    if (!read_header(head.o, out, error)) return -1;
    if (!items_seen) {
      *error = "\"items\" is missing";
      return -1;
    }
    return sha256_consistent(count, *out, error) ? 0 : -1;
  }
  if (s->failed && s->err != EFBIG) {
    *error = strerror(s->err);
    return -1;
  }
  // The reason comes from the whole document; items the stream took are dropped with it.
  sink->reset(sink->user);
  if (s->fd < 0) return parse_whole(s->text, s->length, out, sink, error);
  std::string text;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = strerror(errno);
    return -1;
  }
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
    if (text.size() + static_cast<size_t>(got) > TAVCTL_BASELINE_MAX_BYTES) {
      *error = "larger than " + std::to_string(TAVCTL_BASELINE_MAX_BYTES >> 20) + " MiB";
      close(fd);
      return -1;
    }
    text.append(block, static_cast<size_t>(got));
  }
  close(fd);
  return parse_whole(text.data(), text.size(), out, sink, error);
}

bool keep_item(const tavctl_item_t &item, void *user) {
  static_cast<std::vector<tavctl_item_t> *>(user)->push_back(item);
  return true;
}

void drop_kept(void *user) { static_cast<std::vector<tavctl_item_t> *>(user)->clear(); }

bool index_item(const tavctl_item_t &item, void *user) {
  return tavctl_index_add(static_cast<tavctl_item_index_t *>(user), item);
}

void drop_indexed(void *user) { *static_cast<tavctl_item_index_t *>(user) = tavctl_item_index_t(); }

}  // namespace

uint64_t tavctl_baseline_whole_reads(void) { return g_whole_reads; }

std::string tavctl_baseline_json_head(const std::string &tool, const std::string &root, const std::string &tavd) {
  std::string out = "{\n  \"format\": \"" TAVCTL_BASELINE_FORMAT "\",\n  \"format_version\": " +
                    std::to_string(TAVCTL_BASELINE_FORMAT_VERSION) + ",\n";
  for (const auto &member : {std::make_pair("tool", &tool), std::make_pair("root", &root), std::make_pair("tavd", &tavd)}) {
    json_ref_t text(new_text(*member.second));
    out += std::string("  \"") + member.first + "\": " + json_object_to_json_string_ext(text.o, kValueFlags) + ",\n";
  }
  return out + "  \"items\": [";
}

std::string tavctl_baseline_json_item(const tavctl_item_t &item, bool first) {
  json_ref_t o(item_object(item));
  return std::string(first ? "\n    " : ",\n    ") + json_object_to_json_string_ext(o.o, kValueFlags);
}

std::string tavctl_baseline_json_end(uint32_t total, const std::string &sum, const std::string &sum256) {
  json_ref_t text(new_text(sum));
  std::string out = "\n  ],\n  \"total\": " + std::to_string(total) + ",\n  \"sum\": " +
                    json_object_to_json_string_ext(text.o, kValueFlags);
  if (!sum256.empty()) {
    json_ref_t text256(new_text(sum256));
    out += std::string(",\n  \"sum256\": ") + json_object_to_json_string_ext(text256.o, kValueFlags);
  }
  return out + "\n}\n";
}

bool tavctl_baseline_json_readable(const std::string &piece) {
  // The pieces are valid JSON by construction except for bytes that are no UTF-8, which
  // json-c writes as they are. So a piece of ASCII alone (every item: the daemon escapes
  // the text it reports) needs no second look; any other is read back.
  bool ascii = true;
  for (unsigned char c : piece) ascii = ascii && c < 0x80;
  if (ascii) return true;
  json_tokener *tok = json_tokener_new();
  if (!tok) return false;
  json_tokener_set_flags(tok, kStrictFlags);
  const size_t start = piece.find_first_of("{\"");
  const std::string value = start == std::string::npos ? "" : piece.substr(start);
  json_object *v = json_tokener_parse_ex(tok, value.data(), static_cast<int>(value.size()));
  const bool ok = v != nullptr;
  json_object_put(v);
  json_tokener_free(tok);
  return ok;
}

std::string tavctl_baseline_json(const tavctl_baseline_t &b) {
  std::string out = tavctl_baseline_json_head(b.tool, b.root, b.tavd);
  for (size_t i = 0; i < b.expect.items.size(); i++) out += tavctl_baseline_json_item(b.expect.items[i], i == 0);
  return out + tavctl_baseline_json_end(b.expect.total, b.expect.sum, b.expect.sum256);
}

int tavctl_baseline_parse(const char *text, size_t length, tavctl_baseline_t *out, std::string *error) {
  stream_t s = {-1, text, length, std::string(), 0, true, false, 0};
  tavctl_baseline_t b;
  const item_sink_t sink = {keep_item, drop_kept, &b.expect.items};
  if (length > TAVCTL_BASELINE_MAX_BYTES) return parse_whole(text, length, &b, &sink, error);
  if (read_streamed(&s, nullptr, &b, &sink, error) != 0) return -1;
  *out = b;
  return 0;
}

int tavctl_baseline_read(const char *path, tavctl_baseline_t *out, std::string *error) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = strerror(errno);
    return -1;
  }
  stream_t s = {fd, nullptr, 0, std::string(), 0, false, false, 0};
  tavctl_baseline_t b;
  const item_sink_t sink = {keep_item, drop_kept, &b.expect.items};
  const int rc = read_streamed(&s, path, &b, &sink, error);
  close(fd);
  if (rc != 0) return -1;
  *out = b;
  return 0;
}

int tavctl_baseline_index_read(const char *path, tavctl_baseline_t *header, tavctl_item_index_t *index,
                               std::string *error) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = strerror(errno);
    return -1;
  }
  stream_t s = {fd, nullptr, 0, std::string(), 0, false, false, 0};
  *index = tavctl_item_index_t();
  const item_sink_t sink = {index_item, drop_indexed, index};
  const int rc = read_streamed(&s, path, header, &sink, error);
  close(fd);
  if (rc != 0) return -1;
  tavctl_index_finish(index);
  return 0;
}

struct tavctl_baseline_cursor_s {
  stream_t s;
  size_t pos;
  bool first;
  size_t index;
};

int tavctl_baseline_cursor_open(const char *path, tavctl_baseline_cursor_t **out, std::string *error) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = strerror(errno);
    return -1;
  }
  tavctl_baseline_cursor_t *c = new tavctl_baseline_cursor_t{{fd, nullptr, 0, std::string(), 0, false, false, 0}, 0,
                                                              true, 0};
  // Over the members before the items to the first item.
  char b;
  bool first = true;
  std::string name;
  bool found = next_byte(&c->s, &c->pos, &b) && b == '{';
  if (found) c->pos++;
  while (found) {
    found = next_member(&c->s, &c->pos, &first, &name) > 0;
    if (found && name == "items") break;
    json_object_put(found ? take_value(&c->s, &c->pos) : nullptr);
  }
  if (!found || !enter_list(&c->s, &c->pos)) {
    *error = "the document changed while it was read";
    tavctl_baseline_cursor_close(c);
    return -1;
  }
  *out = c;
  return 0;
}

int tavctl_baseline_cursor_next(void *user, tavctl_item_t *item) {
  tavctl_baseline_cursor_t *c = static_cast<tavctl_baseline_cursor_t *>(user);
  const int e = next_element(&c->s, &c->pos, &c->first);
  if (e <= 0) return e;
  std::string error;
  return take_item(&c->s, &c->pos, c->index++, item, &error) > 0 ? 1 : -1;
}

void tavctl_baseline_cursor_close(tavctl_baseline_cursor_t *cursor) {
  if (!cursor) return;
  close(cursor->s.fd);
  delete cursor;
}

namespace {

// Whether the items come in the walk's order, one item held at a time.
struct order_check_t {
  bool in_order;
  bool any;
  std::string last;
};

bool check_order(const tavctl_item_t &item, void *user) {
  order_check_t *o = static_cast<order_check_t *>(user);
  if (o->any && o->last != item.path && !tavctl_walk_before(o->last, item.path)) o->in_order = false;
  o->any = true;
  o->last = item.path;
  return true;
}

void order_reset(void *user) { *static_cast<order_check_t *>(user) = {true, false, std::string()}; }

}  // namespace

int tavctl_baseline_scan(const char *path, tavctl_baseline_t *header, bool *in_walk_order, std::string *error) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = strerror(errno);
    return -1;
  }
  stream_t s = {fd, nullptr, 0, std::string(), 0, false, false, 0};
  order_check_t order = {true, false, std::string()};
  const item_sink_t sink = {check_order, order_reset, &order};
  const uint64_t whole_reads = g_whole_reads;
  const int rc = read_streamed(&s, path, header, &sink, error);
  close(fd);
  // A document the stream could not take (read whole instead) cannot be read an item at a
  // time by the cursor either.
  *in_walk_order = order.in_order && g_whole_reads == whole_reads;
  return rc;
}

std::string tavctl_attest_verdict_json(const tavctl_attest_verdict_t &v, bool standard_hex) {
  json_ref_t o(json_object_new_object());
  add(o.o, "member", json_object_new_string("verdict"));
  add(o.o, "job", json_object_new_string("attest"));
  add(o.o, "match", json_object_new_boolean(v.match));
  add(o.o, "status", json_object_new_int(tavctl_attest_verdict_status(v)));
  json_object *counts = json_object_new_object();
  add(counts, "matching", json_object_new_int64(static_cast<int64_t>(v.matching)));
  add(counts, "changed", json_object_new_int64(static_cast<int64_t>(v.changed_count)));
  add(counts, "added", json_object_new_int64(static_cast<int64_t>(v.added_count)));
  add(counts, "missing", json_object_new_int64(static_cast<int64_t>(v.missing_count)));
  add(counts, "duplicate", json_object_new_int64(static_cast<int64_t>(v.duplicate_count)));
  add(o.o, "counts", counts);
  json_object *changed = json_object_new_array();
  for (const tavctl_change_t &c : v.changed) {
    json_object *entry = json_object_new_object();
    add(entry, "path", new_text(c.expected.path));
    json_object *fields = json_object_new_array();
    for (unsigned bit = 1; bit <= TAVCTL_CHANGED_ATTRIBUTE; bit <<= 1)
      if (c.fields & bit) json_object_array_add(fields, new_text(tavctl_changed_text(bit)));
    add(entry, "fields", fields);
    add(entry, "expected", item_object(c.expected, standard_hex));
    add(entry, "reported", item_object(c.reported, standard_hex));
    json_object_array_add(changed, entry);
  }
  add(o.o, "changed", changed);
  add(o.o, "added", item_array(v.added, standard_hex));
  add(o.o, "missing", item_array(v.missing, standard_hex));
  add(o.o, "duplicate", item_array(v.duplicate, standard_hex));
  add(o.o, "order_same", json_object_new_boolean(v.order_same));
  add(o.o, "ended", json_object_new_boolean(v.ended));
  add(o.o, "total",
      agreement(json_object_new_int64(v.expected_total), v.ended ? json_object_new_int64(v.reported_total) : nullptr,
                v.total_agrees));
  add(o.o, "sum", sha1_agreement(v.expected_sum, v.ended, v.reported_sum, v.sum_agrees, standard_hex));
  if (v.sha256_compared) add(o.o, "sum256", agreement(new_text(v.expected_sum256), new_text(v.reported_sum256), v.sum256_agrees));
  add(o.o, "digests", digests_array(v.sha256_compared));
  add(o.o, "digests_note", new_text(tavctl_attest_digests_text(v)));
  add(o.o, "sha256_lacking", json_object_new_boolean(v.sha256_lacking));
  return to_text(o.o, JSON_C_TO_STRING_PLAIN);
}

std::string tavctl_measure_verdict_json(const tavctl_measure_verdict_t &v, bool standard_hex) {
  json_ref_t o(json_object_new_object());
  add(o.o, "member", json_object_new_string("verdict"));
  add(o.o, "job", json_object_new_string("measure"));
  add(o.o, "match", json_object_new_boolean(v.match));
  add(o.o, "status", json_object_new_int(tavctl_measure_verdict_status(v)));
  add(o.o, "measured", json_object_new_boolean(v.measured));
  add(o.o, "sum", sha1_agreement(v.expected_sum, v.measured, v.reported_sum, v.sum_agrees, standard_hex));
  add(o.o, "mac", sha1_agreement(v.expected_mac, v.measured, v.reported_mac, v.mac_agrees, standard_hex));
  if (v.sha256_compared) {
    add(o.o, "sum256", agreement(new_text(v.expected_sum256), new_text(v.reported_sum256), v.sum256_agrees));
    add(o.o, "mac256", agreement(new_text(v.expected_mac256), new_text(v.reported_mac256), v.mac256_agrees));
  }
  add(o.o, "digests", digests_array(v.sha256_compared));
  add(o.o, "digests_note", new_text(tavctl_measure_digests_text(v)));
  return to_text(o.o, JSON_C_TO_STRING_PLAIN);
}
