// The progress line's head and the record of the last complete jobs.
#include "tavctl_progress.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// Formats the head of a progress line from figures the caller supplies, and keeps a small text
// file with one line of kind, items and seconds per job kind. The formatter touches no file, so a
// remembered total or time has to be passed in. Reader and writer find the record through the same
// directory lookup, and only the writer has it create directories.
const char kRecordName[] = "last-jobs";

// "<state>/tavctl", created (mode 0700) when create is set; empty without a home.
std::string record_dir(bool create) {
  const char *state = getenv("XDG_STATE_HOME");
  std::string base;
  if (state && state[0] == '/') {
    base = state;
  } else {
    const char *home = getenv("HOME");
    if (!home || home[0] != '/') return std::string();
    base = std::string(home) + "/.local";
    // mkdir makes one level at a time, so each parent is tried in turn. Their results are ignored
    // because the last mkdir fails if a parent is absent.
    if (create) mkdir(base.c_str(), 0700);
    base += "/state";
  }
  const std::string dir = base + "/tavctl";
  if (create) {
    mkdir(base.c_str(), 0700);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  }
  return dir;
}

std::string seconds_text(double s) {
  char buf[32];
  // A job that outlasts its expected time would give a negative rest; it shows as "0 s".
  snprintf(buf, sizeof buf, "%.0f s", s < 0 ? 0.0 : s);
  return buf;
}

}  // namespace

std::string tavctl_progress_head(const tavctl_progress_t *p) {
  char buf[128];
  std::string head = std::string(p->kind) + ": ";
  if (p->total > 0) {
    snprintf(buf, sizeof buf, "%u/%u items, ", p->done, p->total);
    head += buf;
  } else if (p->done > 0 || strcmp(p->kind, "attest") == 0) {
    snprintf(buf, sizeof buf, "%u items, ", p->done);
    head += buf;
  }
  snprintf(buf, sizeof buf, "%.1f s", p->elapsed_s);
  head += buf;
  if (p->total > 0 && p->done > 0) {
    // The subtraction is unsigned, so a done count past the total must become 0 rather than wrap.
    const uint32_t left = p->done < p->total ? p->total - p->done : 0;
    // 17 of 30 items in 12.0 s leaves 13, and 12.0 * 13 / 17 = 9.2 prints as "9 s left".
    head += ", " + seconds_text(p->elapsed_s * left / p->done) + " left";
  } else if (p->expected_s > 0) {
    head += ", " + seconds_text(p->expected_s - p->elapsed_s) + " left";
  } else if (p->done > 0 && p->elapsed_s > 0) {
    snprintf(buf, sizeof buf, ", %.1f items/s", p->done / p->elapsed_s);
    head += buf;
  }
  return head;
}

bool tavctl_last_job_read(const char *kind, uint32_t *items, double *seconds) {
  const std::string dir = record_dir(false);
  if (dir.empty()) return false;
  std::ifstream in(dir + "/" + kRecordName);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word;
    unsigned long n = 0;
    double s = 0;
    // The outputs are set only from a line that parses whole, so a damaged line is passed over and
    // a false return leaves them untouched.
    if (fields >> word >> n >> s && word == kind && n <= UINT32_MAX && s >= 0) {
      *items = static_cast<uint32_t>(n);
      *seconds = s;
      return true;
    }
  }
  return false;
}

void tavctl_last_job_write(const char *kind, uint32_t items, double seconds) {
  const std::string dir = record_dir(true);
  if (dir.empty()) return;
  const std::string path = dir + "/" + kRecordName;
  // The other kinds' lines stay; this kind's is replaced.
  std::string kept;
  {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string word;
      if (fields >> word && word != kind) kept += line + "\n";
    }
  }
  char mine[96];
  snprintf(mine, sizeof mine, "%s %u %.1f\n", kind, items, seconds);
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << kept << mine;
    if (!out) return;
  }
  // Renaming within one directory swaps the record in one step, so a reader sees the old lines or
  // the new ones, not a half-written file.
  rename(tmp.c_str(), path.c_str());
}
