// Report formatting for tavctl: a table of the schema's members, each with printers for
// its fields, shared by the text and the JSON style.
#include "tavctl_format.h"

#include <ctype.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <json-c/json.h>

#include "tav_utils.h"

namespace {

// One field's value: a number or a text of at most size bytes (NUL-terminated inside).
struct field_value_t {
  // Selects which of the other members count: number when false, text and size when true.
  bool is_text;
  uint64_t number;
  const char *text;
  size_t size;
};

field_value_t number_value(uint64_t v) { return {false, v, nullptr, 0}; }
// strnlen stops at the array's size, so a field filled to the last byte without a NUL is not read
// past its end. The value points into the message and is valid only as long as the message is.
field_value_t text_value(const char *text, size_t size) { return {true, 0, text, strnlen(text, size)}; }

struct field_printer_t {
  const char *name;
  field_value_t (*get)(const Message &message);
  bool only_when_set;  // left out when empty: the SHA-256 fields of a SHA-1-only daemon, the key of an unsigned one
  bool sha1;           // a SHA-1 in the daemon's digit table: also in standard hex when asked for
};

#define NUMBER_FIELD(member, field) \
  { #field, [](const Message &m) { return number_value(m.data.member.field); }, false, false }
#define TEXT_FIELD(member, field) \
  { #field, [](const Message &m) { return text_value(m.data.member.field, sizeof m.data.member.field); }, false, false }
#define SHA1_FIELD(member, field) \
  { #field, [](const Message &m) { return text_value(m.data.member.field, sizeof m.data.member.field); }, false, true }
#define SHA256_FIELD(member, field) \
  { #field, [](const Message &m) { return text_value(m.data.member.field, sizeof m.data.member.field); }, true, false }

const field_printer_t kDevInfFields[] = {TEXT_FIELD(dev_inf, version), TEXT_FIELD(dev_inf, device),
                                         TEXT_FIELD(dev_inf, state), SHA256_FIELD(dev_inf, key)};
const field_printer_t kAtsCmdFields[] = {NUMBER_FIELD(ats_cmd, type)};
const field_printer_t kAtsEndFields[] = {NUMBER_FIELD(ats_end, cmd), NUMBER_FIELD(ats_end, total),
                                         SHA1_FIELD(ats_end, sum), SHA256_FIELD(ats_end, sum256)};
const field_printer_t kAtsFilFields[] = {NUMBER_FIELD(ats_fil, cmd), TEXT_FIELD(ats_fil, path),
                                         TEXT_FIELD(ats_fil, attribute), SHA1_FIELD(ats_fil, sum),
                                         SHA256_FIELD(ats_fil, sum256)};
const field_printer_t kMesCmdFields[] = {NUMBER_FIELD(mes_cmd, type)};
const field_printer_t kMesEndFields[] = {NUMBER_FIELD(mes_end, cmd), NUMBER_FIELD(mes_end, total)};
const field_printer_t kMesFilFields[] = {NUMBER_FIELD(mes_fil, cmd), SHA1_FIELD(mes_fil, sum),
                                         SHA1_FIELD(mes_fil, mac), SHA256_FIELD(mes_fil, sum256),
                                         SHA256_FIELD(mes_fil, mac256)};
// The end of a signed run; tavctl --key checks its challenge and signature.
const field_printer_t kSealFields[] = {NUMBER_FIELD(seal, cmd), NUMBER_FIELD(seal, count),
                                       TEXT_FIELD(seal, install_id)};
// The agent session's answers and commands.
const field_printer_t kJobStateFields[] = {NUMBER_FIELD(job_state, cmd), NUMBER_FIELD(job_state, job),
                                           NUMBER_FIELD(job_state, kind), NUMBER_FIELD(job_state, since_ms),
                                           NUMBER_FIELD(job_state, done)};
const field_printer_t kCancelFields[] = {NUMBER_FIELD(cancel, cmd)};
const field_printer_t kCancelledFields[] = {NUMBER_FIELD(cancelled, cmd), NUMBER_FIELD(cancelled, done)};
const field_printer_t kSessionEndFields[] = {NUMBER_FIELD(session_end, reason)};

#undef NUMBER_FIELD
#undef TEXT_FIELD
#undef SHA1_FIELD
#undef SHA256_FIELD

struct member_printer_t {
  pb_size_t tag;
  const char *name;
  const field_printer_t *fields;
  size_t count;
};

// The sizeof division needs the array itself; a pointer passed as fields would give a wrong count.
#define MEMBER(name, fields) \
  { Message_##name##_tag, #name, fields, sizeof fields / sizeof fields[0] }

const member_printer_t kMembers[] = {
    MEMBER(dev_inf, kDevInfFields), MEMBER(ats_cmd, kAtsCmdFields), MEMBER(ats_end, kAtsEndFields),
    MEMBER(ats_fil, kAtsFilFields), MEMBER(mes_cmd, kMesCmdFields), MEMBER(mes_end, kMesEndFields),
    MEMBER(mes_fil, kMesFilFields), MEMBER(seal, kSealFields), MEMBER(job_state, kJobStateFields),
    MEMBER(cancel, kCancelFields), MEMBER(cancelled, kCancelledFields), MEMBER(session_end, kSessionEndFields),
    {Message_job_query_tag, "job_query", nullptr, 0},
};

#undef MEMBER

// Width of the field-name column of the text style (the longest name, "attribute", and
// two blanks).
const int kNameColumn = 11;

// Null covers both "no member set" and a tag that is not in the table; callers must handle it.
const member_printer_t *find_member(pb_size_t which) {
  for (const member_printer_t &m : kMembers) {
    if (m.tag == which) return &m;
  }
  return nullptr;
}

std::string number_text(uint64_t v) {
  // The largest 64-bit value has 20 digits, so 24 bytes leave room for the NUL.
  char buf[24];
  snprintf(buf, sizeof buf, "%" PRIu64, v);
  return buf;
}

// A field's value as one line of text: a number, or the text as tavctl_report_text writes it.
std::string value_text(const field_value_t &v) {
  return v.is_text ? tavctl_report_text(v.text, v.size) : number_text(v.number);
}

// The same as a json-c value.
json_object *json_value(const field_value_t &v) {
  if (!v.is_text) return json_object_new_uint64(v.number);
  const std::string shown = value_text(v);
  return json_object_new_string_len(shown.data(), static_cast<int>(shown.size()));
}

// Length of the unit of report text at i: a whole "\xNN" escape, or one character.
size_t report_text_unit(const std::string &text, size_t i) {
  // The i + 3 bound keeps the three lookahead reads inside the string. It also means that a unit
  // never reaches past the end, which the cutting in tavctl_progress_line depends on.
  const bool escape = text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
                      isxdigit(static_cast<unsigned char>(text[i + 2])) &&
                      isxdigit(static_cast<unsigned char>(text[i + 3]));
  return escape ? 4 : 1;
}

}  // namespace

const std::string &tavctl_digit_table(void) {
  static std::string table;
  if (table.empty()) {
    const uint8_t values[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    char text[2 * sizeof values + 1];
    tav_hex2string(text, sizeof text, values, sizeof values);
    table = text;
  }
  return table;
}

std::string tavctl_standard_hex(const std::string &digest) {
  const std::string &table = tavctl_digit_table();
  const uint8_t values[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  char standard[2 * sizeof values + 1];
  tav_plain_hex2string(standard, sizeof standard, values, sizeof values);
  std::string out = digest;
  for (size_t i = digest.compare(0, 5, "file:") == 0 ? 5 : 0; i < out.size(); i++) {
    const size_t v = table.find(out[i]);
    if (v != std::string::npos) out[i] = standard[v];
  }
  return out;
}

const char *tavctl_member_name(pb_size_t which_data) {
  // nanopb leaves the tag at 0 when no member of the oneof is set; without this test that would
  // read as "unknown".
  if (which_data == 0) return "none";
  const member_printer_t *m = find_member(which_data);
  return m ? m->name : "unknown";
}

std::string tavctl_json_quote(const char *text, size_t length) {
  const std::string shown = tavctl_report_text(text, length);
  json_object *o = json_object_new_string_len(shown.data(), static_cast<int>(shown.size()));
  const char *quoted = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  std::string out = quoted ? quoted : "\"\"";
  json_object_put(o);
  return out;
}

std::string tavctl_report_text(const char *text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The backslash is inside this range and is left alone on purpose: the text already carries
    // \xNN escapes, and doubling their backslashes would alter the path.
    if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  return out;
}

std::string tavctl_format_report(const Message &message, tavctl_style_t style, bool standard_hex) {
  const member_printer_t *member = find_member(message.which_data);
  const char *name = tavctl_member_name(message.which_data);
  // The fields to print, as (name, value): a SHA-1 is followed by its standard hex when
  // asked for.
  std::vector<std::pair<std::string, field_value_t>> fields;
  std::vector<std::string> standard;  // keeps the standard-hex texts the values point at
  standard.reserve(member ? member->count : 0);
  for (size_t i = 0; member && i < member->count; ++i) {
    const field_printer_t &f = member->fields[i];
    const field_value_t v = f.get(message);
    if (f.only_when_set && v.size == 0) continue;
    fields.push_back({f.name, v});
    if (f.sha1 && standard_hex) {
      standard.push_back(tavctl_standard_hex(std::string(v.text, v.size)));
      fields.push_back({std::string(f.name) + "_standard", {true, 0, standard.back().data(), standard.back().size()}});
    }
  }
  if (style == TAVCTL_JSON) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "member", json_object_new_string(name));
    json_object_object_add(o, "domain", json_object_new_uint64(message.domain));
    json_object_object_add(o, "code", json_object_new_uint64(message.code));
    json_object_object_add(o, "time_ms", json_object_new_uint64(message.time_ms));
    for (const auto &f : fields) json_object_object_add(o, f.first.c_str(), json_value(f.second));
    const std::string out = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(o);
    return out + "\n";
  }
  char header[128];
  snprintf(header, sizeof header, "%-8s domain=%" PRIu32 " code=%" PRIu32 " time_ms=%" PRIu64 "\n", name,
           message.domain, message.code, message.time_ms);
  std::string out = header;
  for (const auto &f : fields) {
    char label[32];
    // A name longer than the column ("sum_standard") still has a blank after it.
    const int width = std::max(kNameColumn, static_cast<int>(f.first.size()) + 1);
    snprintf(label, sizeof label, "  %-*s", width, f.first.c_str());
    out += label + value_text(f.second) + "\n";
  }
  return out;
}

std::string tavctl_format_device_info(const char *text, size_t length, tavctl_style_t style) {
  if (style == TAVCTL_JSON) return "{\"member\":\"resp_info\",\"text\":" + tavctl_json_quote(text, length) + "}\n";
  return tavctl_report_text(text, length) + "\n";
}

std::string tavctl_progress_line(const std::string &counts, const char *path, size_t width) {
  const std::string head = counts + (*path ? ", " : "");
  std::string shown = tavctl_report_text(path, strlen(path));
  const size_t room = width > head.size() + 3 ? width - head.size() : 3;
  if (shown.size() > room) {
    // Keep the end from the first whole character or escape that fits.
    const size_t want = shown.size() - (room - 3);
    size_t from = 0;
    while (from < want) from += report_text_unit(shown, from);
    shown = "..." + shown.substr(from);
  }
  return head + shown;
}
