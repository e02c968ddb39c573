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

int _get_file_size(int fd, off_t *size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == -1) return -1;
  *size = st.st_size;
  return 0;
}

int _get_file_attr(const char *path, struct stat *st) {
  if (fscan_stat(path, st) != 0) {
    tav_log_to_file("stat failure, errno=%d", errno);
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
    tav_log_to_file("_get_report_file_item error.");
    return rc;
  }
  if (file[0] == '\0') tav_log_to_file("publish_file_path is null.");
  return 0;
}

// A file that could not be hashed or described is passed over; the walk goes on.
int skip_file(int *status) {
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
      tav_log_to_file("_update_file_checksum, read %s error, %s", path, strerror(errno));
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
                          tav_sha1_context_t *second) {
  if (!path || !*path || !first) {
    tav_log_to_file("_update_file_checksum, args error.");
    return -1;
  }
  if (is_elf) *is_elf = 0;
  // Non-blocking, so that a FIFO put in a file's place cannot stall the agent thread.
  const int fd = fscan_open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    tav_log_to_file("_update_file_checksum, open %s error, %s", path, strerror(errno));
    return -1;
  }
  off_t size = 0;
  if (_get_file_size(fd, &size) != 0) {
    tav_log_to_file("_update_file_checksum, _get_file_size %s error.", path);
    close(fd);
    return -1;
  }
  // An empty file has nothing to hash and is never reported (it has no mapping either).
  const uint64_t fed = size > 0 ? fscan_feed_file(fd, path, size, is_elf, first, second) : 0;
  close(fd);
  if (fed == 0) {
    tav_log_to_file("_update_file_checksum, mmap %s error.", path);
    return -1;
  }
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

  // Attributes first: a file that is gone by now must not leave bytes in the item.
  struct stat st;
  if (_get_file_attr(publish_file_path, &st) != 0) {
    tav_log_to_file("_get_file_attr failed: %s", publish_file_path);
    return skip_file(status);
  }
  uint8_t is_elf = 0;
  if (_update_file_checksum(publish_file_path, &is_elf, item, nullptr) != 0) {
    tav_log_to_file("_update_file_checksum failed: %s", publish_file_path);
    return skip_file(status);
  }

  char text[FSCAN_ATTRIBUTE_TEXT_SIZE];
  snprintf(text, sizeof text, "mode:%o|size:%lld|type:%d", (unsigned)st.st_mode,
           (long long)st.st_size, _get_file_type(publish_file_path, is_elf != 0));
  tav_log_to_file("report path:%s, %s", publish_file_path, text);
  copy_text(attribute, attribute_size, text);
  copy_text(path, path_size, publish_file_path);
  return 0;
}

int _fscan_measure(tav_sha1_context_t *item, tav_sha1_context_t *mac, int *status) {
  char publish_file_path[TAV_PATH_SIZE] = {0};
  if (!item || !status) return -2;
  const int rc = next_file(publish_file_path, status);
  if (rc != 0 || publish_file_path[0] == '\0') return rc;

  if (_update_file_checksum(publish_file_path, nullptr, item, mac) != 0) {
    tav_log_to_file("_update_file_checksum failed: %s", publish_file_path);
    return skip_file(status);
  }
  tav_log_to_file("measure file: %s.", publish_file_path);
  return 0;
}

const tav_service_t service_fscan = {"FSCAN", _fscan_init, nullptr, _fscan_attest, _fscan_measure};
