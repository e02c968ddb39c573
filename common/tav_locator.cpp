// The value locator of the managed version and id: "<scheme>string:<value>" takes the
// value as written, "<scheme>textfile:<path>:<regex>" the first match of a POSIX
// extended, newline-sensitive expression in a text file.
#include <fcntl.h>
#include <regex.h>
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

void match_in_file(const char *path, const char *expression, char *out, size_t size) {
  if (!is_7bit(expression)) return;
  char *text = read_text_file(path);
  if (!text) return;
  regex_t re;
  if (regcomp(&re, expression, REG_EXTENDED | REG_NEWLINE) == 0) {
    regmatch_t m;
    if (regexec(&re, text, 1, &m, 0) == 0 && m.rm_so >= 0 && m.rm_eo > m.rm_so) {
      copy_value(out, size, text + m.rm_so, static_cast<size_t>(m.rm_eo - m.rm_so));
    }
    regfree(&re);
  }
  free(text);
}

}  // namespace

void tav_resolve_locator(const char *field, const char *scheme, const char *def, char *out,
                         size_t size) {
  if (!out || size == 0) return;
  out[0] = '\0';
  size_t scheme_len = strlen(scheme);
  if (field && strncmp(field, scheme, scheme_len) == 0) {
    const char *rest = field + scheme_len;
    // Room for every token the text can hold: tokens are separated by at least one ":".
    size_t room = strlen(rest) / 2 + 1;
    char **tokens = static_cast<char **>(calloc(room, sizeof(char *)));
    int count = tokens ? split_string(rest, tokens, ":") : 0;
    if (count == 3 && string_equals_to(tokens[0], "textfile")) {
      match_in_file(tokens[1], tokens[2], out, size);
    } else if (count == 2 && string_equals_to(tokens[0], "string")) {
      copy_value(out, size, tokens[1], strlen(tokens[1]));
    }
    for (int i = 0; i < count; ++i) free(tokens[i]);
    free(tokens);
  }
  if (!out[0]) copy_value(out, size, def, strlen(def));
}
