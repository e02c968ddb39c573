// Text helpers of the configuration: trimming, splitting at separators, comparing.
#include <stdlib.h>
#include <string.h>

#include "common.h"

char *trim(char *text, const char *set) {
  if (!text || !set) return text;
  size_t len = strlen(text);
  while (len > 0 && strchr(set, text[len - 1])) text[--len] = '\0';
  size_t lead = strspn(text, set);
  if (lead > 0) memmove(text, text + lead, len - lead + 1);
  return text;
}

// Walks the text with explicit positions rather than a tokenizer with hidden state, so
// the split is safe on any thread and leaves the text unchanged.
int split_string(const char *text, char **tokens, const char *separators) {
  if (!text || !tokens || !separators) return 0;
  int count = 0;
  const char *p = text + strspn(text, separators);
  while (*p) {
    size_t len = strcspn(p, separators);
    char *token = strndup(p, len);
    if (!token) {
      while (count > 0) free(tokens[--count]);
      return -1;
    }
    tokens[count++] = token;
    p += len;
    p += strspn(p, separators);
  }
  return count;
}

bool string_equals_to(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }
