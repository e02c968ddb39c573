// The value locator of the managed version and id: "<scheme>string:<value>" takes the
// value as written, "<scheme>textfile:<path>:<regex>" the first match of a POSIX
// extended, newline-sensitive expression in a text file.
#include <fcntl.h>
#include <regex.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"
#include "common_internal.h"

namespace {

// Values are at most 255 characters, whatever room the caller has.
size_t value_room(size_t size) {
  return size < TAV_LOCATOR_VALUE_SIZE ? size : TAV_LOCATOR_VALUE_SIZE;
}

void copy_value(char *out, size_t size, const char *text, size_t len) {
  size_t room = value_room(size);
  if (len > room - 1) len = room - 1;
  memcpy(out, text, len);
  out[len] = '\0';
}

bool is_7bit(const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    if (*p >= 0x80) return false;
  }
  return true;
}

// The whole content of a regular file as a NUL-terminated heap text (it ends at the
// first NUL byte it holds). Anything else than a regular file is refused, so a FIFO or
// a device named by the configuration can't block start-up.
char *read_text_file(const char *path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  char *text = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    size_t size = static_cast<size_t>(st.st_size);
    text = static_cast<char *>(calloc(size + 1, 1));
    size_t got = 0;
    while (text && got < size) {
      ssize_t n = read(fd, text + got, size - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  close(fd);
  return text;
}

tav_locator_result_t match_in_file(const char *path, const char *expression, const char *scheme,
                                   char *out, size_t size) {
  if (!is_7bit(expression)) return TAV_LOCATOR_BAD_EXPRESSION;
  if (const char *why = tav_regex_refusal(expression)) {
    tav_log_to_file("regular expression of %s refused (%s): %s", scheme, why, expression);
    return TAV_LOCATOR_BAD_EXPRESSION;
  }
  char *text = read_text_file(path);
  if (!text) return TAV_LOCATOR_NO_FILE;
  tav_locator_result_t result = TAV_LOCATOR_BAD_EXPRESSION;
  regex_t re;
  if (regcomp(&re, expression, REG_EXTENDED | REG_NEWLINE) == 0) {
    regmatch_t m;
    result = TAV_LOCATOR_NO_MATCH;
    if (regexec(&re, text, 1, &m, 0) == 0 && m.rm_so >= 0 && m.rm_eo > m.rm_so) {
      copy_value(out, size, text + m.rm_so, static_cast<size_t>(m.rm_eo - m.rm_so));
      result = TAV_LOCATOR_RESOLVED;
    }
    regfree(&re);
  }
  free(text);
  return result;
}

// ---- Expressions the compiler can afford -----------------------------------------------
//
// glibc's regcomp writes every repetition out: "x+" becomes "x" followed by "x*", "x{3}"
// three copies of x, and a repetition of a group copies the whole group. Repetitions of
// repetitions therefore multiply: "x" followed by twenty "+" takes more than 700 MB,
// "((x*){64}){64}" more than a gigabyte, and nullable copies side by side also make the
// compiler's closure tables grow with the square of their number. A value locator needs
// none of that, so an expression is refused before it is compiled when
//   - it is longer than kRegexMaxLength bytes,
//   - a quantifier (*, +, ?, {m,n}) directly follows another quantifier ("x++", "x*{2}"),
//   - an interval is anything but {m}, {m,} or {m,n} with counts up to kRegexMaxCount
//     and m <= n,
//   - it holds a back-reference (\1 to \9), which makes matching search without bound,
//   - or its size once written out exceeds kRegexMaxExpanded: every character, escape or
//     bracket expression counts 1, a group the sum of what it holds, and a quantifier
//     multiplies what it applies to by 2 for *, + and ?, by n for {m,n} and {m}, and by
//     m + 1 for {m,}.
// Within these bounds the compiler stays below a few megabytes and a few milliseconds;
// "[0-9]+\.[0-9]+\.[0-9]+" counts 8.
constexpr size_t kRegexMaxLength = 255;
constexpr unsigned kRegexMaxCount = 255;
constexpr uint64_t kRegexMaxExpanded = 256;
constexpr int kRegexMaxDepth = 32;  // groups open at once

struct regex_frame_t {
  uint64_t total;     // written-out size of the finished items of this group
  uint64_t last;      // size of the item a quantifier would apply to, 0 for none
  bool quantified;    // the last item already carries a quantifier
};

uint64_t capped(uint64_t v) { return v > kRegexMaxExpanded ? kRegexMaxExpanded + 1 : v; }

// Skips a bracket expression starting at p (at its "["); returns the position after its
// "]", or the end of the text when it is not closed (the compiler refuses that itself).
const char *skip_bracket(const char *p) {
  ++p;
  if (*p == '^') ++p;
  if (*p == ']') ++p;  // a "]" first in the list is one of its characters
  while (*p && *p != ']') {
    if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
      const char close = p[1];
      const char *end = p + 2;
      while (*end && !(end[0] == close && end[1] == ']')) ++end;
      p = *end ? end + 2 : end;
    } else {
      ++p;
    }
  }
  return *p ? p + 1 : p;
}

// Reads "{m}", "{m,}" or "{m,n}" at p; false when it is none of these within the counts.
// Sets the factor by which the interval multiplies what it applies to and the end.
bool read_interval(const char *p, uint64_t *factor, const char **end) {
  unsigned counts[2] = {0, 0};
  int digits[2] = {0, 0};
  int part = 0;
  bool comma = false;
  for (++p; *p != '}'; ++p) {
    if (*p >= '0' && *p <= '9') {
      if (++digits[part] > 3) return false;
      counts[part] = counts[part] * 10 + static_cast<unsigned>(*p - '0');
    } else if (*p == ',' && !comma) {
      comma = true;
      part = 1;
    } else {
      return false;
    }
  }
  if (digits[0] == 0 || counts[0] > kRegexMaxCount || counts[1] > kRegexMaxCount) return false;
  if (comma && digits[1] > 0 && counts[1] < counts[0]) return false;
  if (!comma) {
    *factor = counts[0];
  } else if (digits[1] == 0) {
    *factor = counts[0] + 1u;
  } else {
    *factor = counts[1];
  }
  if (*factor == 0) *factor = 1;
  *end = p + 1;
  return true;
}

}  // namespace

