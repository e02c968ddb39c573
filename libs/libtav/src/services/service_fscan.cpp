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

// The one read buffer of the service: only the agent thread hashes files, one at a time.
uint8_t g_read_block[FSCAN_READ_BLOCK_SIZE];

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
int _get_file_size(const struct stat *st, off_t *size) {
  if (!S_ISREG(st->st_mode) || st->st_size == -1) return -1;
  *size = st->st_size;
  return 0;
}

// The attributes of the walk's current file as it is listed (a link as itself). A failure
// for want of memory fails the run (FSCAN_RUN_FAILED), any other skips the file (-1).
int _get_file_attr(const char *path, struct stat *st) {
  if (fscan_stat_item(st) != 0) {
    const int err = errno;
    tav_log_to_file("stat failure, errno=%d\n", err);
    if (fscan_out_of_resources(err)) {
      fscan_fail_run(path, err);
      return FSCAN_RUN_FAILED;
    }
    return -1;
  }
  return 0;
}

// Steps common to both hooks: the next path of the walk into `file` (TAV_PATH_SIZE bytes).
// Returns 0 with `file` empty when this call has no file to hash (the walk's status says
// what comes next), 0 with a path, or the walk's error.
int next_file(char *file, int *status) {
  const int rc = _get_report_file_item(file, status);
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

uint64_t fscan_feed_file(int fd, const char *path, off_t size, uint8_t *is_elf,
                         tav_sha1_context_t *first, tav_sha1_context_t *second) {
  const uint64_t want = size > 0 ? static_cast<uint64_t>(size) : 0;
  uint64_t done = 0;
  if (is_elf) *is_elf = 0;
  while (done < want) {
    const uint64_t left = want - done;
    const size_t n = left < sizeof g_read_block ? static_cast<size_t>(left) : sizeof g_read_block;
    const ssize_t got = read(fd, g_read_block, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      tav_log_to_file("_update_file_checksum, read %s error, %s\n", path, strerror(errno));
      break;
    }
    if (got == 0) break;
    if (done == 0 && is_elf)
      *is_elf = size >= kElfMinSize && got >= 4 && memcmp(g_read_block, kElfMagic, 4) == 0;
    tav_sha1_update(first, g_read_block, static_cast<size_t>(got));
    if (second) tav_sha1_update(second, g_read_block, static_cast<size_t>(got));
    done += static_cast<uint64_t>(got);
  }
  return done;
}

int _update_file_checksum(const char *path, uint8_t *is_elf, tav_sha1_context_t *first,
                          tav_sha1_context_t *second, struct stat *st) {
  if (!path || !*path || !first) {
    tav_log_to_file("_update_file_checksum, args error.\n");
    return FSCAN_FILE_SKIPPED;
  }
  if (is_elf) *is_elf = 0;
  int fd = -1;
  struct stat opened;
  if (fscan_open_item(&fd, &opened) != 0) {
    const int err = errno;
    if (fscan_out_of_resources(err)) {
      fscan_fail_run(path, err);
      return FSCAN_RUN_FAILED;
    }
    tav_log_to_file("_update_file_checksum, open %s error, %s\n", path, strerror(err));
    return FSCAN_FILE_SKIPPED;
  }
  off_t size = 0;
  if (_get_file_size(&opened, &size) != 0) {
    tav_log_to_file("_update_file_checksum, _get_file_size %s error.\n", path);
    close(fd);
    return FSCAN_FILE_SKIPPED;
  }
  // Another file renamed into the listed one's place between the listing and the open.
  if (!fscan_is_listed_item(&opened)) {
    tav_log_to_file("_update_file_checksum, %s is not the file that was listed.\n", path);
    close(fd);
    return FSCAN_FILE_SKIPPED;
  }
  // An empty file has nothing to hash and is never reported (it has no mapping either).
  const uint64_t fed = size > 0 ? fscan_feed_file(fd, path, size, is_elf, first, second) : 0;
  close(fd);
  if (fed == 0) {
    tav_log_to_file("_update_file_checksum, mmap %s error.\n", path);
    return FSCAN_FILE_SKIPPED;
  }
  if (st) *st = opened;
  return 0;
}

int _get_file_type(const char *path, bool is_elf) {
  const size_t len = strlen(path);
  const bool named = len >= 4;
  if (is_elf)
    return named && (ends_with(path, len, ".so") || ends_with(path, len, ".ko")) ? FSCAN_TYPE_ELF_LIB
                                                                                 : FSCAN_TYPE_ELF;
  return named && ends_with(path, len, ".sh") ? FSCAN_TYPE_SCRIPT : FSCAN_TYPE_OTHER;
}

int _fscan_init(void) { return _fscan_walk_init(); }

int _fscan_attest(char *path, size_t path_size, char *attribute, size_t attribute_size,
                  tav_sha1_context_t *item, int *status) {
  char publish_file_path[TAV_PATH_SIZE] = {0};
  if (attribute_size < FSCAN_MIN_ATTRIBUTE_SIZE || !path || !attribute || !item || !status)
    return -2;
  const int rc = next_file(publish_file_path, status);
  if (rc != 0 || publish_file_path[0] == '\0') return rc;

  // Attributes first: a file that is gone by now must not leave bytes in the item. What is
  // reported are those of the file that was read.
  struct stat st;
  const int attr = _get_file_attr(publish_file_path, &st);
  if (attr != 0) {
    if (attr != FSCAN_RUN_FAILED) tav_log_to_file("_get_file_attr failed: %s\n", publish_file_path);
    return skip_file(nullptr, attr, status);
  }
  uint8_t is_elf = 0;
  const int hashed = _update_file_checksum(publish_file_path, &is_elf, item, nullptr, &st);
  if (hashed != 0) return skip_file(publish_file_path, hashed, status);

  char text[FSCAN_ATTRIBUTE_TEXT_SIZE];
  snprintf(text, sizeof text, "mode:%o|size:%lld|type:%d", (unsigned)st.st_mode,
           (long long)st.st_size, _get_file_type(publish_file_path, is_elf != 0));
  tav_log_to_file("report path:%s, %s\n", publish_file_path, text);
  copy_text(attribute, attribute_size, text);
  copy_text(path, path_size, publish_file_path);
  return 0;
}

int _fscan_measure(tav_sha1_context_t *item, tav_sha1_context_t *mac, int *status) {
  char publish_file_path[TAV_PATH_SIZE] = {0};
  if (!item || !status) return -2;
  const int rc = next_file(publish_file_path, status);
  if (rc != 0 || publish_file_path[0] == '\0') return rc;

  const int hashed = _update_file_checksum(publish_file_path, nullptr, item, mac, nullptr);
  if (hashed != 0) return skip_file(publish_file_path, hashed, status);
  tav_log_to_file("measure file: %s.\n", publish_file_path);
  return 0;
}

const tav_service_t service_fscan = {"FSCAN", _fscan_init, nullptr, _fscan_attest, _fscan_measure};
