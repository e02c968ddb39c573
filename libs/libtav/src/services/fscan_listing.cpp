// Directory listings of the file scan, read a bounded number of entries at a time.
#include "fscan_listing.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

int compare_names(const void *a, const void *b) {
  // alphasort takes the pointers without const; it only reads the entries.
  const struct dirent *x = *static_cast<struct dirent *const *>(a);
  const struct dirent *y = *static_cast<struct dirent *const *>(b);
  return alphasort(&x, &y);
}

// Keeps a copy of `entry`; ENOMEM when the copy or room for it cannot be had.
int keep_copy(fscan_listing_t *l, const struct dirent *entry) {
  if (l->count == l->room) {
    const uint32_t room = l->room ? 2 * l->room : 64;
    void *grown = room > l->room ? realloc(l->entries, room * sizeof *l->entries) : nullptr;
    if (!grown) return ENOMEM;
    l->entries = static_cast<struct dirent **>(grown);
    l->room = room;
  }
  struct dirent *copy = static_cast<struct dirent *>(malloc(entry->d_reclen));
  if (!copy) return ENOMEM;
  memcpy(copy, entry, entry->d_reclen);
  l->entries[l->count++] = copy;
  return 0;
}

}  // namespace

void fscan_listing_init(fscan_listing_t *l) { memset(l, 0, sizeof *l); }

void fscan_listing_begin(fscan_listing_t *l, DIR *stream) {
  fscan_listing_end(l);
  l->stream = stream;
}

int fscan_listing_read(fscan_listing_t *l, int (*keep)(const struct dirent *), uint32_t *read,
                       uint32_t limit) {
  while (*read < limit) {
    errno = 0;
    const struct dirent *entry = readdir(l->stream);
    if (!entry) {
      const int err = errno;
      if (err != 0) {
        fscan_listing_end(l);
        errno = err;
        return -1;
      }
      closedir(l->stream);
      l->stream = nullptr;
      if (l->count > 1) qsort(l->entries, l->count, sizeof *l->entries, compare_names);
      return static_cast<int>(l->count);
    }
    (*read)++;
    if (!keep(entry)) continue;
    const int err = keep_copy(l, entry);
    if (err != 0) {
      fscan_listing_end(l);
      errno = err;
      return -1;
    }
  }
  return FSCAN_LISTING_MORE;
}

struct dirent **fscan_listing_take(fscan_listing_t *l, uint32_t *count) {
  struct dirent **entries = l->entries;
  *count = l->count;
  l->entries = nullptr;
  l->count = l->room = 0;
  return entries;
}

void fscan_listing_end(fscan_listing_t *l) {
  if (l->stream) closedir(l->stream);
  fscan_listing_free(l->entries, 0, l->count);
  fscan_listing_init(l);
}

void fscan_listing_free(struct dirent **entries, uint32_t from, uint32_t count) {
  if (!entries) return;
  for (uint32_t i = from; i < count; i++) free(entries[i]);
  free(entries);
}
