// A directory listing read in pieces: entries are read from an open stream a bounded
// number at a time, the ones a filter keeps are copied, and the whole is sorted as
// scandir with alphasort sorts it once the stream has ended.
#pragma once

#include <dirent.h>
#include <stdint.h>

// What fscan_listing_read answers while the stream has entries left.
#define FSCAN_LISTING_MORE (-2)

typedef struct {
  DIR *stream;              // null when no listing is being read
  struct dirent **entries;  // copies of the entries kept so far
  uint32_t count;
  uint32_t room;
} fscan_listing_t;

// No listing (as a zeroed record is).
void fscan_listing_init(fscan_listing_t *l);
// Starts reading `stream`, which the listing owns from now on.
void fscan_listing_begin(fscan_listing_t *l, DIR *stream);
// Reads entries while *read is below `limit`, adding one to *read per entry, and keeps a
// copy of each entry `keep` accepts. FSCAN_LISTING_MORE when the limit was reached before
// the stream ended; the number of entries kept once it has ended (the stream is closed
// and fscan_listing_take gives the sorted entries); or -1 with errno when the directory
// could not be read or a copy could not be made (the listing is then dropped).
[[nodiscard]] int fscan_listing_read(fscan_listing_t *l, int (*keep)(const struct dirent *),
                                     uint32_t *read, uint32_t limit);
// The sorted entries of a complete listing, handed to the caller (and *count set); the
// record is left empty.
struct dirent **fscan_listing_take(fscan_listing_t *l, uint32_t *count);
// Drops the listing: closes its stream and frees what it kept.
void fscan_listing_end(fscan_listing_t *l);
// Frees entries [from, count) of a taken listing and the array itself.
void fscan_listing_free(struct dirent **entries, uint32_t from, uint32_t count);
