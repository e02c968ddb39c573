// Directory listings of the file scan, read a bounded number of entries at a time and
// sorted in bounded runs that are merged as the names are taken.
#include "fscan_listing.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "common.h"
#include "fscan_walk.h"

#ifndef IFTODT  // a C library without the BSD macro: the d_type values are the mode's type bits
#define IFTODT(mode) (((mode) & S_IFMT) >> 12)
#endif

struct fscan_arena_block {
  fscan_arena_block_t *next;
  size_t size;  // bytes of `bytes`
  char bytes[];
};

namespace {

// The first arena block and the first room of a run: a listing of a few names (most
// directories) takes little; both double up to their full size as names come.
const size_t kFirstBlockSize = 512;
const uint32_t kFirstRunRoom = 16;

// The order of alphasort: strcoll of the names.
int compare_names(const void *a, const void *b) {
  return strcoll(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

void sort_run(fscan_listing_run_t *run) {
  if (run->count > 1) qsort(run->names, run->count, sizeof *run->names, compare_names);
}

// The run the next name goes to: the last one while it has room below the run size (its
// names array grown as needed), else a new one.
fscan_listing_run_t *run_for_next(fscan_listing_t *l) {
  fscan_listing_run_t *run = l->run_count ? &l->runs[l->run_count - 1] : nullptr;
  if (!run || run->count == l->run_size) {
    if (l->run_count == l->run_room) {
      const uint32_t room = l->run_room ? 2 * l->run_room : 4;
      void *grown = realloc(l->runs, room * sizeof *l->runs);
      if (!grown) return nullptr;
      l->runs = static_cast<fscan_listing_run_t *>(grown);
      l->run_room = room;
    }
    run = &l->runs[l->run_count++];
    memset(run, 0, sizeof *run);
  }
  if (run->count == run->room) {
    uint32_t room = run->room ? 2 * run->room : kFirstRunRoom;
    if (room > l->run_size) room = l->run_size;
    void *grown = realloc(run->names, room * sizeof *run->names);
    if (!grown) return nullptr;
    run->names = static_cast<const char **>(grown);
    run->room = room;
  }
  return run;
}

// Keeps the name and inode number of `entry` in the arena and its run; ENOMEM when room
// for it cannot be had. A run that is full is sorted at once.
int keep_name(fscan_listing_t *l, const struct dirent *entry) {
  const size_t len = strlen(entry->d_name);
  const ino_t ino = entry->d_ino;
  fscan_listing_run_t *run = run_for_next(l);
  char *at = run ? fscan_arena_alloc(&l->names, sizeof ino + len + 1) : nullptr;
  if (!at) return ENOMEM;
  memcpy(at, &ino, sizeof ino);
  memcpy(at + sizeof ino, entry->d_name, len + 1);
  run->names[run->count++] = at + sizeof ino;
  l->count++;
  if (run->count == l->run_size) sort_run(run);
  return 0;
}

// The name a run gives next.
const char *run_head(const fscan_listing_t *l, const fscan_listing_run_t *run) {
  return l->descending ? run->names[run->hi - 1] : run->names[run->lo];
}

// Whether run a gives its next name before run b. Names that compare equal come in the
// order they were read (as a stable sort of the whole leaves them), or its reverse.
bool comes_first(const fscan_listing_t *l, uint32_t a, uint32_t b) {
  int c = strcoll(run_head(l, &l->runs[a]), run_head(l, &l->runs[b]));
  if (l->descending) c = -c;
  if (c != 0) return c < 0;
  return l->descending ? a > b : a < b;
}

void sift_down(fscan_listing_t *l, uint32_t at) {
  uint32_t *heap = l->heap;
  for (;;) {
    const uint32_t left = 2 * at + 1, right = left + 1;
    uint32_t first = at;
    if (left < l->heap_count && comes_first(l, heap[left], heap[first])) first = left;
    if (right < l->heap_count && comes_first(l, heap[right], heap[first])) first = right;
    if (first == at) return;
    const uint32_t swap = heap[at];
    heap[at] = heap[first];
    heap[first] = swap;
    at = first;
  }
}

// The stream has ended: the last run is sorted and every run enters the merge.
int complete(fscan_listing_t *l) {
  if (l->run_count > 0) {
    l->heap = static_cast<uint32_t *>(malloc(l->run_count * sizeof *l->heap));
    if (!l->heap) return ENOMEM;
    fscan_listing_run_t *last = &l->runs[l->run_count - 1];
    if (last->count < l->run_size) sort_run(last);
  }
  for (uint32_t i = 0; i < l->run_count; i++) {
    l->runs[i].lo = 0;
    l->runs[i].hi = l->runs[i].count;
    l->heap[i] = i;
  }
  l->heap_count = l->run_count;
  for (uint32_t i = l->heap_count / 2; i-- > 0;) sift_down(l, i);
  return 0;
}

// The entry with its type: as the stream gave it, or typed with fstatat (not following a
// link) into *typed when the stream does not say. Null when it cannot be typed: *err is
// then 0 (the entry is passed over, logged) or the errno that fails the listing.
const struct dirent *typed_entry(const fscan_listing_t *l, const struct dirent *entry,
                                 struct dirent *typed, int *err) {
  *err = 0;
  if (entry->d_type != DT_UNKNOWN) return entry;
  struct stat st;
  if (fstatat(dirfd(l->stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (fscan_out_of_resources(errno)) {
      *err = errno;
    } else {
      tav_log_at(TAV_LOG_WARNING, "file scan: %s/%s is of a type the listing does not give, "
                 "and fstatat failed: %s\n", l->dir ? l->dir : "", entry->d_name, strerror(errno));
    }
    return nullptr;
  }
  memcpy(typed, entry, offsetof(struct dirent, d_name));
  memcpy(typed->d_name, entry->d_name, strlen(entry->d_name) + 1);
  typed->d_type = static_cast<unsigned char>(IFTODT(st.st_mode));
  return typed;
}

// Drops the listing and answers -1 with `err`.
int fail(fscan_listing_t *l, int err) {
  fscan_listing_end(l);
  errno = err;
  return -1;
}

}  // namespace

char *fscan_arena_alloc(fscan_arena_t *a, size_t size) {
  fscan_arena_block_t *block = a->blocks;
  if (!block || a->used + size > block->size) {
    size_t bytes = block ? 2 * (block->size + sizeof *block) : kFirstBlockSize;
    if (bytes > FSCAN_LISTING_BLOCK_SIZE) bytes = FSCAN_LISTING_BLOCK_SIZE;
    if (bytes < sizeof *block + size) bytes = sizeof *block + size;
    fscan_arena_block_t *grown = static_cast<fscan_arena_block_t *>(malloc(bytes));
    if (!grown) return nullptr;
    grown->next = block;
    grown->size = bytes - sizeof *grown;
    a->blocks = block = grown;
    a->used = 0;
  }
  char *at = block->bytes + a->used;
  a->used += size;
  return at;
}

void fscan_arena_splice(fscan_arena_t *into, fscan_arena_t *from) {
  if (!from->blocks) return;
  if (!into->blocks) {
    *into = *from;
  } else {
    // Behind the newest block of `into`, which goes on filling.
    fscan_arena_block_t *last = from->blocks;
    while (last->next) last = last->next;
    last->next = into->blocks->next;
    into->blocks->next = from->blocks;
  }
  from->blocks = nullptr;
  from->used = 0;
}

void fscan_arena_free(fscan_arena_t *a) {
  for (fscan_arena_block_t *block = a->blocks; block;) {
    fscan_arena_block_t *next = block->next;
    free(block);
    block = next;
  }
  a->blocks = nullptr;
  a->used = 0;
}

void fscan_listing_init(fscan_listing_t *l) { memset(l, 0, sizeof *l); }

void fscan_listing_begin(fscan_listing_t *l, DIR *stream, const char *dir, bool descending,
                         struct dirent *(*read_entry)(DIR *)) {
  fscan_listing_end(l);
  l->stream = stream;
  l->dir = dir;
  l->descending = descending;
  l->read_entry = read_entry ? read_entry : readdir;
  l->run_size = FSCAN_LISTING_RUN_SIZE;
}

int fscan_listing_read(fscan_listing_t *l, int (*keep)(const struct dirent *), uint32_t *read,
                       uint32_t limit) {
  struct dirent typed;
  while (*read < limit) {
    errno = 0;
    const struct dirent *entry = l->read_entry(l->stream);
    if (!entry) {
      if (errno != 0) return fail(l, errno);
      closedir(l->stream);
      l->stream = nullptr;
      const int err = complete(l);
      if (err != 0) return fail(l, err);
      return static_cast<int>(l->count);
    }
    const uint32_t cost = entry->d_type == DT_UNKNOWN ? FSCAN_LISTING_TYPED_COST : 1;
    *read = limit - *read > cost ? *read + cost : limit;
    int err = 0;
    entry = typed_entry(l, entry, &typed, &err);
    if (err != 0) return fail(l, err);
    if (!entry || !keep(entry)) continue;
    err = keep_name(l, entry);
    if (err != 0) return fail(l, err);
  }
  return FSCAN_LISTING_MORE;
}

bool fscan_listing_has_next(const fscan_listing_t *l) { return !l->stream && l->heap_count > 0; }

bool fscan_listing_next(fscan_listing_t *l, fscan_entry_t *entry) {
  if (!fscan_listing_has_next(l)) return false;
  fscan_listing_run_t *run = &l->runs[l->heap[0]];
  const char *name = run_head(l, run);
  if (l->descending)
    run->hi--;
  else
    run->lo++;
  if (run->lo == run->hi) l->heap[0] = l->heap[--l->heap_count];
  sift_down(l, 0);
  entry->name = name;
  memcpy(&entry->ino, name - sizeof entry->ino, sizeof entry->ino);
  return true;
}

void fscan_listing_end_keeping_names(fscan_listing_t *l, fscan_arena_t *keep) {
  fscan_arena_splice(keep, &l->names);
  fscan_listing_end(l);
}

void fscan_listing_end(fscan_listing_t *l) {
  if (l->stream) closedir(l->stream);
  fscan_arena_free(&l->names);
  for (uint32_t i = 0; i < l->run_count; i++) free(l->runs[i].names);
  free(l->runs);
  free(l->heap);
  fscan_listing_init(l);
}
