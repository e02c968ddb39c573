// The FSCAN service: reports (attest) or folds in (measure) every regular file under the
// protected paths, one file per item; a large file is hashed a slice per call.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "fscan_walk.h"
#include "tav_service.h"

// File-type codes of the attribute text.
#define FSCAN_TYPE_OTHER 0    // neither ELF nor a shell script
#define FSCAN_TYPE_ELF_LIB 1  // ELF named *.so or *.ko
#define FSCAN_TYPE_ELF 2      // any other ELF file
#define FSCAN_TYPE_SCRIPT 3   // not ELF, named *.sh

// Files are read in blocks of this size through one buffer.
#define FSCAN_READ_BLOCK_SIZE (1024 * 1024)
// The attribute text is formatted into a buffer of this size before it is copied out.
#define FSCAN_ATTRIBUTE_TEXT_SIZE 128
// The attest hook needs at least this much room for the attribute text.
#define FSCAN_MIN_ATTRIBUTE_SIZE 20

// The service's record (`self` of its hooks): the walk, and the one buffer its files are
// read through (a service hashes one file at a time). The daemon keeps one; a tool walking
// an image or a test keeps its own.
typedef struct {
  fscan_state_t walk;
  uint8_t block[FSCAN_READ_BLOCK_SIZE];
} fscan_service_t;

extern const tav_service_t service_fscan;

// A record as a process starts out (see fscan_state_init); release gives back all its walk
// holds and leaves it so.
void fscan_service_init(fscan_service_t *s);
void fscan_service_release(fscan_service_t *s);

// Hooks, `self` a fscan_service_t. The init hook allocates the walk's directory list
// (fscan_walk_init).
int fscan_init(void *self);
int fscan_attest(void *self, char *path, size_t path_size, char *attribute, size_t attribute_size,
                  tav_digest_t *item, int *status);
int fscan_measure(void *self, tav_digest_t *item, tav_digest_t *mac, int *status);

// Results of update_file_checksum besides 0.
#define FSCAN_FILE_SKIPPED (-1)  // nothing fed: the file is passed over (logged)
#define FSCAN_RUN_FAILED (-2)    // no descriptor or memory to open it: the run failed (logged)

// Feeds the bytes of the file that the record's walk handed out last (`path`, as the walk wrote
// it, names it in log lines) into `first` and then `second` (optional). The file must
// still be the regular file that was listed, reached without a symbolic link (see
// fscan_walk_open_item). Sets *is_elf (optional) to whether it is ELF, and *st (optional) to
// the attributes of the file that was read. An empty file is fed nothing and is an item
// like any other. Returns 0, FSCAN_FILE_SKIPPED when it cannot be opened, is not the
// listed regular file, or had bytes and gave none, or
// FSCAN_RUN_FAILED when it cannot be opened for want of descriptors or memory.
int update_file_checksum(fscan_service_t *s, const char *path, uint8_t *is_elf, tav_digest_t *first,
                          tav_digest_t *second, struct stat *st);

// Reads up to `size` bytes of the open file `fd` block by block (through `block`, of
// FSCAN_READ_BLOCK_SIZE bytes) into `first` and `second`
// (optional). A file that shrinks meanwhile yields the bytes read; one that grows is read
// up to `size`; a read error ends the file where it occurred (logged). *is_elf (optional)
// is set from the first block. Returns the number of bytes fed.
uint64_t fscan_feed_file(uint8_t *block, int fd, const char *path, off_t size, uint8_t *is_elf,
                         tav_digest_t *first, tav_digest_t *second);

// Reads at most `limit` bytes of the open file `fd` from where it stands (through `block`), the bytes from
// `offset` of a file of `size` bytes, into `first` and `second` (optional); *is_elf
// (optional) is set from the file's first block when offset is 0. Returns the number of
// bytes fed: fewer than `limit` at the file's end or a read error (logged).
uint64_t fscan_feed_slice(uint8_t *block, int fd, const char *path, off_t size, uint64_t offset,
                          uint64_t limit, uint8_t *is_elf, tav_digest_t *first, tav_digest_t *second);

// The type code of a file from its ELF flag and the end of its path.
int get_file_type(const char *path, bool is_elf);
