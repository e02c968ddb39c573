// Walk drivers for the file-scan tests.
#include "fscan_test_util.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ostream>

#include "fscan_walk.h"
#include "service_fscan.h"
#include "tav_limits.h"

// Drives the file-scan service for the tests through one record shared by the whole process. The
// guard objects set its path table, its root or the process's descriptor limit, and their
// destructors clear or restore it. The loops then call the attest hook or the bare walk until
// status 3 or a failed call, and collect each result as a comparable, printable value.
std::ostream &operator<<(std::ostream &os, const WalkStep &s) {
  return os << "{" << s.status << ", \"" << s.path << "\"}";
}

fscan_service_t *test_fscan() {
  static fscan_service_t *record = [] {
    fscan_service_t *s = new fscan_service_t;
    fscan_service_init(s);
    return s;
  }();
  return record;
}

// The release comes first because an earlier test may have stopped in the middle of a walk on the
// same record.
void fresh_walk() {
  fscan_service_release(test_fscan());
  fscan_init(test_fscan());
}

ProtectedPaths::ProtectedPaths(const std::vector<std::string> &paths) : paths_(paths) {
  // The pointers refer to the member copy, not to the argument, so a caller may pass a temporary
  // list.
  for (const std::string &p : paths_) table_.push_back(p.c_str());
  fscan_walk_set_paths(&test_fscan()->walk, table_.data(), static_cast<uint32_t>(table_.size()));
}

// Leaves an empty table, not the one set before, so these objects do not nest.
ProtectedPaths::~ProtectedPaths() { fscan_walk_set_paths(&test_fscan()->walk, nullptr, 0); }

WalkRoot::WalkRoot(const std::string &root) { fscan_root_set(&test_fscan()->walk.root, root.c_str()); }

WalkRoot::~WalkRoot() { fscan_root_set(&test_fscan()->walk.root, nullptr); }

std::ostream &operator<<(std::ostream &os, const AttestItem &i) {
  return os << "{" << i.status << ", " << i.path << ", " << i.attribute << ", " << i.sum << "}";
}

struct dirent *untyped_readdir(DIR *d) {
  struct dirent *e = readdir(d);
  if (e) e->d_type = DT_UNKNOWN;
  return e;
}

std::vector<std::string> scan_dirs(const fscan_state_t &w) {
  std::vector<std::string> dirs;
  for (uint32_t i = 0; i < w.scan_path_count; i++) {
    char path[TAV_PATH_SIZE];
    // A path that cannot be built keeps its place in the list, so result i still belongs to entry
    // i.
    dirs.push_back(fscan_walk_dir_path(&w, i, path, sizeof path) >= 0 ? path : "(none)");
  }
  return dirs;
}

int lowest_free_fd() {
  // POSIX open returns the lowest free number, and closing it at once leaves that number free.
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return fd;
}

DescriptorLimit::DescriptorLimit(int limit) {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  saved_ = rl.rlim_cur;
  // The limit is one above the highest usable number: 5 permits new descriptors 0 to 4.
  rl.rlim_cur = static_cast<rlim_t>(limit);
  setrlimit(RLIMIT_NOFILE, &rl);
}

DescriptorLimit::~DescriptorLimit() {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = static_cast<rlim_t>(saved_);
  setrlimit(RLIMIT_NOFILE, &rl);
}

std::vector<AttestItem> attest_all(size_t path_size) {
  std::vector<AttestItem> items;
  tav_digest_t item;
  tav_digest_start(&item, false);
  int status = 0;
  // The cap ends the loop even if status 3 is never reported.
  for (int calls = 0; calls < 100000; calls++) {
    std::vector<char> path(path_size, '\0');
    char attribute[TAV_SHORT_TEXT_SIZE] = {0};
    const int rc = fscan_attest(test_fscan(), path.data(), path.size(), attribute, sizeof attribute, &item, &status);
    if (rc != 0) {
      items.push_back({rc, "", "", ""});
      break;
    }
    // Status 1 leaves the digest running, so a file hashed over several calls adds up in one
    // context.
    if (status == 2 || status == 3) {
      items.push_back({status, path.data(), attribute, finish_hex(&item)});
      tav_digest_start(&item, false);
    }
    if (status == 3) break;
  }
  return items;
}

std::vector<WalkStep> walk_all(size_t limit) {
  std::vector<WalkStep> steps;
  int status = 0;
  for (size_t i = 0; i < limit; i++) {
    char path[TAV_PATH_SIZE] = {0};
    const int rc = fscan_walk_next(&test_fscan()->walk, path, &status);
    steps.push_back({rc != 0 ? rc : status, path});
    if (rc != 0 || status == 3) break;
  }
  return steps;
}

std::vector<std::string> walk_paths(const std::vector<WalkStep> &steps) {
  std::vector<std::string> paths;
  for (const WalkStep &s : steps)
    if (!s.path.empty()) paths.push_back(s.path);
  return paths;
}
