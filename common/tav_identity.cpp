// The installation id, created from the kernel's random source on first start and kept
// in the data directory; the device id text; and the locks of the agent link state.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "common.h"
#include "common_internal.h"

namespace {

constexpr int kIdAlphabetSize = 36;
// The largest multiple of 36 that fits in a byte: bytes from here on are drawn again.
constexpr int kIdByteLimit = 256 / kIdAlphabetSize * kIdAlphabetSize;

pthread_once_t s_mutex_once = PTHREAD_ONCE_INIT;

void init_link_mutexes(void) {
  pthread_mutex_init(&g_sagent_mutex, nullptr);
  pthread_mutex_init(&g_reconnected_mutex, nullptr);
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

void init_installation_id(void) {
  const char *path = g_data_install_id_file;
  if (access(path, R_OK) == 0) {
    FILE *file = fopen(path, "rb");
    if (!file) {
      tav_log_to_file("open installation id file error");
      g_installation_id[0] = '\0';
      return;
    }
    // Whatever the first 64 bytes of the file are is the id.
    size_t n = fread(g_installation_id, 1, TAV_INSTALLATION_ID_LEN, file);
    g_installation_id[n] = '\0';
    fclose(file);
    return;
  }

  if (tav_generate_installation_id(g_installation_id, TAV_INSTALLATION_ID_LEN) != 0) {
    tav_log_to_file("generate installation id error");
    g_installation_id[0] = '\0';
    return;
  }
  FILE *file = fopen(path, "wb");
  if (!file) {
    tav_log_to_file("create installation id file error");
    g_installation_id[0] = '\0';
    return;
  }
  const size_t written = fwrite(g_installation_id, 1, TAV_INSTALLATION_ID_LEN, file);
  const int closed = fclose(file);
  if (written != TAV_INSTALLATION_ID_LEN || closed != 0) {
    // A short file (a full data filesystem) would be read back as the id on every later
    // start; without it, the next start generates a whole id again.
    tav_log_to_file("create installation id file error");
    unlink(path);
    g_installation_id[0] = '\0';
  }
}

int get_device_id(char *buf, uint32_t size) {
  if (!buf || size == 0) return -1;
  const char *managed_id = g_managed_id[0] ? g_managed_id : "0";
  snprintf(buf, size, "managed_id:%s,installation_id:%s", managed_id, g_installation_id);
  tav_log_to_file("Device Info : %s", buf);
  return 0;
}

// The locks start out statically initialised, so they are usable from the first moment;
// start-up initialises them once more with default attributes, once per process.
void init_auditor_mutex(void) { pthread_once(&s_mutex_once, init_link_mutexes); }
