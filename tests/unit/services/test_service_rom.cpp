// The ROM hooks over a region the test sets up: slices, item texts, limits and log lines.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "service_rom.h"
#include "services_test_util.h"
#include "tav_limits.h"

namespace {

// The service's record the tests work on.
rom_cursor_t g_rom;

// Drives the ROM hooks over memory the test owns, by writing its address and size into the global
// rom_cursor and calling a hook with the same status variable until that reads 3. The digests that
// come out are compared with OpenSSL's over the same bytes. Both hooks share the cursor and it
// outlives a call, so its offset shows how far a job has got, and the fixture clears it after each
// test. The init test lets the service look up the region of the running process instead.
std::string region_path(const rom_region_t &r) {
  uint8_t addr[8], size[8];
  for (int i = 0; i < 8; i++) {
    addr[i] = static_cast<uint8_t>(r.addr >> (56 - 8 * i));
    size[i] = static_cast<uint8_t>(r.size >> (56 - 8 * i));
  }
  return "mem:" + daemon_hex(addr, 8) + "/" + daemon_hex(size, 8);
}

class RomService : public ::testing::Test {
 protected:
  // Points the service at `bytes` of the test's own memory.
  void use_region(const std::string &bytes) {
    data_ = bytes;
    g_rom.regions[0].addr = reinterpret_cast<uintptr_t>(data_.data());
    g_rom.regions[0].size = data_.size();
  }
  void TearDown() override { memset(&g_rom, 0, sizeof g_rom); }

  struct Job {
    std::vector<int> statuses;
    std::string item;  // digest in the daemon's hex
    std::string mac;
    std::string path;
    std::string attribute;
  };

  // Calls one hook from status 0 until it reports the last item (or fails).
  Job run(bool measure, size_t path_size = TAV_LONG_TEXT_SIZE) {
    Job job;
    tav_digest_t item, mac;
    tav_digest_start(&item, false);
    tav_digest_start(&mac, false);
    std::vector<char> path(path_size, '\0');
    char attribute[TAV_SHORT_TEXT_SIZE] = {0};
    int status = 0;
    for (int calls = 0; calls < 1000 && status != 3; calls++) {
      const int rc = measure ? rom_measure(&g_rom, &item, &mac, &status)
                             : rom_attest(&g_rom, path.data(), path.size(), attribute, sizeof attribute,
                                           &item, &status);
      if (rc != 0) {
        job.statuses.push_back(rc);
        break;
      }
      job.statuses.push_back(status);
    }
    job.item = finish_hex(&item);
    job.mac = finish_hex(&mac);
    job.path = path.data();
    job.attribute = attribute;
    return job;
  }

  std::string data_;
};

TEST_F(RomService, RecordHasInitAttestAndMeasure) {
  EXPECT_STREQ(service_rom.name, "ROM");
  EXPECT_EQ(service_rom.init, &rom_init);
  EXPECT_EQ(service_rom.info, nullptr);
  EXPECT_EQ(service_rom.attest, &rom_attest);
  EXPECT_EQ(service_rom.measure, &rom_measure);
}

TEST_F(RomService, SlicesOfAtMost8192Bytes) {
  struct Case {
    size_t size;
    std::vector<int> statuses;
  };
  const std::vector<Case> cases = {
      {1, {3}},
      {8191, {3}},
      {8192, {3}},
      {8193, {1, 3}},
      {16384, {1, 3}},
      {3 * 8192 + 5, {1, 1, 1, 3}},
  };
  for (const Case &c : cases) {
    for (bool measure : {false, true}) {
      SCOPED_TRACE(std::to_string(c.size) + (measure ? " measure" : " attest"));
      std::string bytes(c.size, '\0');
      for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7 + i / 251);
      use_region(bytes);
      const Job job = run(measure);
      EXPECT_EQ(job.statuses, c.statuses);
      EXPECT_EQ(job.item, openssl_sha1_hex(bytes));
      if (measure) {
        EXPECT_EQ(job.mac, job.item);
      } else {
        EXPECT_EQ(job.path, region_path(g_rom.regions[0]));
        EXPECT_EQ(job.attribute, "type:2");
        EXPECT_EQ(job.path.size(), 37u);
      }
      EXPECT_EQ(g_rom.offset, c.size);
    }
  }
}

// Each slice's line ends in its own line feed, so the logger writes an empty line after it.
TEST_F(RomService, LogLinesOfBothHooks) {
  use_region(std::string(ROM_SLICE_SIZE + 16, 'r'));
  const uint64_t addr = g_rom.regions[0].addr;
  char first[96], second[96];
  {
    LogCapture log;
    run(false);
    snprintf(first, sizeof first, "ROM Service - addr: 0x%lx size: 0x%lx", (unsigned long)addr,
             (unsigned long)ROM_SLICE_SIZE);
    snprintf(second, sizeof second, "ROM Service - addr: 0x%lx size: 0x%lx",
             (unsigned long)(addr + ROM_SLICE_SIZE), 16ul);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{first, "", second, ""}));
  }
  {
    LogCapture log;
    run(true);
    snprintf(first, sizeof first, "ROM Service - addr: 0x%lx  size: 0x%lx", (unsigned long)addr,
             (unsigned long)ROM_SLICE_SIZE);
    snprintf(second, sizeof second, "ROM Service - addr: 0x%lx  size: 0x%lx",
             (unsigned long)(addr + ROM_SLICE_SIZE), 16ul);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{first, "", second, ""}));
  }
}

