// The installation id, created from the kernel's random source on first start and kept
// in the data directory; and the device id text.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"
#include "common_internal.h"

namespace {

constexpr int kIdAlphabetSize = 36;
// The largest multiple of 36 that fits in a byte: bytes from here on are drawn again.
constexpr int kIdByteLimit = 256 / kIdAlphabetSize * kIdAlphabetSize;
// The id is what the device-information request guards: readable by the daemon's user only.
constexpr mode_t kIdFileMode = 0600;

// Sets the id file's mode explicitly, whatever the umask was and whatever an earlier
// version left.
void make_id_file_private(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != kIdFileMode) {
    fchmod(fd, kIdFileMode);
  }
}

enum { kIdWritten = 0, kIdNotCreated = -1, kIdShort = -2 };

// Writes the whole id to a new (or truncated) private file.
int write_id_file(const char *path, const char *id, size_t len) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kIdFileMode);
  if (fd < 0) return kIdNotCreated;
  make_id_file_private(fd);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, id + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool closed = close(fd) == 0;
  return closed && done == len ? kIdWritten : kIdShort;
}

}  // namespace

int tav_id_char_from_byte(uint8_t byte) {
  if (byte >= kIdByteLimit) return -1;
  int v = byte % kIdAlphabetSize;
  return v < 10 ? '0' + v : 'a' + (v - 10);
}

int tav_generate_installation_id(char *out, size_t len) {
  size_t filled = 0;
  while (filled < len) {
    uint8_t bytes[64];
    ssize_t n = getrandom(bytes, sizeof bytes, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    for (ssize_t i = 0; i < n && filled < len; ++i) {
      int c = tav_id_char_from_byte(bytes[i]);
      if (c >= 0) out[filled++] = static_cast<char>(c);
    }
  }
  out[len] = '\0';
  return 0;
}

void init_installation_id(tav_settings_t *s) {
  char *id = s->installation_id;
  const char *path = g_data_install_id_file;
  if (access(path, R_OK) == 0) {
    FILE *file = fopen(path, "rb");
    if (!file) {
      tav_log_at(TAV_LOG_ERROR, "open installation id file error");
      id[0] = '\0';
      return;
    }
    // Whatever the first 64 bytes of the file are is the id.
    size_t n = fread(id, 1, TAV_INSTALLATION_ID_LEN, file);
    id[n] = '\0';
    make_id_file_private(fileno(file));
    fclose(file);
    return;
  }

  if (tav_generate_installation_id(id, TAV_INSTALLATION_ID_LEN) != 0) {
    tav_log_at(TAV_LOG_ERROR, "generate installation id error");
    id[0] = '\0';
    return;
  }
  const int written = write_id_file(path, id, TAV_INSTALLATION_ID_LEN);
  if (written != kIdWritten) {
    tav_log_at(TAV_LOG_ERROR, "create installation id file error");
    // A short file (a full data filesystem) would be read back as the id on every later
    // start; without it, the next start generates a whole id again.
    if (written == kIdShort) unlink(path);
    id[0] = '\0';
  }
}

int get_device_id(const tav_settings_t *s, char *buf, uint32_t size) {
  if (!buf || size == 0) return -1;
  snprintf(buf, size, "managed_id:%s,installation_id:%s", s->managed_id[0] ? s->managed_id : "0", s->installation_id);
  tav_log_to_file("Device Info : %s", buf);
  return 0;
}
