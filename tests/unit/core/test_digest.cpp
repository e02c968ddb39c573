// The digest pair of the core: SHA-1 always, SHA-256 beside it when asked, both of the
// same bytes however the updates are cut.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "tav_digest.h"
#include "tav_sha1_paths.h"
#include "tav_sha256_paths.h"

namespace {

struct Result {
  std::string sha1;
  std::string sha256;
};

Result digests_of(const std::vector<std::string> &pieces, bool with_sha256) {
  tav_digest_t digest;
  tav_digest_start(&digest, with_sha256);
  for (const std::string &piece : pieces)
    tav_digest_update(&digest, reinterpret_cast<const uint8_t *>(piece.data()), piece.size());
  uint8_t sha1[TAV_SHA1_DIGEST_SIZE];
  uint8_t sha256[TAV_SHA256_DIGEST_SIZE];
  memset(sha256, 0xee, sizeof sha256);
  tav_digest_finish(&digest, sha1, sha256);
  return {std::string(reinterpret_cast<char *>(sha1), sizeof sha1),
          std::string(reinterpret_cast<char *>(sha256), sizeof sha256)};
}

// Lengths around the pieces in which a long update reaches both digests (16 KiB).
TEST(Digest, BothDigestsOfTheSameBytesAsOpenSSLs) {
  std::mt19937 rng(7);
  const std::vector<std::vector<size_t>> cuts = {
      {}, {0}, {1}, {16383}, {16384}, {16385}, {16384, 1}, {3, 40000}, {65536, 65536}};
  for (const auto &lengths : cuts) {
    size_t size = 0;
    for (size_t n : lengths) size += n;
    std::string data(size + rng() % 3000, '\0');
    for (char &c : data) c = static_cast<char>(rng());
    const Result got = digests_of(split(data, lengths), true);
    EXPECT_EQ(plain_hex(got.sha1), plain_hex(openssl_sha1(data))) << data.size();
    EXPECT_EQ(plain_hex(got.sha256), plain_hex(openssl_sha256(data))) << data.size();
  }
}

TEST(Digest, WithoutSha256OnlySha1IsKeptAndItsDestinationIsLeftAlone) {
  const std::string data = pattern(70000);
  const Result got = digests_of({data}, false);
  EXPECT_EQ(plain_hex(got.sha1), plain_hex(openssl_sha1(data)));
  EXPECT_EQ(got.sha256, std::string(TAV_SHA256_DIGEST_SIZE, '\xee'));
}

// Every pair of compression paths, the two SHA-instruction paths together included (which
// then compress each block into both digests at once): the same digests, whatever the cut
// of the updates around the blocks.
TEST(Digest, EveryPairOfPathsGivesTheSameDigests) {
  tav_sha1_path_t sha1_paths[TAV_SHA1_PATH_COUNT];
  tav_sha256_path_t sha256_paths[TAV_SHA256_PATH_COUNT];
  const size_t n1 = tav_sha1_paths(sha1_paths, TAV_SHA1_PATH_COUNT);
  const size_t n256 = tav_sha256_paths(sha256_paths, TAV_SHA256_PATH_COUNT);
  std::mt19937 rng(11);
  std::string data(9000, '\0');
  for (char &c : data) c = static_cast<char>(rng());
  const std::vector<std::vector<size_t>> cuts = {{}, {1}, {63, 1, 64}, {5, 200, 3000}, {64, 64, 64}, {8999}};
  for (size_t i = 0; i < n1; i++) {
    for (size_t j = 0; j < n256; j++) {
      ASSERT_EQ(tav_sha1_select_path(sha1_paths[i]), 0);
      ASSERT_EQ(tav_sha256_select_path(sha256_paths[j]), 0);
      for (const auto &lengths : cuts) {
        const Result got = digests_of(split(data, lengths), true);
        EXPECT_EQ(plain_hex(got.sha1), plain_hex(openssl_sha1(data)))
            << tav_sha1_path_name(sha1_paths[i]) << " " << tav_sha256_path_name(sha256_paths[j]);
        EXPECT_EQ(plain_hex(got.sha256), plain_hex(openssl_sha256(data)))
            << tav_sha1_path_name(sha1_paths[i]) << " " << tav_sha256_path_name(sha256_paths[j]);
      }
    }
  }
  tav_sha1_select_path(sha1_paths[n1 - 1]);
  tav_sha256_select_path(sha256_paths[n256 - 1]);
}

TEST(Digest, CountsTheBytesFed) {
  tav_digest_t digest;
  tav_digest_start(&digest, true);
  const std::string data = pattern(20000);
  tav_digest_update(&digest, reinterpret_cast<const uint8_t *>(data.data()), data.size());
  tav_digest_update(&digest, reinterpret_cast<const uint8_t *>(data.data()), 5);
  EXPECT_EQ(tav_digest_bytes(&digest), 20005u);
}

}  // namespace
