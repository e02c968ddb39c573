// Reference digests and fixture directories for the service tests.
#include "services_test_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "fscan_walk.h"
#include "tav_utils.h"

// Supplies the service tests with expected digests, finished digests as text, and fixture trees on
// disk. Expected values come from OpenSSL and are spelled by local digit tables, while contexts
// under test are finished and converted by the core's own functions, so the two sides can be
// compared as strings. A fixture directory picks its place when constructed, builds files below it
// on request and removes the tree when destroyed. Removal changes the working directory of the
// process for a while, so it must not run beside code that relies on relative paths.
std::string daemon_hex(const void *bytes, size_t count) {
  static const char kDigits[] = "0123465789abcdef";
  const uint8_t *b = static_cast<const uint8_t *>(bytes);
  std::string text;
  for (size_t i = 0; i < count; i++) {
    text += kDigits[b[i] >> 4];
    text += kDigits[b[i] & 15];
  }
  return text;
}

std::string openssl_sha1(const std::string &bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha1(), nullptr);
  // The length is passed because a digest may contain zero bytes.
  return std::string(reinterpret_cast<char *>(digest), len);
}

std::string openssl_sha1_hex(const std::string &bytes) {
  const std::string d = openssl_sha1(bytes);
  return daemon_hex(d.data(), d.size());
}

std::string finish_hex(tav_digest_t *ctx) {
  uint8_t digest[TAV_SHA1_DIGEST_SIZE];
  tav_digest_finish(ctx, digest, nullptr);
  char text[2 * TAV_SHA1_DIGEST_SIZE + 1] = {0};
  tav_hex2string(text, sizeof text, digest, sizeof digest);
  return text;
}

std::string openssl_sha256_hex(const std::string &bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

// A single finish yields both digests; the second text is meaningful only if the context was
// started with SHA-256 on.
std::pair<std::string, std::string> finish_both_hex(tav_digest_t *ctx) {
  uint8_t digest[TAV_SHA1_DIGEST_SIZE], digest256[TAV_SHA256_DIGEST_SIZE];
  tav_digest_finish(ctx, digest, digest256);
  char text[2 * TAV_SHA1_DIGEST_SIZE + 1] = {0}, text256[2 * TAV_SHA256_DIGEST_SIZE + 1] = {0};
  tav_hex2string(text, sizeof text, digest, sizeof digest);
  tav_plain_hex2string(text256, sizeof text256, digest256, sizeof digest256);
  return {text, text256};
}

bool on_skipped_fs(const std::string &path) {
  struct statfs fs;
  // A path that cannot be examined counts as not skipped.
  if (statfs(path.c_str(), &fs) != 0) return false;
  for (unsigned long type : g_special_fstype)
    if (static_cast<unsigned long>(fs.f_type) == type) return true;
  return false;
}

static std::string make_temp_in(const std::string &base) {
  std::string templ = base + "/tav-svc-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with a terminator.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

FixtureDir::FixtureDir() {
  const char *tmp = getenv("TMPDIR");
  root_ = make_temp_in(tmp && *tmp ? tmp : "/tmp");
  // The filesystem type is known only once the directory exists, so the first one is made, checked
  // and, if unsuitable, removed before its name is overwritten.
  if (!root_.empty() && on_skipped_fs(root_)) {
    remove_deep(root_);
    root_ = make_temp_in(TAV_SERVICES_SCRATCH_DIR);
  }
}

FixtureDir::~FixtureDir() {
  if (!root_.empty()) remove_deep(root_);
}

static bool make_parents(const std::string &path) {
  // Starting at 1 passes over the leading slash. For "/a/b/c" this makes "/a" and "/a/b"; the last
  // name is left to the caller.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool FixtureDir::dir(const std::string &relative) const {
  const std::string p = path(relative);
  return make_parents(p) && (mkdir(p.c_str(), 0755) == 0 || errno == EEXIST);
}

bool FixtureDir::file(const std::string &relative, const std::string &bytes, int mode) const {
  const std::string p = path(relative);
  if (!make_parents(p)) return false;
  // Created writable so that even a read-only mode can be requested; fchmod then sets the exact
  // mode, which the umask does not alter.
  const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                  fchmod(fd, static_cast<mode_t>(mode)) == 0;
  close(fd);
  return ok;
}

// Empties the current directory, entering each subdirectory in turn, so that no path
// ever grows longer than one name and only one descriptor is open at a time.
static void remove_below_cwd() {
  // Names are gathered before anything is deleted, so removals cannot disturb the directory
  // reading.
  std::vector<std::string> dirs, others;
  if (DIR *d = opendir(".")) {
    while (struct dirent *e = readdir(d)) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      struct stat st;
      // lstat does not follow links, so a link to a directory lands in others and is unlinked, not
      // entered.
      if (lstat(e->d_name, &st) != 0) continue;
      (S_ISDIR(st.st_mode) ? dirs : others).push_back(e->d_name);
    }
    closedir(d);
  }
  for (const std::string &name : others) unlink(name.c_str());
  for (const std::string &name : dirs) {
    if (chdir(name.c_str()) != 0) continue;
    remove_below_cwd();
    // Stops here because the current directory is no longer the expected one, and the remaining
    // names would be looked up in the wrong place.
    if (chdir("..") != 0) return;
    rmdir(name.c_str());
  }
}

bool remove_deep(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return true;
  if (S_ISDIR(st.st_mode)) {
    const int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The emptying depends on chdir succeeding; otherwise it would delete the contents of the
    // caller's directory.
    if (chdir(path.c_str()) == 0) remove_below_cwd();
    if (cwd >= 0) {
      if (fchdir(cwd) != 0) { /* the tests do not depend on the working directory */ }
      close(cwd);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
  // Success is judged by the path being gone, so failures of single steps need no tracking.
  return lstat(path.c_str(), &st) != 0;
}
