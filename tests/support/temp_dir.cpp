// Temporary directories and file helpers for tests.
#include "temp_dir.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

// Gives each test its own scratch tree: mkdtemp replaces the X's in a writable copy of the name,
// and the destructor deletes the tree only when that worked, so an empty path_ never reaches
// remove_tree.
TempDir::TempDir(const char *tag) {
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data())) path_ = std::string(buf.data()) + "/";
}

TempDir::~TempDir() {
  if (!path_.empty()) remove_tree(path_);
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}

bool remove_tree(const std::string &path) {
  // FTW_DEPTH visits the entries before their directory, which must be empty for remove; FTW_PHYS
  // reports a link itself, so its target stays.
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return !path_exists(path);
}

bool write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat makes a dangling link count as existing.
bool path_exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}
