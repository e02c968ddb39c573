// Helpers for the service tests: reference digests computed with OpenSSL and written with
// the daemon's digit table, and fixture trees on a filesystem the file scan descends into.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "tav_digest.h"

// Hex text with the daemon's digit table, in which the digits for 5 and 6 trade places.
std::string daemon_hex(const void *bytes, size_t count);
// The 20 bytes of the SHA-1 of `bytes`, computed with OpenSSL.
std::string openssl_sha1(const std::string &bytes);
std::string openssl_sha1_hex(const std::string &bytes);
// Finishes the context and writes its digest with the core's converter.
std::string finish_hex(tav_digest_t *ctx);
// The SHA-256 of `bytes` from OpenSSL in the usual hex, and the SHA-1 (daemon's hex) and
// SHA-256 (usual hex) of a context that keeps both, finished.
std::string openssl_sha256_hex(const std::string &bytes);
std::pair<std::string, std::string> finish_both_hex(tav_digest_t *ctx);

// A temporary directory for a fixture tree. It lies on a filesystem the scan descends
// into: when the temporary directory of the system is a tmpfs, the build tree is used.
class FixtureDir {
 public:
  FixtureDir();
  ~FixtureDir();
  FixtureDir(const FixtureDir &) = delete;
  FixtureDir &operator=(const FixtureDir &) = delete;

  bool ok() const { return !root_.empty(); }
  // The directory, without a final "/".
  const std::string &root() const { return root_; }
  std::string path(const std::string &relative) const { return root_ + "/" + relative; }

  // Each creates missing parent directories; true on success.
  bool dir(const std::string &relative) const;
  bool file(const std::string &relative, const std::string &bytes, int mode = 0644) const;

 private:
  std::string root_;
};

// Removes a tree of any depth (also beyond the length of a path buffer) without following
// links; true when nothing is left.
bool remove_deep(const std::string &path);
// True when the filesystem holding `path` is one of the kinds the scan skips.
bool on_skipped_fs(const std::string &path);
