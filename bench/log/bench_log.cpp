// The cost of one typical log line with logging on (an 80-byte line: the time stamp and
// a 57-byte message with two arguments) against a plain write(2) of the same 80 bytes to
// a file that is already open, measured in the same run, in the same directory, in
// alternating rounds. Prints the median cost of each and their ratio.
//
// Usage: bench_log [base directory]   (default: $TMPDIR or /tmp)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common.h"

namespace {

const int kRounds = 9;
const int kLinesPerRound = 50000;
const size_t kLineBytes = 80;

double now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A line as the connector writes one for a refused peer: 22 bytes of time stamp, a
// 57-byte message and the line feed.
void log_one(int i) {
  tav_log_to_file("peer %d is not the security agent: %s", 4000 + i % 1000, "/data/local/tmp/evil");
}

std::string first_line(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return "";
  char buf[256] = {0};
  std::string line = fgets(buf, sizeof buf, f) ? buf : "";
  fclose(f);
  return line;
}

}  // namespace

int main(int argc, char **argv) {
  const char *tmp = getenv("TMPDIR");
  std::string base = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  std::string work = base + "/bench-log-XXXXXX";
  if (!mkdtemp(&work[0])) {
    perror("mkdtemp");
    return 1;
  }
  const std::string log_dir = work + "/log/";
  snprintf(g_data_log_dir, sizeof g_data_log_dir, "%s", log_dir.c_str());
  g_tav_debug = 1;  // the built-in size limit and retention window apply

  // The very bytes the logger writes, for the reference.
  log_one(0);
  char day[26] = {0};
  get_local_timestamp(day, sizeof day, "%Y-%m-%d", 0);
  const std::string line = first_line(log_dir + "tav-log-" + day + ".txt");
  if (line.size() != kLineBytes) {
    fprintf(stderr, "the logged line has %zu bytes, not %zu: %s", line.size(), kLineBytes, line.c_str());
    return 1;
  }
  const std::string plain_path = work + "/plain.txt";
  int fd = open(plain_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror("open");
    return 1;
  }

  std::vector<double> logged, written;
  for (int round = 0; round < kRounds; ++round) {
    double t0 = now_ns();
    for (int i = 0; i < kLinesPerRound; ++i) log_one(i);
    double t1 = now_ns();
    for (int i = 0; i < kLinesPerRound; ++i) {
      if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        perror("write");
        return 1;
      }
    }
    double t2 = now_ns();
    logged.push_back((t1 - t0) / kLinesPerRound);
    written.push_back((t2 - t1) / kLinesPerRound);
  }
  close(fd);
  tav_log_reopen();

  const double log_ns = median(logged), write_ns = median(written);
  printf("line: %zu bytes, %d rounds of %d lines, in %s\n", kLineBytes, kRounds, kLinesPerRound, base.c_str());
  printf("log line: %.0f ns\n", log_ns);
  printf("write(2): %.0f ns\n", write_ns);
  printf("ratio: %.2f\n", log_ns / write_ns);

  // Leaves nothing behind: the log files (several, after rotations) and the reference.
  std::string cleanup = "rm -rf '" + work + "'";
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
