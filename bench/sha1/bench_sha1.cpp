// Throughput of the core's digests, SHA-1 and SHA-256, on every compression path the
// machine has, against OpenSSL's same digest in the same run, over 64 B, 8 KiB and 1 MiB
// buffers. Each result carries its ratio to OpenSSL as a counter, and a table of the ratios
// closes the output. Results are named DIGEST/IMPLEMENTATION/SIZE ("sha256/tav-x86-sha/8192").
//
// OpenSSL is measured through its low-level SHA1_* and SHA256_* calls (deprecated in 3.0
// but unchanged): they reach the same compression as EVP without its per-call dispatch,
// which keeps the 64-byte comparison about the hashing.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "tav_sha1.h"
#include "tav_sha1_paths.h"
#include "tav_sha256.h"
#include "tav_sha256_paths.h"

namespace {

const size_t kSizes[] = {64, 8 * 1024, 1024 * 1024};

std::vector<uint8_t> input(size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; i++) data[i] = static_cast<uint8_t>(i * 131 + 7);
  return data;
}

// One digest as the benchmarks see it: OpenSSL's and the core's one-shot hashing, and the
// core's compression paths by index.
struct Digest {
  const char *name;
  void (*openssl)(const uint8_t *data, size_t size, uint8_t *digest);
  void (*tav)(const uint8_t *data, size_t size, uint8_t *digest);
  size_t (*paths)(int *out, size_t max);
  int (*select)(int path);
  const char *(*path_name)(int path);
};

void openssl_sha1(const uint8_t *data, size_t size, uint8_t *digest) {
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, data, size);
  SHA1_Final(digest, &ctx);
}

void tav_sha1(const uint8_t *data, size_t size, uint8_t *digest) {
  tav_sha1_context_t ctx;
  tav_sha1_start(&ctx);
  tav_sha1_update(&ctx, data, size);
  tav_sha1_finish(&ctx, digest);
}

size_t sha1_paths(int *out, size_t max) {
  tav_sha1_path_t paths[TAV_SHA1_PATH_COUNT];
  size_t n = tav_sha1_paths(paths, TAV_SHA1_PATH_COUNT);
  for (size_t i = 0; i < n && i < max; i++) out[i] = paths[i];
  return n < max ? n : max;
}

int sha1_select(int path) { return tav_sha1_select_path(static_cast<tav_sha1_path_t>(path)); }
const char *sha1_name(int path) { return tav_sha1_path_name(static_cast<tav_sha1_path_t>(path)); }

void openssl_sha256(const uint8_t *data, size_t size, uint8_t *digest) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data, size);
  SHA256_Final(digest, &ctx);
}

void tav_sha256(const uint8_t *data, size_t size, uint8_t *digest) {
  tav_sha256_context_t ctx;
  tav_sha256_start(&ctx);
  tav_sha256_update(&ctx, data, size);
  tav_sha256_finish(&ctx, digest);
}

size_t sha256_paths(int *out, size_t max) {
  tav_sha256_path_t paths[TAV_SHA256_PATH_COUNT];
  size_t n = tav_sha256_paths(paths, TAV_SHA256_PATH_COUNT);
  for (size_t i = 0; i < n && i < max; i++) out[i] = paths[i];
  return n < max ? n : max;
}

int sha256_select(int path) { return tav_sha256_select_path(static_cast<tav_sha256_path_t>(path)); }
const char *sha256_name(int path) {
  return tav_sha256_path_name(static_cast<tav_sha256_path_t>(path));
}

const Digest kDigests[] = {
    {"sha1", openssl_sha1, tav_sha1, sha1_paths, sha1_select, sha1_name},
    {"sha256", openssl_sha256, tav_sha256, sha256_paths, sha256_select, sha256_name},
};

const size_t kMaxPaths = 8;
const size_t kMaxDigestSize = 32;

void bench_openssl(benchmark::State &state, const Digest *digest, size_t size) {
  const std::vector<uint8_t> data = input(size);
  uint8_t out[kMaxDigestSize];
  for (auto _ : state) {
    digest->openssl(data.data(), data.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void bench_tav(benchmark::State &state, const Digest *digest, int path, size_t size) {
  if (digest->select(path) != 0) {
    state.SkipWithError("path not available");
    return;
  }
  const std::vector<uint8_t> data = input(size);
  uint8_t out[kMaxDigestSize];
  for (auto _ : state) {
    digest->tav(data.data(), data.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

struct Entry {
  std::string digest;  // "sha1" or "sha256"
  std::string impl;    // "openssl" or the path name
  size_t size;
};

// Adds the ratio to OpenSSL's same digest to every result of the core and keeps it for the
// table. OpenSSL is registered before the paths of each digest and size, so its figure is
// known in time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, Entry> entries;                                 // by benchmark name
  std::map<std::pair<std::string, size_t>, double> openssl;            // by digest and size
  std::map<std::string, std::map<size_t, double>> ratios;  // by "digest path", then size

  void ReportRuns(const std::vector<Run> &runs) override {
    std::vector<Run> out = runs;
    for (Run &run : out) {
      auto it = entries.find(run.run_name.function_name);
      auto rate = run.counters.find("bytes_per_second");
      if (it == entries.end() || rate == run.counters.end() || run.error_occurred) continue;
      const Entry &e = it->second;
      const auto key = std::make_pair(e.digest, e.size);
      if (e.impl == "openssl") {
        openssl[key] = rate->second.value;
        run.counters["vs_openssl"] = benchmark::Counter(1.0);
      } else if (openssl.count(key) && openssl[key] > 0) {
        double ratio = rate->second.value / openssl[key];
        run.counters["vs_openssl"] = benchmark::Counter(ratio);
        ratios[e.digest + " " + e.impl][e.size] = ratio;
      }
    }
    ConsoleReporter::ReportRuns(out);
  }

  void print_table() const {
    printf("\nThroughput relative to OpenSSL (1.00 = as fast):\n%-20s", "digest, path");
    for (size_t size : kSizes) printf("%12s", size_label(size).c_str());
    printf("\n");
    for (const auto &row : ratios) {
      printf("%-20s", row.first.c_str());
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
  for (const Digest &digest : kDigests) {
    int paths[kMaxPaths];
    size_t count = digest.paths(paths, kMaxPaths);
    for (size_t size : kSizes) {
      std::string name = std::string(digest.name) + "/openssl/" + std::to_string(size);
      benchmark::RegisterBenchmark(name.c_str(), bench_openssl, &digest, size);
      reporter.entries[name] = {digest.name, "openssl", size};
      for (size_t i = 0; i < count; i++) {
        const char *path_name = digest.path_name(paths[i]);
        name = std::string(digest.name) + "/tav-" + path_name + "/" + std::to_string(size);
        benchmark::RegisterBenchmark(name.c_str(), bench_tav, &digest, paths[i], size);
        reporter.entries[name] = {digest.name, path_name, size};
      }
    }
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_table();
  benchmark::Shutdown();
  return 0;
}
