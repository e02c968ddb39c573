// Driving the file-scan walk and hooks over fixture tables in the tests.
#pragma once

#include <dirent.h>

#include <ostream>
#include <string>
#include <vector>

#include "fscan_walk.h"
#include "services_test_util.h"
#include "tav_limits.h"

struct WalkStep {
  int status;  // the status word after the call, or the call's non-zero result
  std::string path;
  bool operator==(const WalkStep &o) const { return status == o.status && path == o.path; }
};

std::ostream &operator<<(std::ostream &os, const WalkStep &s);

// A walk as the service's init leaves it, whatever earlier tests of the process did.
void fresh_walk();

// Points the walk at `paths` for the life of the object.
class ProtectedPaths {
 public:
  explicit ProtectedPaths(const std::vector<std::string> &paths);
  ~ProtectedPaths();

 private:
  std::vector<std::string> paths_;
  std::vector<const char *> table_;
};

// Sets the walk's root for the life of the object.
class WalkRoot {
 public:
  explicit WalkRoot(const std::string &root);
  ~WalkRoot();
};

// One item of an attest job over the file scan: the status word after the call (or the
// call's non-zero result), the texts and the item's digest.
struct AttestItem {
  int status;
  std::string path;
  std::string attribute;
  std::string sum;
  bool operator==(const AttestItem &o) const {
    return status == o.status && path == o.path && attribute == o.attribute && sum == o.sum;
  }
};

std::ostream &operator<<(std::ostream &os, const AttestItem &i);

// Runs an attest job over the service the way the core does: the item context starts with
// the job and again after every published item (status 2 or 3). Ends after status 3 or a
// failed call.
std::vector<AttestItem> attest_all(size_t path_size = TAV_LONG_TEXT_SIZE);

// The lowest descriptor number not in use: the one the next open gets.
int lowest_free_fd();

// Lowers the soft limit of descriptors to `limit` for the life of the object, so that an
// open fails with EMFILE once every number below it is in use.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int limit);
  ~DescriptorLimit();

 private:
  unsigned long saved_;
};

// readdir, except that every entry comes without its type (DT_UNKNOWN), as some network
// and FUSE filesystems give them.
struct dirent *untyped_readdir(DIR *d);

// The whole paths of the walk's directory list, in order.
std::vector<std::string> scan_dirs(const fscan_state_t &w);

// Calls the walk from status 0 until it reports 3 (or fails, or `limit` calls pass).
std::vector<WalkStep> walk_all(size_t limit = 100000);
// The paths of the steps that carried one.
std::vector<std::string> walk_paths(const std::vector<WalkStep> &steps);
