// SHA-256 of the core on every compression path the machine has: the standard vectors,
// updates split at every kind of boundary, random inputs against OpenSSL, the run-time
// choice of the path, and one update longer than 4 GiB.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <random>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "tav_sha256.h"
#include "tav_sha256_paths.h"

namespace {

std::vector<tav_sha256_path_t> machine_paths() {
  tav_sha256_path_t paths[TAV_SHA256_PATH_COUNT];
  size_t n = tav_sha256_paths(paths, TAV_SHA256_PATH_COUNT);
  return std::vector<tav_sha256_path_t>(paths, paths + n);
}

std::string digest_of(const std::vector<std::string> &pieces) {
  tav_sha256_context_t ctx;
  tav_sha256_start(&ctx);
  for (const std::string &piece : pieces)
    tav_sha256_update(&ctx, reinterpret_cast<const uint8_t *>(piece.data()), piece.size());
  uint8_t digest[TAV_SHA256_DIGEST_SIZE];
  tav_sha256_finish(&ctx, digest);
  return std::string(reinterpret_cast<char *>(digest), sizeof digest);
}

std::string digest_of(const std::string &data) { return digest_of(std::vector<std::string>{data}); }

class Sha256Path : public ::testing::TestWithParam<tav_sha256_path_t> {
 protected:
  void SetUp() override { ASSERT_EQ(tav_sha256_select_path(GetParam()), 0); }
  void TearDown() override { tav_sha256_select_path(machine_paths().back()); }
};

struct Vector {
  std::string input;
  size_t repeat;
  const char *hex;
};

// The examples of FIPS 180-4 and the long message of its test suite: one block, no data,
// a message whose padding needs a second block, two blocks of data, and 10^6 bytes.
TEST_P(Sha256Path, StandardVectors) {
  const Vector vectors[] = {
      {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       1, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector &v : vectors) {
    std::string input;
    for (size_t i = 0; i < v.repeat; i++) input += v.input;
    EXPECT_EQ(plain_hex(digest_of(input)), v.hex) << v.input << " x" << v.repeat;
  }
}

TEST_P(Sha256Path, SplitUpdatesGiveTheSameDigest) {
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

// Every length from 0 to 200 (each padding case: the length word in the same block or the
// next one), then random lengths with random cuts, some of them many blocks at once.
TEST_P(Sha256Path, RandomInputsMatchOpenSSL) {
  std::mt19937 rng(20270101);
  for (size_t len = 0; len <= 200; len++) {
    std::string data(len, '\0');
    for (char &c : data) c = static_cast<char>(rng());
    ASSERT_EQ(plain_hex(digest_of(data)), plain_hex(openssl_sha256(data))) << "length " << len;
  }
  for (int round = 0; round < 300; round++) {
    std::string data(round % 10 == 0 ? rng() % 70000 : rng() % 5000, '\0');
    for (char &c : data) c = static_cast<char>(rng());
    std::vector<size_t> cuts;
    for (int i = rng() % 6; i > 0; i--) cuts.push_back(rng() % 200);
    ASSERT_EQ(plain_hex(digest_of(split(data, cuts))), plain_hex(openssl_sha256(data)))
        << "length " << data.size();
  }
}

// The one-block interface on its own: the padded block of "abc" compressed into the
// initial state gives the digest of "abc".
TEST_P(Sha256Path, ProcessCompressesOneBlock) {
  uint8_t block[64] = {'a', 'b', 'c', 0x80};
  block[63] = 24;  // bit length
  tav_sha256_context_t ctx;
  tav_sha256_start(&ctx);
  sha256_process(&ctx, block);
  const uint32_t expected[8] = {0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223,
                                0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad};
  for (int i = 0; i < 8; i++) EXPECT_EQ(ctx.state[i], expected[i]) << i;
}

std::string path_label(const ::testing::TestParamInfo<tav_sha256_path_t> &info) {
  std::string name = tav_sha256_path_name(info.param);
  for (char &c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Paths, Sha256Path, ::testing::ValuesIn(machine_paths()), path_label);

// Without a path forced, updates use the fastest compression the CPU offers, as the kernel
// reports the CPU's features.
TEST(Sha256Paths, TheRunTimeChoiceIsTheFastestPathTheCpuOffers) {
  const std::string features = cpu_features();
  if (features.empty()) GTEST_SKIP() << "/proc/cpuinfo lists no features of this CPU family";
  tav_sha256_path_t want = TAV_SHA256_PATH_PORTABLE;
#if defined(__x86_64__)
  if (has_feature(features, "sha_ni") && has_feature(features, "sse4_1")) want = TAV_SHA256_PATH_X86_SHA;
#elif defined(__aarch64__)
  if (has_feature(features, "sha2")) want = TAV_SHA256_PATH_ARMV8;
#endif
  EXPECT_EQ(tav_sha256_current_path(), want) << tav_sha256_path_name(tav_sha256_current_path());
}

// Where the runner knows the CPU model (an emulator started with a named model), it names
// the path that model must select in TAV_TEST_SHA256_PATH; an emulator shows no CPU
// features of its own in /proc/cpuinfo, so the test above cannot tell.
TEST(Sha256Paths, TheRunTimeChoiceIsThePathTheRunnerExpects) {
  const char *want = getenv("TAV_TEST_SHA256_PATH");
  if (!want) GTEST_SKIP() << "TAV_TEST_SHA256_PATH is not set";
  EXPECT_STREQ(tav_sha256_path_name(tav_sha256_current_path()), want);
  EXPECT_EQ(machine_paths().back(), tav_sha256_current_path());
  EXPECT_EQ(plain_hex(digest_of(pattern(1000000))), plain_hex(openssl_sha256(pattern(1000000))));
}

TEST(Sha256Paths, PortableComesFirstAndForeignPathsAreRefused) {
  std::vector<tav_sha256_path_t> paths = machine_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), TAV_SHA256_PATH_PORTABLE);
#if defined(__x86_64__)
  EXPECT_EQ(tav_sha256_select_path(TAV_SHA256_PATH_ARMV8), -1);
#elif defined(__aarch64__)
  EXPECT_EQ(tav_sha256_select_path(TAV_SHA256_PATH_X86_SHA), -1);
#endif
  EXPECT_EQ(tav_sha256_select_path(static_cast<tav_sha256_path_t>(TAV_SHA256_PATH_COUNT)), -1);
}

// One update of more than 4 GiB counts its whole length. The input is a read-only
// mapping of zero pages, so it costs address space but no memory. Only the native Release
// build runs it (see the SHA-1 test of the same name).
TEST(Sha256Long, OneUpdateOverFourGiBCountsItsWholeLength) {
#ifndef TAV_TEST_LONG_INPUTS
  GTEST_SKIP() << "runs in the native Release build only";
#endif
  if (sizeof(size_t) < 8) GTEST_SKIP() << "needs a 64-bit address space";
  const size_t size = (size_t{1} << 32) + 65;
  void *zeros = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (zeros == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB of address space";
  ASSERT_EQ(tav_sha256_select_path(machine_paths().back()), 0);  // the fastest path
  tav_sha256_context_t ctx;
  tav_sha256_start(&ctx);
  tav_sha256_update(&ctx, static_cast<const uint8_t *>(zeros), size);
  EXPECT_EQ(ctx.total[0], 65u);
  EXPECT_EQ(ctx.total[1], 1u);
  uint8_t digest[TAV_SHA256_DIGEST_SIZE];
  tav_sha256_finish(&ctx, digest);
  munmap(zeros, size);
  EXPECT_EQ(plain_hex(std::string(reinterpret_cast<char *>(digest), sizeof digest)),
            "9ea0597e74b9cb058f2d853f86b3c3b1bb43cf71f6b4113ada747653470bb24c");
}

}  // namespace
