// The SIGN setting and the device's file key.
#include "tav_sign.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"


namespace {

constexpr char kKeyFileName[] = "key";
// Appended to the key's own path, so the temporary file lies in the same directory and rename can
// replace the key in one step.
constexpr char kKeyTempSuffix[] = ".new";
constexpr char kKeyTextPrefix[] = "ed25519:";
constexpr mode_t kKeyFileMode = 0600;

// The file key: the secret key that libsodium derives from the seed, held for the life of
// the process.
typedef struct {
  uint8_t secret[crypto_sign_SECRETKEYBYTES];
  uint8_t public_key[TAV_SIGN_PUBLIC_KEY_SIZE];
} file_key_t;

// Filled by init_signing_key; k_file_key_source points at it, so its contents mean nothing until
// s_signing_key names that source.
file_key_t s_file_key;
const tav_key_source_t *s_signing_key = nullptr;

int file_key_public(const tav_key_source_t *source, uint8_t key[TAV_SIGN_PUBLIC_KEY_SIZE]) {
  const file_key_t *k = static_cast<const file_key_t *>(source->state);
  memcpy(key, k->public_key, TAV_SIGN_PUBLIC_KEY_SIZE);
  return 0;
}

int file_key_sign(const tav_key_source_t *source, const uint8_t *message, size_t length,
                  uint8_t signature[TAV_SIGNATURE_SIZE]) {
  const file_key_t *k = static_cast<const file_key_t *>(source->state);
  // The length pointer may be null because a detached Ed25519 signature has a fixed size.
  return crypto_sign_detached(signature, nullptr, message, length, k->secret) == 0 ? 0 : -1;
}

const tav_key_source_t k_file_key_source = {"file", file_key_public, file_key_sign, &s_file_key};

// The whole buffer, or false.
bool write_all(int fd, const uint8_t *data, size_t len) {
  // A short write goes on from where it stopped and an interrupted one is retried; a write of 0
  // bytes counts as failure, or the loop might never end.
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The directory part of path, for syncing the rename.
void sync_parent(const char *path) {
  char dir[TAV_PATH_SIZE];
  const char *slash = strrchr(path, '/');
  if (!slash || static_cast<size_t>(slash - path) >= sizeof dir) return;
  const size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
  memcpy(dir, path, len);
  dir[len] = '\0';
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

uint8_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  // No digit has this value, as valid ones end at 15, so callers can test for it.
  return 0xff;
}

}  // namespace

// Null and empty text mean no signing. The match is exact, case included, and unknown text returns
// -1 with *sign left as it was.
int tav_sign_from_text(const char *text, int32_t *sign) {
  if (!text || !*text || strcmp(text, "none") == 0) {
    *sign = TAV_SIGN_NONE;
    return 0;
  }
  if (strcmp(text, "ed25519") == 0) {
    *sign = TAV_SIGN_ED25519;
    return 0;
  }
  return -1;
}

const char *tav_sign_text(int32_t sign) { return sign == TAV_SIGN_ED25519 ? "ed25519" : "none"; }

const tav_key_source_t *tav_signing_key(void) { return s_signing_key; }

// Keeps the pointer alone, so source must outlive its use. A later init_signing_key drops it, so
// call this afterwards.
void tav_use_signing_key(const tav_key_source_t *source) { s_signing_key = source; }

int tav_key_file_read(const char *path, uint8_t seed[TAV_SIGN_SEED_SIZE], const char **why) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the fstat below then
  // turns it away. Checking the descriptor instead of the path ensures that the file examined is
  // the one read.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = errno == ELOOP ? "a link, not followed" : errno == ENOENT ? "missing" : "unreadable";
    return -1;
  }
  struct stat st;
  int result = -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
  } else if (st.st_size != TAV_SIGN_SEED_SIZE) {
    *why = "not 32 bytes long";
  } else if (read(fd, seed, TAV_SIGN_SEED_SIZE) != TAV_SIGN_SEED_SIZE) {
    *why = "unreadable";
  } else {
    // Whatever mode an earlier hand left, the key is for the daemon's user alone.
    if ((st.st_mode & 07777) != kKeyFileMode) fchmod(fd, kKeyFileMode);
    result = 0;
  }
  close(fd);
  return result;
}