const char *tav_regex_refusal(const char *expression) {
  if (!expression) return "no expression";
  if (strlen(expression) > kRegexMaxLength) return "longer than 255 bytes";
  regex_frame_t frames[kRegexMaxDepth + 1];
  int depth = 0;
  frames[0] = {0, 0, false};
  // Closes the current item of the innermost group into its total.
  auto finish_item = [&frames, &depth]() {
    regex_frame_t &f = frames[depth];
    f.total = capped(f.total + f.last);
    f.last = 0;
    f.quantified = false;
    return f.total <= kRegexMaxExpanded;
  };
  const char *too_big = "too large once its repetitions are written out";
  for (const char *p = expression; *p;) {
    regex_frame_t &f = frames[depth];
    const char c = *p;
    if (c == '*' || c == '+' || c == '?' || c == '{') {
      if (f.quantified) return "a quantifier follows another quantifier";
      uint64_t factor = 2;
      const char *next = p + 1;
      if (c == '{' && !read_interval(p, &factor, &next)) {
        return "an interval other than {m}, {m,} or {m,n} with counts up to 255";
      }
      if (f.last == 0) {
        // Nothing to repeat (at the start, after "(" or "|"): the character stands for
        // itself or the compiler refuses it; either way it costs one.
        if (!finish_item()) return too_big;
        frames[depth].last = 1;
      } else {
        f.last = capped(f.last * factor);
        f.quantified = true;
      }
      p = next;
      continue;
    }
    if (!finish_item()) return too_big;
    regex_frame_t &g = frames[depth];
    if (c == '(') {
      if (depth == kRegexMaxDepth) return "groups nested too deeply";
      frames[++depth] = {0, 0, false};
      ++p;
    } else if (c == ')' && depth > 0) {
      const uint64_t group = frames[depth].total > 0 ? frames[depth].total : 1;
      --depth;
      frames[depth].last = group;
      ++p;
    } else if (c == '|') {
      ++p;  // the alternatives' sizes add up: both are compiled
    } else if (c == '[') {
      g.last = 1;
      p = skip_bracket(p);
    } else if (c == '\\') {
      if (p[1] >= '1' && p[1] <= '9') return "a back-reference";
      g.last = 1;
      p += p[1] ? 2 : 1;
    } else {
      g.last = 1;
      ++p;
    }
  }
  while (true) {
    if (!finish_item()) return too_big;
    if (depth == 0) break;
    const uint64_t group = frames[depth].total;
    --depth;
    frames[depth].last = group;
  }
  return nullptr;
}

const char *tav_locator_result_str(tav_locator_result_t result) {
  switch (result) {
    case TAV_LOCATOR_RESOLVED: return "resolved";
    case TAV_LOCATOR_NOT_A_LOCATOR: return "is not a value locator";
    case TAV_LOCATOR_NO_FILE: return "names a file that cannot be read";
    case TAV_LOCATOR_BAD_EXPRESSION: return "has a regular expression that is refused or does not compile";
    case TAV_LOCATOR_NO_MATCH: return "has a regular expression that matches nothing in its file";
  }
  return "?";
}

tav_locator_result_t tav_resolve_locator(const char *field, const char *scheme, const char *def,
                                         char *out, size_t size) {
  if (!out || size == 0) return TAV_LOCATOR_NOT_A_LOCATOR;
  out[0] = '\0';
  tav_locator_result_t result = TAV_LOCATOR_NOT_A_LOCATOR;
  size_t scheme_len = strlen(scheme);
  if (field && strncmp(field, scheme, scheme_len) == 0) {
    const char *rest = field + scheme_len;
    // Room for every token the text can hold: tokens are separated by at least one ":".
    size_t room = strlen(rest) / 2 + 1;
    char **tokens = static_cast<char **>(calloc(room, sizeof(char *)));
    int count = tokens ? split_string(rest, tokens, ":") : 0;
    if (count == 3 && string_equals_to(tokens[0], "textfile")) {
      result = match_in_file(tokens[1], tokens[2], scheme, out, size);
    } else if (count == 2 && string_equals_to(tokens[0], "string")) {
      copy_value(out, size, tokens[1], strlen(tokens[1]));
      result = TAV_LOCATOR_RESOLVED;
    }
    for (int i = 0; i < count; ++i) free(tokens[i]);
    free(tokens);
  }
  if (!out[0]) copy_value(out, size, def, strlen(def));
  return result;
}
