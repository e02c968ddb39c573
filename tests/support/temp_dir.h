// A fresh temporary directory for one test, removed with everything in it at the end,
// and small file helpers for building fixtures inside it.
#pragma once

#include <string>

class TempDir {
 public:
  // Creates "<TMPDIR or /tmp>/<tag>-XXXXXX".
  explicit TempDir(const char *tag = "tav-test");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  // The directory, ending in "/", or empty when it could not be created.
  const std::string &path() const { return path_; }
  // path() + name.
  std::string file(const std::string &name) const { return path_ + name; }

 private:
  std::string path_;
};

// Removes a file or a whole tree without following links; true when nothing is left.
bool remove_tree(const std::string &path);
// Writes (replaces) a file with exactly these bytes; true on success.
bool write_file(const std::string &path, const std::string &bytes);
// The whole content of a file, or empty when it can't be read.
std::string read_file(const std::string &path);
bool path_exists(const std::string &path);