int tav_key_file_write(const char *path, const uint8_t seed[TAV_SIGN_SEED_SIZE]) {
  char temp[TAV_PATH_SIZE];
  // snprintf returns the length it needed, so a result equal to the buffer size already means a
  // cut path.
  if (snprintf(temp, sizeof temp, "%s%s", path, kKeyTempSuffix) >= static_cast<int>(sizeof temp)) return -1;
  // A temporary file left by a crash is removed (a link is removed, not followed).
  unlink(temp);
  const int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kKeyFileMode);
  if (fd < 0) return -1;
  // The mode given to open is reduced by the umask; this sets it exactly.
  fchmod(fd, kKeyFileMode);
  // The data must reach the disk before the rename, or a crash could leave path naming an
  // incomplete key. The directory sync afterwards makes the rename itself last.
  const bool written = write_all(fd, seed, TAV_SIGN_SEED_SIZE) && fsync(fd) == 0;
  const bool closed = close(fd) == 0;
  // rename replaces a link at path itself, never its target.
  if (!written || !closed || rename(temp, path) != 0) {
    unlink(temp);
    return -1;
  }
  sync_parent(path);
  return 0;
}

void tav_sign_public_of_seed(const uint8_t seed[TAV_SIGN_SEED_SIZE], uint8_t key[TAV_SIGN_PUBLIC_KEY_SIZE]) {
  uint8_t secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(key, secret, seed);
  sodium_memzero(secret, sizeof secret);
}

void init_signing_key(int32_t sign) {
  // Cleared first, so that every early return below leaves reports unsigned.
  s_signing_key = nullptr;
  if (sign != TAV_SIGN_ED25519) return;
  if (sodium_init() < 0) {
    tav_log_at(TAV_LOG_ERROR, "signing key: the crypto library did not start; reports are not signed");
    return;
  }
  char path[TAV_PATH_SIZE];
  if (snprintf(path, sizeof path, "%s%s", g_data_dot_install_dir, kKeyFileName) >= static_cast<int>(sizeof path))
    return;
  uint8_t seed[TAV_SIGN_SEED_SIZE];
  const char *why = nullptr;
  if (tav_key_file_read(path, seed, &why) != 0) {
    // Only a missing key is made anew: a key that exists but cannot be used is the one an
    // operations centre enrolled, and is left for an administrator to look at.
    if (access(path, F_OK) == 0 || errno != ENOENT) {
      tav_log_at(TAV_LOG_ERROR, "signing key %s is %s; reports are not signed", path, why);
      return;
    }
    randombytes_buf(seed, sizeof seed);
    if (tav_key_file_write(path, seed) != 0) {
      tav_log_at(TAV_LOG_ERROR, "signing key %s cannot be written; reports are not signed", path);
      sodium_memzero(seed, sizeof seed);
      return;
    }
    tav_log_at(TAV_LOG_NOTICE, "signing key made in %s", path);
  }
  crypto_sign_seed_keypair(s_file_key.public_key, s_file_key.secret, seed);
  sodium_memzero(seed, sizeof seed);
  // Published only once the key pair is complete.
  s_signing_key = &k_file_key_source;
  char text[TAV_SIGN_KEY_TEXT_SIZE];
  tav_sign_key_text(s_file_key.public_key, text);
  tav_log_at(TAV_LOG_NOTICE, "reports are signed, public key %s", text);
}

// out needs room for the 8 characters of the prefix, two lowercase digits per key byte and the
// terminator: byte 0xa3 becomes "a3".
void tav_sign_key_text(const uint8_t key[TAV_SIGN_PUBLIC_KEY_SIZE], char out[TAV_SIGN_KEY_TEXT_SIZE]) {
  static const char digits[] = "0123456789abcdef";
  memcpy(out, kKeyTextPrefix, sizeof kKeyTextPrefix - 1);
  char *p = out + sizeof kKeyTextPrefix - 1;
  for (size_t i = 0; i < TAV_SIGN_PUBLIC_KEY_SIZE; ++i) {
    *p++ = digits[key[i] >> 4];
    *p++ = digits[key[i] & 0xf];
  }
  *p = '\0';
}

// Accepts digits of either case and blanks around the text, but the prefix only in lower case. On
// failure key may be partly overwritten.
int tav_sign_key_from_text(const char *text, uint8_t key[TAV_SIGN_PUBLIC_KEY_SIZE]) {
  if (!text) return -1;
  while (*text == ' ' || *text == '\t') ++text;
  if (strncmp(text, kKeyTextPrefix, sizeof kKeyTextPrefix - 1) != 0) return -1;
  const char *p = text + sizeof kKeyTextPrefix - 1;
  for (size_t i = 0; i < TAV_SIGN_PUBLIC_KEY_SIZE; ++i) {
    const uint8_t hi = hex_value(p[2 * i]);
    // The second digit is read only if the first was valid, so text that ends early is never read
    // past its terminator.
    const uint8_t lo = hi == 0xff ? 0xff : hex_value(p[2 * i + 1]);
    if (hi == 0xff || lo == 0xff) return -1;
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  for (p += 2 * TAV_SIGN_PUBLIC_KEY_SIZE; *p; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return -1;
  }
  return 0;
}
