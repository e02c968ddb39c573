// A directory listing read in pieces: entries are read from an open stream a bounded
// number at a time, and the names a filter keeps are copied into one arena and sorted in
// runs of a bounded size as they come. Once the stream has ended the runs are merged as
// the entries are taken, one at a time: in the order of scandir with alphasort, or in its
// reverse. No call sorts or merges more than a bounded number of entries.
#pragma once

#include <dirent.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

// What fscan_listing_read answers while the stream has entries left.
#define FSCAN_LISTING_MORE (-2)
// Entries of a sorted run: a call sorts at most the runs its entries fill.
#define FSCAN_LISTING_RUN_SIZE 4096
// Bytes of an arena block once a listing has grown; an entry takes its name, a terminator
// and its inode number.
#define FSCAN_LISTING_BLOCK_SIZE (64 * 1024)
// An entry whose type the stream does not give (DT_UNKNOWN) is typed with fstatat, and
// counts as this many entries against the caller's limit.
#define FSCAN_LISTING_TYPED_COST 4

// A name taken from a complete listing; `name` stays valid until the listing ends.
typedef struct {
  const char *name;
  ino_t ino;  // the listing's d_ino
} fscan_entry_t;

// A run of names in the arena, sorted once it is full or the stream has ended; while the
// listing is taken, [lo, hi) are the names not yet taken.
typedef struct {
  const char **names;
  uint32_t count;
  uint32_t room;  // of names
  uint32_t lo, hi;
} fscan_listing_run_t;

// Bytes handed out from blocks that are freed together: the first small, each new one
// twice the one before up to FSCAN_LISTING_BLOCK_SIZE (or as large as one request needs).
typedef struct fscan_arena_block fscan_arena_block_t;
typedef struct {
  fscan_arena_block_t *blocks;  // the newest first
  size_t used;                  // bytes used of the newest
} fscan_arena_t;

// `size` bytes that stay where they are until the arena is freed; null when out of memory.
char *fscan_arena_alloc(fscan_arena_t *a, size_t size);
// Moves every block of `from` into `into` (`from` is left empty).
void fscan_arena_splice(fscan_arena_t *into, fscan_arena_t *from);
// Frees every block (a zeroed arena is empty).
void fscan_arena_free(fscan_arena_t *a);

typedef struct {
  DIR *stream;                          // null when no listing is being read
  struct dirent *(*read_entry)(DIR *);  // readdir, or a test's stand-in
  const char *dir;                      // the directory, for log lines (the caller's text)
  bool descending;                      // taken from the last name in alphasort order down
  uint32_t run_size;                    // FSCAN_LISTING_RUN_SIZE (tests make it smaller)
  uint32_t count;                       // names kept so far
  fscan_arena_t names;  // each kept name behind its inode number
  fscan_listing_run_t *runs;
  uint32_t run_count;
  uint32_t run_room;
  // Once complete: the runs that still have names, ordered by their next name.
  uint32_t *heap;
  uint32_t heap_count;
} fscan_listing_t;

// No listing (as a zeroed record is).
void fscan_listing_init(fscan_listing_t *l);
// Starts reading `stream` (the directory `dir`, whose text the caller keeps while the
// listing lasts), which the listing owns from now on; the names are to be taken in
// alphasort order, or from the last down when `descending`. `read_entry` null: readdir.
void fscan_listing_begin(fscan_listing_t *l, DIR *stream, const char *dir, bool descending,
                         struct dirent *(*read_entry)(DIR *));
// Reads entries while *read is below `limit`, adding to *read per entry (an entry typed
// with fstatat adds FSCAN_LISTING_TYPED_COST), and keeps the name of each entry `keep`
// accepts (it is given the entry with its type). FSCAN_LISTING_MORE when the limit was
// reached before the stream ended; the number of names kept once it has ended (the stream
// is closed and fscan_listing_next takes them); or -1 with errno when the directory could
// not be read or a name could not be kept (the listing is then dropped).
[[nodiscard]] int fscan_listing_read(fscan_listing_t *l, int (*keep)(const struct dirent *),
                                     uint32_t *read, uint32_t limit);
// Whether a complete listing has a name left to take.
bool fscan_listing_has_next(const fscan_listing_t *l);
// Takes the next name of a complete listing into *entry; false when none is left.
bool fscan_listing_next(fscan_listing_t *l, fscan_entry_t *entry);
// Drops the listing: closes its stream and frees all it holds.
void fscan_listing_end(fscan_listing_t *l);
// Drops the listing as fscan_listing_end does, except for its names, whose blocks go to
// `keep`: the names taken from it stay valid as long as `keep` is not freed.
void fscan_listing_end_keeping_names(fscan_listing_t *l, fscan_arena_t *keep);
