// Report formatting for tavctl: a table of the schema's members, each with printers for
// its fields, shared by the text and the JSON style.
#include "tavctl_format.h"

#include <ctype.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

namespace {

// One field's value: a number or a text of at most size bytes (NUL-terminated inside).
struct field_value_t {
  bool is_text;
  uint64_t number;
  const char *text;
  size_t size;
};

field_value_t number_value(uint64_t v) { return {false, v, nullptr, 0}; }
field_value_t text_value(const char *text, size_t size) { return {true, 0, text, strnlen(text, size)}; }

struct field_printer_t {
  const char *name;
  field_value_t (*get)(const Message &message);
  bool only_when_set;  // left out when empty: the SHA-256 fields of a SHA-1-only daemon, the key of an unsigned one
};

#define NUMBER_FIELD(member, field) \
  { #field, [](const Message &m) { return number_value(m.data.member.field); }, false }
#define TEXT_FIELD(member, field) \
  { #field, [](const Message &m) { return text_value(m.data.member.field, sizeof m.data.member.field); }, false }
#define SHA256_FIELD(member, field) \
  { #field, [](const Message &m) { return text_value(m.data.member.field, sizeof m.data.member.field); }, true }

const field_printer_t kDevInfFields[] = {TEXT_FIELD(dev_inf, version), TEXT_FIELD(dev_inf, device),
                                         TEXT_FIELD(dev_inf, state), SHA256_FIELD(dev_inf, key)};
const field_printer_t kAtsCmdFields[] = {NUMBER_FIELD(ats_cmd, type)};
const field_printer_t kAtsEndFields[] = {NUMBER_FIELD(ats_end, cmd), NUMBER_FIELD(ats_end, total),
                                         TEXT_FIELD(ats_end, sum), SHA256_FIELD(ats_end, sum256)};
const field_printer_t kAtsFilFields[] = {NUMBER_FIELD(ats_fil, cmd), TEXT_FIELD(ats_fil, path),
                                         TEXT_FIELD(ats_fil, attribute), TEXT_FIELD(ats_fil, sum),
                                         SHA256_FIELD(ats_fil, sum256)};
const field_printer_t kMesCmdFields[] = {NUMBER_FIELD(mes_cmd, type)};
const field_printer_t kMesEndFields[] = {NUMBER_FIELD(mes_end, cmd), NUMBER_FIELD(mes_end, total)};
const field_printer_t kMesFilFields[] = {NUMBER_FIELD(mes_fil, cmd), TEXT_FIELD(mes_fil, sum),
                                         TEXT_FIELD(mes_fil, mac), SHA256_FIELD(mes_fil, sum256),
                                         SHA256_FIELD(mes_fil, mac256)};
// The end of a signed run; tavctl --key checks its challenge and signature.
const field_printer_t kSealFields[] = {NUMBER_FIELD(seal, cmd), NUMBER_FIELD(seal, count),
                                       TEXT_FIELD(seal, install_id)};

#undef NUMBER_FIELD
#undef TEXT_FIELD
#undef SHA256_FIELD

struct member_printer_t {
  pb_size_t tag;
  const char *name;
  const field_printer_t *fields;
  size_t count;
};

#define MEMBER(name, fields) \
  { Message_##name##_tag, #name, fields, sizeof fields / sizeof fields[0] }

const member_printer_t kMembers[] = {
    MEMBER(dev_inf, kDevInfFields), MEMBER(ats_cmd, kAtsCmdFields), MEMBER(ats_end, kAtsEndFields),
    MEMBER(ats_fil, kAtsFilFields), MEMBER(mes_cmd, kMesCmdFields), MEMBER(mes_end, kMesEndFields),
    MEMBER(mes_fil, kMesFilFields), MEMBER(seal, kSealFields),
};

#undef MEMBER

// Width of the field-name column of the text style (the longest name, "attribute", and
// two blanks).
const int kNameColumn = 11;

const member_printer_t *find_member(pb_size_t which) {
  for (const member_printer_t &m : kMembers) {
    if (m.tag == which) return &m;
  }
  return nullptr;
}

std::string number_text(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "%" PRIu64, v);
  return buf;
}

// Length of the valid UTF-8 sequence at p (at most left bytes), or 0 when there is none.
size_t utf8_sequence(const unsigned char *p, size_t left) {
  const unsigned char c = p[0];
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;  // no overlong forms
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing beyond U+10FFFF
  }
  if (n == 0 || n > left) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xbf) return 0;
  }
  return n;
}

std::string value_text(const field_value_t &v, tavctl_style_t style) {
  if (!v.is_text) return number_text(v.number);
  return style == TAVCTL_JSON ? tavctl_json_quote(v.text, v.size) : tavctl_report_text(v.text, v.size);
}

// Length of the unit of report text at i: a whole "\xNN" escape, or one character.
size_t report_text_unit(const std::string &text, size_t i) {
  const bool escape = text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
                      isxdigit(static_cast<unsigned char>(text[i + 2])) &&
                      isxdigit(static_cast<unsigned char>(text[i + 3]));
  return escape ? 4 : 1;
}

}  // namespace

const char *tavctl_member_name(pb_size_t which_data) {
  if (which_data == 0) return "none";
  const member_printer_t *m = find_member(which_data);
  return m ? m->name : "unknown";
}

std::string tavctl_json_quote(const char *text, size_t length) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  std::string out = "\"";
  for (size_t i = 0; i < length;) {
    const unsigned char c = p[i];
    char esc[8];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else if (const size_t n = utf8_sequence(p + i, length - i)) {
          out.append(text + i, n);
          i += n;
          continue;
        } else {
          snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        }
    }
    ++i;
  }
  out += "\"";
  return out;
}

std::string tavctl_report_text(const char *text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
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

std::string tavctl_text_escape(const char *text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char esc[8];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          snprintf(esc, sizeof esc, "\\x%02x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string tavctl_format_report(const Message &message, tavctl_style_t style) {
  const member_printer_t *member = find_member(message.which_data);
  const char *name = tavctl_member_name(message.which_data);
  std::string out;
  if (style == TAVCTL_JSON) {
    out = "{\"member\":" + tavctl_json_quote(name, strlen(name)) + ",\"domain\":" + number_text(message.domain) +
          ",\"code\":" + number_text(message.code) + ",\"time_ms\":" + number_text(message.time_ms);
    for (size_t i = 0; member && i < member->count; ++i) {
      const field_printer_t &f = member->fields[i];
      const field_value_t v = f.get(message);
      if (f.only_when_set && v.size == 0) continue;
      out += ",\"" + std::string(f.name) + "\":" + value_text(v, style);
    }
    return out + "}\n";
  }
  char header[128];
  snprintf(header, sizeof header, "%-8s domain=%" PRIu32 " code=%" PRIu32 " time_ms=%" PRIu64 "\n", name,
           message.domain, message.code, message.time_ms);
  out = header;
  for (size_t i = 0; member && i < member->count; ++i) {
    const field_printer_t &f = member->fields[i];
    const field_value_t v = f.get(message);
    if (f.only_when_set && v.size == 0) continue;
    char label[32];
    snprintf(label, sizeof label, "  %-*s", kNameColumn, f.name);
    out += label + value_text(v, style) + "\n";
  }
  return out;
}

std::string tavctl_format_device_info(const char *text, size_t length, tavctl_style_t style) {
  if (style == TAVCTL_JSON) return "{\"member\":\"resp_info\",\"text\":" + tavctl_json_quote(text, length) + "}\n";
  return tavctl_text_escape(text, length) + "\n";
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
