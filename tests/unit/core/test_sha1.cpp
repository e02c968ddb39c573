// SHA-1 of the core on every compression path the machine has: the standard vectors,
// updates split at every kind of boundary, random inputs against OpenSSL, and the hex text
// of digests with the daemon's digit table.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <random>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "tav_sha1.h"
#include "tav_sha1_paths.h"
#include "tav_utils.h"

namespace {

std::vector<tav_sha1_path_t> machine_paths() {
  tav_sha1_path_t paths[TAV_SHA1_PATH_COUNT];
  size_t n = tav_sha1_paths(paths, TAV_SHA1_PATH_COUNT);
  return std::vector<tav_sha1_path_t>(paths, paths + n);
}

std::string digest_of(const std::vector<std::string> &pieces) {
  tav_sha1_context_t ctx;
  tav_sha1_start(&ctx);
  for (const std::string &piece : pieces)
    tav_sha1_update(&ctx, reinterpret_cast<const uint8_t *>(piece.data()), piece.size());
  uint8_t digest[TAV_SHA1_DIGEST_SIZE];
  tav_sha1_finish(&ctx, digest);
  return std::string(reinterpret_cast<char *>(digest), sizeof digest);
}

std::string digest_of(const std::string &data) { return digest_of(std::vector<std::string>{data}); }

class Sha1Path : public ::testing::TestWithParam<tav_sha1_path_t> {
 protected:
  void SetUp() override { ASSERT_EQ(tav_sha1_select_path(GetParam()), 0); }
  void TearDown() override { tav_sha1_select_path(machine_paths().back()); }
};

struct Vector {
  std::string input;
  size_t repeat;
  const char *hex;
};

TEST_P(Sha1Path, StandardVectors) {
  const Vector vectors[] = {
      {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Vector &v : vectors) {
    std::string input;
    for (size_t i = 0; i < v.repeat; i++) input += v.input;
    EXPECT_EQ(plain_hex(digest_of(input)), v.hex) << v.input << " x" << v.repeat;
  }
}

TEST_P(Sha1Path, SplitUpdatesGiveTheSameDigest) {
  const std::string data = pattern(1000);
  const std::string whole = digest_of(data);
  const std::vector<std::vector<size_t>> splits = {
      {1, 63, 64, 872}, {63, 1}, {64, 64}, {0, 0, 1000}, {65, 127, 129}, {999}, {55, 1, 8}};
  for (const auto &lengths : splits) EXPECT_EQ(digest_of(split(data, lengths)), whole);

  std::vector<std::string> bytes;
  for (char c : data) bytes.push_back(std::string(1, c));
  EXPECT_EQ(digest_of(bytes), whole);
  EXPECT_EQ(digest_of(std::vector<std::string>{"a", "b", "c"}), digest_of("abc"));
}

TEST_P(Sha1Path, RandomInputsMatchOpenSSL) {
  std::mt19937 rng(20240307);
  for (int round = 0; round < 300; round++) {
    std::string data(rng() % 5000, '\0');
    for (char &c : data) c = static_cast<char>(rng());
    std::vector<size_t> cuts;
    for (int i = rng() % 6; i > 0; i--) cuts.push_back(rng() % 200);
    ASSERT_EQ(plain_hex(digest_of(split(data, cuts))), plain_hex(openssl_sha1(data)))
        << "length " << data.size();
  }
}

// The one-block interface on its own: the padded block of "abc" compressed into the
// initial state gives the digest of "abc".
TEST_P(Sha1Path, ProcessCompressesOneBlock) {
  uint8_t block[64] = {'a', 'b', 'c', 0x80};
  block[63] = 24;  // bit length
  tav_sha1_context_t ctx;
  tav_sha1_start(&ctx);
  sha1_process(&ctx, block);
  const uint32_t expected[5] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
  for (int i = 0; i < 5; i++) EXPECT_EQ(ctx.state[i], expected[i]) << i;
}

std::string path_label(const ::testing::TestParamInfo<tav_sha1_path_t> &info) {
  std::string name = tav_sha1_path_name(info.param);
  for (char &c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Paths, Sha1Path, ::testing::ValuesIn(machine_paths()), path_label);

// Without a path forced, updates use the fastest compression the CPU offers, as the kernel
// reports the CPU's features.
TEST(Sha1Paths, TheRunTimeChoiceIsTheFastestPathTheCpuOffers) {
  const std::string features = cpu_features();
  if (features.empty()) GTEST_SKIP() << "/proc/cpuinfo lists no features of this CPU family";
  tav_sha1_path_t want = TAV_SHA1_PATH_PORTABLE;
#if defined(__x86_64__)
  if (has_feature(features, "sha_ni") && has_feature(features, "sse4_1")) want = TAV_SHA1_PATH_X86_SHA;
#elif defined(__aarch64__)
  if (has_feature(features, "sha1")) want = TAV_SHA1_PATH_ARMV8;
#endif
  EXPECT_EQ(tav_sha1_current_path(), want) << tav_sha1_path_name(tav_sha1_current_path());
}

TEST(Sha1Paths, PortableComesFirstAndForeignPathsAreRefused) {
  std::vector<tav_sha1_path_t> paths = machine_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), TAV_SHA1_PATH_PORTABLE);
#if defined(__x86_64__)
  EXPECT_EQ(tav_sha1_select_path(TAV_SHA1_PATH_ARMV8), -1);
#elif defined(__aarch64__)
  EXPECT_EQ(tav_sha1_select_path(TAV_SHA1_PATH_X86_SHA), -1);
#endif
  EXPECT_EQ(tav_sha1_select_path(static_cast<tav_sha1_path_t>(TAV_SHA1_PATH_COUNT)), -1);
}

TEST(Sha1Text, DigestsReadWithTheDaemonsDigitTable) {
  char text[41];
  std::string empty = digest_of("");
  ASSERT_EQ(tav_hex2string(text, sizeof text, empty.data(), empty.size()), 40u);
  EXPECT_STREQ(text, "da39a3ee6e5b4b0d3266bfef96501890afd80709");
  std::string abc = digest_of("abc");
  ASSERT_EQ(tav_hex2string(text, sizeof text, abc.data(), abc.size()), 40u);
  EXPECT_STREQ(text, "a9993e354705815aba3e26717860c25c9cd0d89d");
}

// One update of more than 4 GiB counts its whole length. The input is a read-only
// mapping of zero pages, so it costs address space but no memory.
// It checks arithmetic, not threads or memory access, and hashing 4 GiB takes tens of seconds
// under a sanitizer or an emulator, so only the native Release build runs it.
TEST(Sha1Long, OneUpdateOverFourGiBCountsItsWholeLength) {
#ifndef TAV_TEST_LONG_INPUTS
  GTEST_SKIP() << "runs in the native Release build only";
#endif
  if (sizeof(size_t) < 8) GTEST_SKIP() << "needs a 64-bit address space";
  const size_t size = (size_t{1} << 32) + 65;
  void *zeros = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (zeros == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB of address space";
  ASSERT_EQ(tav_sha1_select_path(machine_paths().back()), 0);  // the fastest path
  tav_sha1_context_t ctx;
  tav_sha1_start(&ctx);
  tav_sha1_update(&ctx, static_cast<const uint8_t *>(zeros), size);
  EXPECT_EQ(ctx.total[0], 65u);
  EXPECT_EQ(ctx.total[1], 1u);
  uint8_t digest[TAV_SHA1_DIGEST_SIZE];
  tav_sha1_finish(&ctx, digest);
  munmap(zeros, size);
  EXPECT_EQ(plain_hex(std::string(reinterpret_cast<char *>(digest), sizeof digest)),
            "a7f455bf4d4c042999a720fa87f4b4d2d56a2a17");
}

}  // namespace
