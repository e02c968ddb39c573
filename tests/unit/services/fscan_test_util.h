// Driving the file-scan walk and hooks over fixture tables in the tests.
#pragma once

#include <string>
#include <vector>

#include "services_test_util.h"

struct WalkStep {
  int status;  // the status word after the call, or the call's non-zero result
  std::string path;
  bool operator==(const WalkStep &o) const { return status == o.status && path == o.path; }
};

std::ostream &operator<<(std::ostream &os, const WalkStep &s);

// Allocates the walk's directory list once per process.
void fscan_init_once();

// Points the walk at `paths` for the life of the object.
class ProtectedPaths {
 public:
  explicit ProtectedPaths(const std::vector<std::string> &paths);
  ~ProtectedPaths();

 private:
  std::vector<std::string> paths_;
  std::vector<const char *> table_;
};

// Calls the walk from status 0 until it reports 3 (or fails, or `limit` calls pass).
std::vector<WalkStep> walk_all(size_t limit = 100000);
// The paths of the steps that carried one.
std::vector<std::string> walk_paths(const std::vector<WalkStep> &steps);
