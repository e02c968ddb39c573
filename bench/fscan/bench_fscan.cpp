// Throughput of the FSCAN attest hook, driven in a loop without the agent's pacing over a
// generated tree, as a ratio against OpenSSL's SHA-1 over the same files in the same run;
// with logging off and on, and the longest single hook call.
//
// Usage: bench_fscan [base directory]   (default: $TMPDIR or /tmp; must not be a tmpfs)
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "common.h"
#include "service_fscan.h"
#include "tav_limits.h"

namespace {

const size_t kFiles = 3000;
const size_t kFilesPerDir = 100;
const int kRounds = 5;  // best of, against the noise of a shared machine

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint64_t g_rng = 0x9e3779b97f4a7c15ull;
uint64_t next_random() {
  g_rng ^= g_rng << 13;
  g_rng ^= g_rng >> 7;
  g_rng ^= g_rng << 17;
  return g_rng;
}
double unit_random() { return static_cast<double>(next_random() >> 11) / 9007199254740992.0; }

// Log-uniform in [lo, hi].
size_t log_uniform(double lo, double hi) {
  return static_cast<size_t>(lo * std::pow(hi / lo, unit_random()));
}

struct File {
  std::string path;
  size_t size;
};

// A few thousand files from 1 KiB to 8 MiB, about 200 MB in all: mostly small files and
// a few large ones, spread over directories of a hundred.
std::vector<File> make_tree(const std::string &root) {
  std::vector<uint8_t> noise(8u << 20);
  for (size_t i = 0; i < noise.size(); i += 8) {
    const uint64_t r = next_random();
    memcpy(&noise[i], &r, 8);
  }
  std::vector<File> files;
  for (size_t i = 0; i < kFiles; i++) {
    size_t size;
    if (i == 0) size = 1024;
    else if (i == 1) size = 8u << 20;
    else if (i % 30 == 0) size = log_uniform(64 * 1024, 8 << 20);
    else size = log_uniform(1024, 64 * 1024);
    const std::string dir = root + "/d" + std::to_string(i / kFilesPerDir / 10) + "/e" +
                            std::to_string(i / kFilesPerDir);
    mkdir((root + "/d" + std::to_string(i / kFilesPerDir / 10)).c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/f" + std::to_string(i) + ".bin";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) continue;
    const size_t offset = next_random() % (noise.size() - size + 1);
    const bool ok = write(fd, noise.data() + offset, size) == static_cast<ssize_t>(size);
    close(fd);
    if (ok) files.push_back({path, size});
  }
  return files;
}

void remove_tree(const std::string &path) {
  if (DIR *d = opendir(path.c_str())) {
    while (struct dirent *e = readdir(d)) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      const std::string child = path + "/" + e->d_name;
      if (e->d_type == DT_DIR) remove_tree(child);
      else unlink(child.c_str());
    }
    closedir(d);
  }
  rmdir(path.c_str());
}

// OpenSSL over every file, read in the same 1 MiB blocks the service uses.
double openssl_pass(const std::vector<File> &files) {
  std::vector<uint8_t> buf(FSCAN_READ_BLOCK_SIZE);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  const double start = now_s();
  for (const File &f : files) {
    const int fd = open(f.path.c_str(), O_RDONLY);
    if (fd < 0) continue;
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len;
    EVP_DigestFinal_ex(ctx, digest, &len);
    close(fd);
  }
  const double elapsed = now_s() - start;
  EVP_MD_CTX_free(ctx);
  return elapsed;
}

struct HookPass {
  double seconds;
  double longest_call;
  std::string longest_path;
  size_t items;
};

// The attest hook from status 0 to 3, handling items as the core does: the item context
// starts with the job and again after every item.
HookPass hook_pass(fscan_service_t *fscan) {
  HookPass pass = {0, 0, "", 0};
  tav_digest_t item;
  tav_digest_start(&item, false);
  int status = 0;
  const double start = now_s();
  while (true) {
    char path[TAV_LONG_TEXT_SIZE] = {0};
    char attribute[TAV_SHORT_TEXT_SIZE] = {0};
    const double t0 = now_s();
    const int rc = fscan_attest(fscan, path, sizeof path, attribute, sizeof attribute, &item, &status);
    const double t = now_s() - t0;
    if (t > pass.longest_call) {
      pass.longest_call = t;
      pass.longest_path = path;
    }
    if (rc != 0) break;
    if (status == TAV_HOOK_MORE || status == TAV_HOOK_LAST) {
      uint8_t digest[TAV_SHA1_DIGEST_SIZE];
      tav_digest_finish(&item, digest, nullptr);
      tav_digest_start(&item, false);
      pass.items++;
    }
    if (status == TAV_HOOK_LAST) break;
  }
  pass.seconds = now_s() - start;
  return pass;
}

bool on_tmpfs(const std::string &path) {
  struct statfs fs;
  return statfs(path.c_str(), &fs) == 0 && static_cast<unsigned long>(fs.f_type) == g_special_fstype[2];
}

}  // namespace

