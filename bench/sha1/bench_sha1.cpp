// Throughput of the core's SHA-1 on every compression path the machine has, against
// OpenSSL's in the same run, over 64 B, 8 KiB and 1 MiB buffers. Each result carries its
// ratio to OpenSSL as a counter, and a table of the ratios closes the output.
//
// OpenSSL is measured through its low-level SHA1_* calls (deprecated in 3.0 but unchanged):
// they reach the same compression as EVP without its per-call dispatch, which keeps the
// 64-byte comparison about the hashing.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "tav_sha1.h"
#include "tav_sha1_paths.h"

namespace {

const size_t kSizes[] = {64, 8 * 1024, 1024 * 1024};

std::vector<uint8_t> input(size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; i++) data[i] = static_cast<uint8_t>(i * 131 + 7);
  return data;
}

void bench_openssl(benchmark::State &state, size_t size) {
  const std::vector<uint8_t> data = input(size);
  unsigned char digest[SHA_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA_CTX ctx;
    SHA1_Init(&ctx);
    SHA1_Update(&ctx, data.data(), data.size());
    SHA1_Final(digest, &ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void bench_tav(benchmark::State &state, tav_sha1_path_t path, size_t size) {
  if (tav_sha1_select_path(path) != 0) {
    state.SkipWithError("path not available");
    return;
  }
  const std::vector<uint8_t> data = input(size);
  uint8_t digest[TAV_SHA1_DIGEST_SIZE];
  for (auto _ : state) {
    tav_sha1_context_t ctx;
    tav_sha1_start(&ctx);
    tav_sha1_update(&ctx, data.data(), data.size());
    tav_sha1_finish(&ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

struct Entry {
  std::string impl;  // "openssl" or the path name
  size_t size;
};

// Adds the ratio to OpenSSL to every result of this SHA-1 and keeps it for the table.
// OpenSSL is registered before the paths of each size, so its figure is known in time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, Entry> entries;           // by benchmark name
  std::map<size_t, double> openssl;               // bytes per second, by size
  std::map<std::string, std::map<size_t, double>> ratios;  // by path, then size

  void ReportRuns(const std::vector<Run> &runs) override {
    std::vector<Run> out = runs;
    for (Run &run : out) {
      auto it = entries.find(run.run_name.function_name);
      auto rate = run.counters.find("bytes_per_second");
      if (it == entries.end() || rate == run.counters.end() || run.error_occurred) continue;
      const Entry &e = it->second;
      if (e.impl == "openssl") {
        openssl[e.size] = rate->second.value;
        run.counters["vs_openssl"] = benchmark::Counter(1.0);
      } else if (openssl.count(e.size) && openssl[e.size] > 0) {
        double ratio = rate->second.value / openssl[e.size];
        run.counters["vs_openssl"] = benchmark::Counter(ratio);
        ratios[e.impl][e.size] = ratio;
      }
    }
    ConsoleReporter::ReportRuns(out);
  }

  void print_table() const {
    printf("\nThroughput relative to OpenSSL (1.00 = as fast):\n%-12s", "path");
    for (size_t size : kSizes) printf("%12s", size_label(size).c_str());
    printf("\n");
    for (const auto &row : ratios) {
      printf("%-12s", row.first.c_str());
      for (size_t size : kSizes) {
        auto it = row.second.find(size);
        if (it == row.second.end())
          printf("%12s", "-");
        else
          printf("%11.2fx", it->second);
      }
      printf("\n");
    }
  }

  static std::string size_label(size_t size) {
    if (size >= 1024 * 1024) return std::to_string(size / (1024 * 1024)) + " MiB";
    if (size >= 1024) return std::to_string(size / 1024) + " KiB";
    return std::to_string(size) + " B";
  }
};

}  // namespace

int main(int argc, char **argv) {
  RatioReporter reporter;
  tav_sha1_path_t paths[TAV_SHA1_PATH_COUNT];
  size_t count = tav_sha1_paths(paths, TAV_SHA1_PATH_COUNT);

  for (size_t size : kSizes) {
    std::string name = "sha1/openssl/" + std::to_string(size);
    benchmark::RegisterBenchmark(name.c_str(), bench_openssl, size);
    reporter.entries[name] = {"openssl", size};
    for (size_t i = 0; i < count; i++) {
      const char *path_name = tav_sha1_path_name(paths[i]);
      name = std::string("sha1/tav-") + path_name + "/" + std::to_string(size);
      benchmark::RegisterBenchmark(name.c_str(), bench_tav, paths[i], size);
      reporter.entries[name] = {path_name, size};
    }
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_table();
  benchmark::Shutdown();
  return 0;
}