TEST_F(RomService, PathBufferMustExceedFortyBytes) {
  const std::string bytes(100, 'p');
  use_region(bytes);
  {
    LogCapture log;
    const Job job = run(false, 40);
    EXPECT_EQ(job.statuses, std::vector<int>{-3});
    EXPECT_EQ(job.path, "");
    EXPECT_EQ(job.attribute, "");
    EXPECT_TRUE(log.has("No buffer for ROM path: 0x28")) << log.text();
  }
  const Job job = run(false, 41);
  EXPECT_EQ(job.statuses, std::vector<int>{3});
  EXPECT_EQ(job.path, region_path(g_rom.regions[0]));
}

TEST_F(RomService, NewJobRestartsAtTheStartOfTheRegion) {
  std::string bytes(3 * ROM_SLICE_SIZE, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i % 253);
  use_region(bytes);

  // A job abandoned after one slice, then a fresh job: the fresh one covers the region once.
  tav_digest_t item;
  tav_digest_start(&item, false);
  int status = 0;
  char path[TAV_LONG_TEXT_SIZE] = {0}, attribute[TAV_SHORT_TEXT_SIZE] = {0};
  ASSERT_EQ(rom_attest(&g_rom, path, sizeof path, attribute, sizeof attribute, &item, &status), 0);
  ASSERT_EQ(status, 1);
  EXPECT_EQ(g_rom.offset, ROM_SLICE_SIZE);

  const Job attest = run(false);
  EXPECT_EQ(attest.statuses, (std::vector<int>{1, 1, 3}));
  EXPECT_EQ(attest.item, openssl_sha1_hex(bytes));
  // And after a completed job the next one starts over too.
  const Job measure = run(true);
  EXPECT_EQ(measure.statuses, (std::vector<int>{1, 1, 3}));
  EXPECT_EQ(measure.item, openssl_sha1_hex(bytes));
}

TEST_F(RomService, EmptyRegionFromAFailedLookupGivesTheAllZeroPath) {
  memset(&g_rom, 0, sizeof g_rom);  // what rom_init leaves when the lookup fails
  const Job job = run(false);
  EXPECT_EQ(job.statuses, std::vector<int>{3});
  EXPECT_EQ(job.path, "mem:0000000000000000/0000000000000000");
  EXPECT_EQ(job.attribute, "type:2");
  EXPECT_EQ(job.item, openssl_sha1_hex(""));
  const Job measure = run(true);
  EXPECT_EQ(measure.statuses, std::vector<int>{3});
}

TEST_F(RomService, InvalidArguments) {
  use_region("abc");
  tav_digest_t item, mac;
  tav_digest_start(&item, false);
  tav_digest_start(&mac, false);
  char path[64] = {0}, attribute[16] = {0};
  int status = 0;
  EXPECT_EQ(rom_attest(&g_rom, nullptr, 64, attribute, 16, &item, &status), -2);
  EXPECT_EQ(rom_attest(&g_rom, path, 64, nullptr, 16, &item, &status), -2);
  EXPECT_EQ(rom_attest(&g_rom, path, 64, attribute, 16, nullptr, &status), -2);
  EXPECT_EQ(rom_attest(&g_rom, path, 64, attribute, 16, &item, nullptr), -2);
  EXPECT_EQ(rom_attest(&g_rom, path, 64, attribute, 5, &item, &status), -2);
  EXPECT_EQ(rom_measure(&g_rom, nullptr, &mac, &status), -2);
  EXPECT_EQ(rom_measure(&g_rom, &item, nullptr, &status), -2);
  EXPECT_EQ(rom_measure(&g_rom, &item, &mac, nullptr), -2);
  // Nothing was fed by any of them.
  EXPECT_EQ(finish_hex(&item), openssl_sha1_hex(""));
  EXPECT_EQ(g_rom.offset, 0u);
  // Six bytes of attribute room are enough.
  EXPECT_EQ(rom_attest(&g_rom, path, 64, attribute, 6, &item, &status), 0);
  EXPECT_EQ(status, 3);
}

// With SHA-256 kept, each slice goes to both digests of the item and of the MAC.
TEST_F(RomService, SlicesFeedBothDigestsOfItemAndMac) {
  std::string bytes(2 * ROM_SLICE_SIZE + 100, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 31 % 251);
  use_region(bytes);
  for (bool measure : {false, true}) {
    tav_digest_t item, mac;
    tav_digest_start(&item, true);
    tav_digest_start(&mac, true);
    char path[TAV_LONG_TEXT_SIZE] = {0}, attribute[TAV_SHORT_TEXT_SIZE] = {0};
    int status = 0;
    for (int calls = 0; calls < 10 && status != TAV_HOOK_LAST; calls++)
      ASSERT_EQ(measure ? rom_measure(&g_rom, &item, &mac, &status)
                        : rom_attest(&g_rom, path, sizeof path, attribute, sizeof attribute, &item, &status),
                0);
    ASSERT_EQ(status, TAV_HOOK_LAST);
    const auto want = std::make_pair(openssl_sha1_hex(bytes), openssl_sha256_hex(bytes));
    EXPECT_EQ(finish_both_hex(&item), want) << measure;
    if (measure) {
      EXPECT_EQ(finish_both_hex(&mac), want);
    }
  }
}

TEST_F(RomService, InitFindsTheTextOfThisProcess) {
  EXPECT_EQ(rom_init(&g_rom), 0);
  const rom_region_t r = g_rom.regions[0];
  EXPECT_NE(r.addr, 0u);
  EXPECT_GT(r.size, 0u);
  // The code of this very function lies inside the region.
  const uint64_t here = reinterpret_cast<uintptr_t>(&rom_init);
  EXPECT_GE(here, r.addr);
  EXPECT_LT(here, r.addr + r.size);
  EXPECT_EQ(g_rom.offset, 0u);
  EXPECT_EQ(g_rom.region_index, 0u);
}

}  // namespace