int main(int argc, char **argv) {
  const char *tmp = getenv("TMPDIR");
  const std::string base = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  std::string templ = base + "/bench-fscan-XXXXXX";
  if (!mkdtemp(&templ[0])) {
    perror("mkdtemp");
    return 1;
  }
  const std::string root = templ;
  if (on_tmpfs(root)) {
    fprintf(stderr, "%s is a tmpfs, which the file scan skips; give another base directory\n", base.c_str());
    remove_tree(root);
    return 1;
  }
  const std::string tree = root + "/tree";
  const std::string logs = root + "/log/";
  mkdir(tree.c_str(), 0755);
  mkdir(logs.c_str(), 0755);

  const std::vector<File> files = make_tree(tree);
  uint64_t bytes = 0;
  size_t largest = 0;
  for (const File &f : files) {
    bytes += f.size;
    largest = std::max(largest, f.size);
  }
  printf("tree: %zu files, %.1f MB, largest %.1f MiB\n", files.size(), bytes / 1e6, largest / 1048576.0);

  static fscan_service_t fscan;
  fscan_service_init(&fscan);
  if (fscan_init(&fscan) != 0) return 1;
  const char *table[] = {tree.c_str()};
  fscan_walk_set_paths(&fscan.walk, table, 1);
  openssl_pass(files);  // brings every file into the page cache

  double best_ssl = 1e9;
  HookPass best_off = {1e9, 0, "", 0}, best_on = {1e9, 0, "", 0};
  double longest = 0;
  std::string longest_path;
  for (int round = 0; round < kRounds; round++) {
    best_ssl = std::min(best_ssl, openssl_pass(files));
    g_tav_debug = 0;
    const HookPass off = hook_pass(&fscan);
    snprintf(g_data_log_dir, sizeof g_data_log_dir, "%s", logs.c_str());
    g_tav_debug = 1;
    const HookPass on = hook_pass(&fscan);
    g_tav_debug = 0;
    if (off.seconds < best_off.seconds) best_off = off;
    if (on.seconds < best_on.seconds) best_on = on;
    for (const HookPass *p : {&off, &on})
      if (p->longest_call > longest) {
        longest = p->longest_call;
        longest_path = p->longest_path;
      }
  }

  const double mb = bytes / 1e6;
  printf("openssl sha1:          %8.1f MB/s\n", mb / best_ssl);
  printf("fscan, logging off:    %8.1f MB/s  ratio %.2fx  (%zu items)\n", mb / best_off.seconds,
         best_ssl / best_off.seconds, best_off.items);
  printf("fscan, logging on:     %8.1f MB/s  ratio %.2fx  (%zu items)\n", mb / best_on.seconds,
         best_ssl / best_on.seconds, best_on.items);
  printf("longest single call:   %8.2f ms  (%s)\n", longest * 1e3, longest_path.c_str());
  remove_tree(root);
  return 0;
}
