// Test-side reader of the daemon's log files (see log_capture.h).
#include "log_capture.h"

#include <dirent.h>
#include <string.h>

#include <algorithm>

#include "common.h"
#include "common_internal.h"

namespace {

// The length of "[YYYY-MM-DD HH:MM:SS] ".
constexpr size_t kPrefixLen = 22;

std::string set_log_dir(const std::string &dir) {
  std::string saved = g_data_log_dir;
  snprintf(g_data_log_dir, sizeof g_data_log_dir, "%s", dir.c_str());
  return saved;
}

// Orders a day's files oldest lines first: the previous overflow file ("<day>.txt.scr.1"),
// the overflow file ("<day>.txt.scr"), then the day file.
bool older_first(const std::string &a, const std::string &b) {
  auto key = [](const std::string &name) {
    for (const std::string &suffix : {std::string(".scr.1"), std::string(".scr")}) {
      if (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return std::make_pair(name.substr(0, name.size() - suffix.size()), suffix == ".scr" ? 1 : 0);
      }
    }
    return std::make_pair(name, 2);
  };
  return key(a) < key(b);
}

}  // namespace

LogCapture::LogCapture() : dir_("tav-log-capture"), saved_debug_(g_tav_debug) {
  // Lines held for want of a log directory belong to no capture.
  tav_log_reset_for_tests();
  saved_log_dir_ = set_log_dir(dir_.path());
  g_tav_debug = 1;
}

LogCapture::~LogCapture() {
  tav_log_reopen();  // no file of the removed directory stays open
  set_log_dir(saved_log_dir_);
  g_tav_debug = saved_debug_;
}

std::vector<std::string> LogCapture::log_files(bool evidence) const {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir_.path().c_str())) {
    while (struct dirent *e = readdir(d)) {
      // The day's evidence file repeats lines of the day file: read apart.
      const size_t n = strlen(e->d_name);
      const bool first = n > 6 && strcmp(e->d_name + n - 6, ".first") == 0;
      if (strncmp(e->d_name, "tav-log-", 8) == 0 && first == evidence) names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end(), older_first);
  return names;
}

std::string LogCapture::text() const {
  std::string all;
  for (const std::string &name : log_files(false)) all += read_file(dir_.file(name));
  return all;
}

std::vector<std::string> LogCapture::evidence() const {
  std::string all;
  for (const std::string &name : log_files(true)) all += read_file(dir_.file(name));
  return messages_of(all);
}

std::vector<std::string> LogCapture::messages() const { return messages_of(text()); }

std::vector<std::string> LogCapture::messages_of(const std::string &all) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    bool stamped = line.size() >= kPrefixLen && line[0] == '[' && line[20] == ']' &&
                   line[21] == ' ';
    out.push_back(stamped ? line.substr(kPrefixLen) : line);
    start = end + 1;
  }
  return out;
}

bool LogCapture::has(const std::string &message) const {
  std::string wanted = message;
  if (!wanted.empty() && wanted.back() == '\n') wanted.pop_back();
  std::vector<std::string> lines = messages();
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

void LogCapture::clear() {
  for (bool evidence : {false, true})
    for (const std::string &name : log_files(evidence)) remove_tree(dir_.file(name));
  // The logger keeps its day file open; the next line goes to a new one.
  tav_log_reopen();
}
