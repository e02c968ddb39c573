// The FSCAN service: hashes the files that the protected-path walk hands out and, in an
// attest job, reports each with its mode, size and type code.
#include "service_fscan.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"

namespace {

const uint8_t kElfMagic[4] = {0x7f, 'E', 'L', 'F'};
// A file shorter than this is not taken for ELF even with the magic.
const off_t kElfMinSize = 11;

bool ends_with(const char *text, size_t len, const char *suffix) {
  const size_t n = strlen(suffix);
  return len >= n && memcmp(text + len - n, suffix, n) == 0;
}

void copy_text(char *dst, size_t dst_size, const char *src) {
  if (dst_size == 0) return;
  const size_t n = strnlen(src, dst_size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// The size of the opened file, which must be a regular one.
int get_file_size(const struct stat *st, off_t *size) {
  if (!S_ISREG(st->st_mode) || st->st_size == -1) return -1;
  *size = st->st_size;
  return 0;
}

// The attributes of the walk's current file as it is listed (a link as itself). A failure
// for want of memory fails the run (FSCAN_RUN_FAILED), any other skips the file (-1).
int get_file_attr(fscan_service_t *s, const char *path, struct stat *st) {
  if (fscan_walk_stat_item(&s->walk, st) != 0) {
    const int err = errno;
    tav_log_to_file("stat failure, errno=%d\n", err);
    if (fscan_out_of_resources(err)) {
      fscan_walk_fail_run(&s->walk, path, err);
      return FSCAN_RUN_FAILED;
    }
    return -1;
  }
  return 0;
}

// Steps common to both hooks: the next path of the walk into `file` (TAV_PATH_SIZE bytes).
// Returns 0 with `file` empty when this call has no file to hash (the walk's status says
// what comes next), 0 with a path, or the walk's error.
int next_file(fscan_service_t *s, char *file, int *status) {
  const int rc = fscan_walk_next(&s->walk, file, status);
  if (rc != 0) {
    tav_log_to_file("_get_report_file_item error.\n");
    return rc;
  }
  if (file[0] == '\0') tav_log_to_file("publish_file_path is null.\n");
  return 0;
}

// A file that could not be hashed or described is passed over and the walk goes on; a
// run that cannot read a file for want of resources fails, so that the job runs again
// rather than end with a sum that leaves the file out.
int skip_file(const char *path, int rc, int *status) {
  if (rc == FSCAN_RUN_FAILED) return -1;
  if (path) tav_log_to_file("_update_file_checksum failed: %s\n", path);
  *status = TAV_HOOK_AGAIN;
  return 0;
}

}  // namespace

uint64_t fscan_feed_file(uint8_t *block, int fd, const char *path, off_t size, uint8_t *is_elf,
                         tav_digest_t *first, tav_digest_t *second) {
  const uint64_t want = size > 0 ? static_cast<uint64_t>(size) : 0;
  uint64_t done = 0;
  if (is_elf) *is_elf = 0;
  while (done < want) {
    const uint64_t got = fscan_feed_slice(block, fd, path, size, done, want - done, is_elf, first, second);
    if (got == 0) break;
    done += got;
  }
  return done;
}

uint64_t fscan_feed_slice(uint8_t *block, int fd, const char *path, off_t size, uint64_t offset,
                          uint64_t limit, uint8_t *is_elf, tav_digest_t *first, tav_digest_t *second) {
  uint64_t done = 0;
  while (done < limit) {
    const uint64_t left = limit - done;
    const size_t n = left < FSCAN_READ_BLOCK_SIZE ? static_cast<size_t>(left) : FSCAN_READ_BLOCK_SIZE;
    const ssize_t got = read(fd, block, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      tav_log_to_file("_update_file_checksum, read %s error, %s\n", path, strerror(errno));
      break;
    }
    if (got == 0) break;
    if (offset + done == 0 && is_elf)
      *is_elf = size >= kElfMinSize && got >= 4 && memcmp(block, kElfMagic, 4) == 0;
    tav_digest_update(first, block, static_cast<size_t>(got));
    if (second) tav_digest_update(second, block, static_cast<size_t>(got));
    done += static_cast<uint64_t>(got);
  }
  return done;
}

namespace {

// Opens the file that the walk handed out last as the file under way (the walk's `file`),
// after checking that it is still the regular file that was listed. 0, FSCAN_FILE_SKIPPED
// or FSCAN_RUN_FAILED, as for update_file_checksum.
int begin_file(fscan_service_t *s, const char *path) {
  fscan_walk_drop_file(&s->walk);
  int fd = -1;
  struct stat opened;
  if (fscan_walk_open_item(&s->walk, &fd, &opened) != 0) {
    const int err = errno;
    if (fscan_out_of_resources(err)) {
      fscan_walk_fail_run(&s->walk, path, err);
      return FSCAN_RUN_FAILED;
    }
    tav_log_to_file("_update_file_checksum, open %s error, %s\n", path, strerror(err));
    return FSCAN_FILE_SKIPPED;
  }
  off_t size = 0;
  if (get_file_size(&opened, &size) != 0) {
    tav_log_to_file("_update_file_checksum, _get_file_size %s error.\n", path);
    close(fd);
    return FSCAN_FILE_SKIPPED;
  }
  // Another file renamed into the listed one's place between the listing and the open.
  if (!fscan_walk_is_listed_item(&s->walk, &opened)) {
    tav_log_to_file("_update_file_checksum, %s is not the file that was listed.\n", path);
    close(fd);
    return FSCAN_FILE_SKIPPED;
  }
  fscan_file_t *file = &s->walk.file;
  file->fd = fd;
  file->size = size > 0 ? static_cast<uint64_t>(size) : 0;
  file->fed = 0;
  file->is_elf = 0;
  file->st = opened;
  snprintf(file->path, sizeof file->path, "%s", path);
  return 0;
}

// Feeds the next slice (at most `slice` bytes) of the file under way. FSCAN_FILE_MORE
// while bytes are left; 0 when the file is done (its descriptor closed, its record kept
// for the caller to describe it), an empty file at once with nothing fed;
// FSCAN_FILE_SKIPPED when a file that had bytes gave none at all (cut to nothing before
// its first read, or unreadable from the start).
#define FSCAN_FILE_MORE 1
int feed_file(fscan_service_t *s, uint64_t slice, tav_digest_t *first, tav_digest_t *second) {
  fscan_file_t *file = &s->walk.file;
  const uint64_t left = file->size - file->fed;
  const uint64_t want = left < slice ? left : slice;
  const uint64_t got =
      want > 0 ? fscan_feed_slice(s->block, file->fd, file->path, static_cast<off_t>(file->size), file->fed, want,
                                  &file->is_elf, first, second)
               : 0;
  file->fed += got;
  // A file that shrank (or failed to read) ends with the bytes it gave.
  if (got == want && file->fed < file->size) return FSCAN_FILE_MORE;
  close(file->fd);
  file->fd = -1;
  if (file->fed > 0 || file->size == 0) return 0;
  tav_log_to_file("_update_file_checksum, mmap %s error.\n", file->path);
  return FSCAN_FILE_SKIPPED;
}

}  // namespace

int update_file_checksum(fscan_service_t *s, const char *path, uint8_t *is_elf, tav_digest_t *first,
                          tav_digest_t *second, struct stat *st) {
  if (!path || !*path || !first) {
    tav_log_to_file("_update_file_checksum, args error.\n");
    return FSCAN_FILE_SKIPPED;
  }
  if (is_elf) *is_elf = 0;
  const int opened = begin_file(s, path);
  if (opened != 0) return opened;
  int rc;
  while ((rc = feed_file(s, UINT64_MAX, first, second)) == FSCAN_FILE_MORE) {
  }
  if (rc == 0) {
    if (is_elf) *is_elf = s->walk.file.is_elf;
    if (st) *st = s->walk.file.st;
  }
  fscan_walk_drop_file(&s->walk);
  return rc;
}

int get_file_type(const char *path, bool is_elf) {
  const size_t len = strlen(path);
  const bool named = len >= 4;
  if (is_elf)
    return named && (ends_with(path, len, ".so") || ends_with(path, len, ".ko")) ? FSCAN_TYPE_ELF_LIB
                                                                                 : FSCAN_TYPE_ELF;
  return named && ends_with(path, len, ".sh") ? FSCAN_TYPE_SCRIPT : FSCAN_TYPE_OTHER;
}

void fscan_service_init(fscan_service_t *s) { fscan_state_init(&s->walk); }

void fscan_service_release(fscan_service_t *s) { fscan_walk_release(&s->walk); }

int fscan_init(void *self) { return fscan_walk_init(&static_cast<fscan_service_t *>(self)->walk); }

namespace {

// Hashes the next slice of the file under way, and when it is done, describes it: the
// attribute text and path of an attest item (attribute null: a measure job). The status
// word says what the core does with the call: TAV_HOOK_AGAIN while the file has bytes
// left (nothing is published, the item context keeps what was fed), TAV_HOOK_MORE when
// the item is complete.
int continue_file(fscan_service_t *s, tav_digest_t *item, tav_digest_t *mac, char *path, size_t path_size,
                  char *attribute, size_t attribute_size, int *status) {
  const int rc = feed_file(s, FSCAN_FILE_SLICE_SIZE, item, mac);
  if (rc == FSCAN_FILE_MORE) {
    *status = TAV_HOOK_AGAIN;
    return 0;
  }
  const fscan_file_t *file = &s->walk.file;
  if (rc != 0) return skip_file(file->path, rc, status);
  *status = TAV_HOOK_MORE;
  if (!attribute) {
    tav_log_to_file("measure file: %s.\n", file->path);
    fscan_walk_drop_file(&s->walk);
    return 0;
  }
  char text[FSCAN_ATTRIBUTE_TEXT_SIZE];
  snprintf(text, sizeof text, "mode:%o|size:%lld|type:%d", (unsigned)file->st.st_mode,
           (long long)file->st.st_size, get_file_type(file->path, file->is_elf != 0));
  // The item's one log line, with its digest, is the report's (tav_publish.cpp).
  copy_text(attribute, attribute_size, text);
  copy_text(path, path_size, file->path);
  fscan_walk_drop_file(&s->walk);
  return 0;
}

// Whether this call goes on with a file that earlier calls of the job began. A first call
// starts the walk over and drops it.
bool file_under_way(const fscan_service_t *s, const int *status) { return *status != TAV_HOOK_FIRST && s->walk.file.fd >= 0; }

}  // namespace

int fscan_attest(void *self, char *path, size_t path_size, char *attribute, size_t attribute_size,
                  tav_digest_t *item, int *status) {
  fscan_service_t *s = static_cast<fscan_service_t *>(self);
  char publish_file_path[TAV_PATH_SIZE] = {0};
  if (attribute_size < FSCAN_MIN_ATTRIBUTE_SIZE || !path || !attribute || !item || !status)
    return -2;
  if (file_under_way(s, status))
    return continue_file(s, item, nullptr, path, path_size, attribute, attribute_size, status);
  const int rc = next_file(s, publish_file_path, status);
  if (rc != 0 || publish_file_path[0] == '\0') return rc;

  // Attributes first: a file that is gone by now must not leave bytes in the item. What is
  // reported are those of the file that was read.
  struct stat st;
  const int attr = get_file_attr(s, publish_file_path, &st);
  if (attr != 0) {
    if (attr != FSCAN_RUN_FAILED) tav_log_to_file("_get_file_attr failed: %s\n", publish_file_path);
    return skip_file(nullptr, attr, status);
  }
  const int opened = begin_file(s, publish_file_path);
  if (opened != 0) return skip_file(publish_file_path, opened, status);
  return continue_file(s, item, nullptr, path, path_size, attribute, attribute_size, status);
}

int fscan_measure(void *self, tav_digest_t *item, tav_digest_t *mac, int *status) {
  fscan_service_t *s = static_cast<fscan_service_t *>(self);
  char publish_file_path[TAV_PATH_SIZE] = {0};
  if (!item || !status) return -2;
  if (file_under_way(s, status)) return continue_file(s, item, mac, nullptr, 0, nullptr, 0, status);
  const int rc = next_file(s, publish_file_path, status);
  if (rc != 0 || publish_file_path[0] == '\0') return rc;

  const int opened = begin_file(s, publish_file_path);
  if (opened != 0) return skip_file(publish_file_path, opened, status);
  return continue_file(s, item, mac, nullptr, 0, nullptr, 0, status);
}

const tav_service_t service_fscan = {"FSCAN", fscan_init, nullptr, fscan_attest, fscan_measure};
