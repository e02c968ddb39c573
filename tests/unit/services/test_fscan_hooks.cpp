// The FSCAN attest and measure hooks and the file hashing, on fixture trees.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common.h"
#include "fscan_test_util.h"
#include "log_capture.h"
#include "service_fscan.h"
#include "tav_limits.h"

namespace {

using Item = AttestItem;

// The SHA-1 of no bytes in the daemon's digits: the usual text has "5e6b" where this one has
// "6e5b". An item with this sum was fed nothing, which is how the tests recognise the closing item
// and a file that was passed over.
const std::string kNoDataSum = "da39a3ee6e5b4b0d3266bfef96501890afd80709";

// `size` must be at least 4, as the magic is copied over the first four bytes.
std::string elf_bytes(size_t size) {
  std::string b(size, 'x');
  memcpy(&b[0], "\x7f" "ELF", 4);
  return b;
}

// Gives each test its own directory and a restarted walk. A test then creates its files, points
// the walk at them with ProtectedPaths and calls a hook until status 3: status 2 means a file was
// fed into the item, 1 that the call passed without one.
class FscanHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.ok());
    fresh_walk();
  }

  FixtureDir fx_;
};

TEST_F(FscanHooks, RecordHasInitAttestAndMeasure) {
  EXPECT_STREQ(service_fscan.name, "FSCAN");
  EXPECT_EQ(service_fscan.init, &fscan_init);
  EXPECT_EQ(service_fscan.info, nullptr);
  EXPECT_EQ(service_fscan.attest, &fscan_attest);
  EXPECT_EQ(service_fscan.measure, &fscan_measure);
}

TEST_F(FscanHooks, TypeCodesAndAttributeTexts) {
  struct Case {
    const char *name;
    std::string bytes;
    int mode;
    const char *attribute;
  };
  const std::vector<Case> cases = {
      {"libx.so", elf_bytes(64), 0644, "mode:100644|size:64|type:1"},
      {"mod.ko", elf_bytes(100), 0600, "mode:100600|size:100|type:1"},
      {"libc.so.6", elf_bytes(64), 0755, "mode:100755|size:64|type:2"},
      {"prog", elf_bytes(4096), 0755, "mode:100755|size:4096|type:2"},
      {"elf.sh", elf_bytes(20), 0644, "mode:100644|size:20|type:2"},
      {"eleven.so", elf_bytes(11), 0644, "mode:100644|size:11|type:1"},
      {"tiny.so", elf_bytes(10), 0644, "mode:100644|size:10|type:0"},
      {"tiny.sh", elf_bytes(10), 0644, "mode:100644|size:10|type:3"},
      {"run.sh", "#!/bin/sh\necho hi\n", 0755, "mode:100755|size:18|type:3"},
      {"inittab", std::string(1234, 'i'), 0644, "mode:100644|size:1234|type:0"},
  };
  std::map<std::string, Item> expected;
  for (const Case &c : cases) {
    ASSERT_TRUE(fx_.file(std::string("t/") + c.name, c.bytes, c.mode));
    const std::string path = fx_.path(std::string("t/") + c.name);
    expected[path] = {2, path, c.attribute, openssl_sha1_hex(c.bytes)};
  }
  ProtectedPaths table({fx_.path("t")});
  LogCapture log;
  std::vector<Item> items = attest_all();
  ASSERT_EQ(items.size(), cases.size() + 1);
  EXPECT_EQ(items.back(), (Item{3, "", "", kNoDataSum}));
  items.pop_back();
  for (const Item &i : items) {
    SCOPED_TRACE(i.path);
    ASSERT_EQ(expected.count(i.path), 1u);
    EXPECT_EQ(i, expected[i.path]);
  }
  EXPECT_TRUE(log.has("publish_file_path is null."));
}

TEST(FscanTypeCode, ShortPathsAndSuffixes) {
  struct Case {
    const char *path;
    bool elf;
    int type;
  };
  const std::vector<Case> cases = {
      {".so", true, 2}, {"a.so", true, 1}, {"a.ko", true, 1}, {"a.SO", true, 2}, {"so", true, 2},
      {".sh", false, 0}, {"a.sh", false, 3}, {"a.so", false, 0}, {"a.sh", true, 2}, {"", false, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(get_file_type(c.path, c.elf), c.type) << c.path << " " << c.elf;
}

// An empty regular file is an item like any other: its attributes, and the digests of no
// bytes (SHA-1, and SHA-256 when on), in its place in the listing.
TEST_F(FscanHooks, EmptyFilesAreItemsWithTheDigestsOfNoBytes) {
  ASSERT_TRUE(fx_.file("d/a", "alpha"));
  ASSERT_TRUE(fx_.file("d/empty", ""));
  ASSERT_TRUE(fx_.file("d/empty.sh", "", 0755));
  ASSERT_TRUE(fx_.file("d/z", "zulu"));
  ProtectedPaths table({fx_.path("d")});
  for (bool sha256 : {false, true}) {
    SCOPED_TRACE(sha256);
    LogCapture log;
    struct Want {
      std::string path, attribute, bytes;
    };
    const std::vector<Want> want = {
        {fx_.path("d/a"), "mode:100644|size:5|type:0", "alpha"},
        {fx_.path("d/empty"), "mode:100644|size:0|type:0", ""},
        {fx_.path("d/empty.sh"), "mode:100755|size:0|type:3", ""},
        {fx_.path("d/z"), "mode:100644|size:4|type:0", "zulu"},
        {"", "", ""},
    };
    tav_digest_t item;
    tav_digest_start(&item, sha256);
    int status = 0;
    for (const Want &w : want) {
      char path[TAV_LONG_TEXT_SIZE] = {0}, attribute[TAV_SHORT_TEXT_SIZE] = {0};
      do {
        ASSERT_EQ(fscan_attest(test_fscan(), path, sizeof path, attribute, sizeof attribute, &item, &status), 0);
      } while (status == 1);
      EXPECT_EQ(status, w.path.empty() ? 3 : 2);
      EXPECT_EQ(path, w.path);
      EXPECT_EQ(attribute, w.attribute);
      const auto sums = finish_both_hex(&item);
      EXPECT_EQ(sums.first, openssl_sha1_hex(w.bytes)) << w.path;
      if (sha256) {
        EXPECT_EQ(sums.second, openssl_sha256_hex(w.bytes)) << w.path;
      }
      tav_digest_start(&item, sha256);
    }
    EXPECT_FALSE(log.has("_update_file_checksum failed: " + fx_.path("d/empty"))) << log.text();
  }
}

TEST_F(FscanHooks, VanishedFileIsSkippedAndLeavesTheItemClean) {
  ASSERT_TRUE(fx_.file("d/a", "alpha"));
  ASSERT_TRUE(fx_.file("d/b", "bravo"));
  ASSERT_TRUE(fx_.file("d/c", "charlie"));
  ProtectedPaths table({fx_.path("d")});
  LogCapture log;
  tav_digest_t item;
  tav_digest_start(&item, false);
  char path[TAV_LONG_TEXT_SIZE] = {0}, attribute[TAV_SHORT_TEXT_SIZE] = {0};
  int status = 0;
  ASSERT_EQ(fscan_attest(test_fscan(), path, sizeof path, attribute, sizeof attribute, &item, &status), 0);
  ASSERT_EQ(status, 2);
  ASSERT_EQ(path, fx_.path("d/a"));
  EXPECT_EQ(finish_hex(&item), openssl_sha1_hex("alpha"));

  // The listing was taken when the directory was opened; "b" goes away after that.
  ASSERT_EQ(unlink(fx_.path("d/b").c_str()), 0);
  tav_digest_start(&item, false);
  memset(path, 0, sizeof path);
  memset(attribute, 0, sizeof attribute);
  ASSERT_EQ(fscan_attest(test_fscan(), path, sizeof path, attribute, sizeof attribute, &item, &status), 0);
  EXPECT_EQ(status, 1);
  EXPECT_STREQ(path, "");
  EXPECT_STREQ(attribute, "");
  EXPECT_TRUE(log.has("stat failure, errno=2"));
  EXPECT_TRUE(log.has("_get_file_attr failed: " + fx_.path("d/b")));

  // The item context is not restarted after a skipped file: "c" must hash alone.
  ASSERT_EQ(fscan_attest(test_fscan(), path, sizeof path, attribute, sizeof attribute, &item, &status), 0);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(path, fx_.path("d/c"));
  EXPECT_EQ(finish_hex(&item), openssl_sha1_hex("charlie"));
}

TEST_F(FscanHooks, PathOf1023CharactersFitsAndALongerOneIsCut) {
  std::string dir = fx_.root();
  // Adds 201 characters a turn until at most 250 are left, which keeps the file names within the
  // usual limit of 255. From a root of 40 characters, four turns give 844; 179 are left, so the
  // name gets 178 behind its "/" and the path comes to 1023.
  while (1023 - dir.size() > 250) {
    dir += "/" + std::string(200, 'p');
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  }
  const std::string name(1023 - dir.size() - 1, 'f');
  const std::string fits = dir + "/" + name;
  // Differs from `fits` by the extra "g", which makes it one character too long and also sorts it
  // second, as the indexes below expect.
  const std::string longer = dir + "/g" + name;
  ASSERT_EQ(fits.size(), 1023u);
  ASSERT_EQ(longer.size(), 1024u);
  const std::string fits_bytes = "fits", longer_bytes(5000, 'L');
  // file() takes a path relative to the fixture root, so the root and its "/" are cut off again.
  ASSERT_TRUE(fx_.file(fits.substr(fx_.root().size() + 1), fits_bytes));
  ASSERT_TRUE(fx_.file(longer.substr(fx_.root().size() + 1), longer_bytes));

  ProtectedPaths table({fx_.root()});
  const std::vector<Item> items = attest_all();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].path, fits);
  EXPECT_EQ(items[0].sum, openssl_sha1_hex(fits_bytes));
  EXPECT_EQ(items[1].path, longer.substr(0, 1023));
  EXPECT_EQ(items[1].sum, openssl_sha1_hex(longer_bytes));  // the whole file is hashed
}

TEST_F(FscanHooks, MeasureFeedsItemAndMacAlikeAndOnlyTheItemWithoutMac) {
  const std::string one(3 * FSCAN_READ_BLOCK_SIZE + 17, '1'), two = "two";
  ASSERT_TRUE(fx_.file("m/1", one));
  ASSERT_TRUE(fx_.file("m/2", two));
  ASSERT_TRUE(fx_.file("m/3", ""));
  ProtectedPaths table({fx_.path("m")});
  for (bool with_mac : {true, false}) {
    SCOPED_TRACE(with_mac);
    LogCapture log;
    tav_digest_t item, mac;
    tav_digest_start(&item, false);
    tav_digest_start(&mac, false);
    std::vector<std::string> sums;
    int status = 0;
    for (int calls = 0; calls < 100 && status != 3; calls++) {
      ASSERT_EQ(fscan_measure(test_fscan(), &item, with_mac ? &mac : nullptr, &status), 0);
      if (status == 2 || status == 3) {
        sums.push_back(finish_hex(&item));
        tav_digest_start(&item, false);
      }
    }
    // The empty file is an item too, of no bytes.
    EXPECT_EQ(sums, (std::vector<std::string>{openssl_sha1_hex(one), openssl_sha1_hex(two),
                                              openssl_sha1_hex(""), kNoDataSum}));
    EXPECT_EQ(finish_hex(&mac), openssl_sha1_hex(with_mac ? one + two : ""));
    EXPECT_TRUE(log.has("measure file: " + fx_.path("m/1") + "."));
    EXPECT_TRUE(log.has("measure file: " + fx_.path("m/3") + "."));
  }
}

TEST_F(FscanHooks, InvalidArguments) {
  tav_digest_t item;
  tav_digest_start(&item, false);
  char path[64] = {0}, attribute[TAV_SHORT_TEXT_SIZE] = {0};
  int status = 0;
  EXPECT_EQ(fscan_attest(test_fscan(), path, sizeof path, attribute, 19, &item, &status), -2);
  EXPECT_EQ(fscan_attest(test_fscan(), nullptr, sizeof path, attribute, 20, &item, &status), -2);
  EXPECT_EQ(fscan_attest(test_fscan(), path, sizeof path, nullptr, 20, &item, &status), -2);
  EXPECT_EQ(fscan_attest(test_fscan(), path, sizeof path, attribute, 20, nullptr, &status), -2);
  EXPECT_EQ(fscan_attest(test_fscan(), path, sizeof path, attribute, 20, &item, nullptr), -2);
  EXPECT_EQ(fscan_measure(test_fscan(), nullptr, &item, &status), -2);
  EXPECT_EQ(fscan_measure(test_fscan(), &item, &item, nullptr), -2);

  // With 20 bytes the attribute text is cut to 19 characters.
  ASSERT_TRUE(fx_.file("a/f", std::string(1234, 'x')));
  ProtectedPaths table({fx_.path("a")});
  EXPECT_EQ(fscan_attest(test_fscan(), path, sizeof path, attribute, 20, &item, &status), 0);
  EXPECT_EQ(status, 2);
  EXPECT_STREQ(attribute, "mode:100644|size:12");
}

TEST_F(FscanHooks, ChecksumArguments) {
  tav_digest_t item;
  tav_digest_start(&item, false);
  LogCapture log;
  uint8_t elf = 7;
  EXPECT_EQ(update_file_checksum(test_fscan(), nullptr, &elf, &item, nullptr, nullptr), FSCAN_FILE_SKIPPED);
  EXPECT_EQ(update_file_checksum(test_fscan(), "", &elf, &item, nullptr, nullptr), FSCAN_FILE_SKIPPED);
  EXPECT_EQ(update_file_checksum(test_fscan(), "x", &elf, nullptr, nullptr, nullptr), FSCAN_FILE_SKIPPED);
  EXPECT_TRUE(log.has("_update_file_checksum, args error."));
  EXPECT_EQ(finish_hex(&item), kNoDataSum);
}

// What another process may put in the place of a listed file between the listing and the
// open, and the line that says why the file was passed over (attest, measure).
struct Swap {
  const char *what;
  // A plain function pointer, so the lambdas below cannot capture anything and get the fixture and
  // the listed path as arguments.
  void (*swap)(const FixtureDir &fx, const std::string &listed);
  // A format for with_path(), or empty when the file is expected to fail earlier, at the stat for
  // its attributes.
  std::string attest_line;   // after the listed path
  // Separate from the attest line because measuring reports a vanished file at the open instead.
  std::string measure_line;
};

// Each entry replaces the listed file with something that must not be hashed. Opening a FIFO for
// reading waits for a writer unless the open is non-blocking, so a blocking open would hang the
// test here.
const Swap kSwaps[] = {
    {"a symbolic link to a file elsewhere",
     [](const FixtureDir &fx, const std::string &listed) {
       ASSERT_EQ(unlink(listed.c_str()), 0);
       ASSERT_EQ(symlink(fx.path("secret").c_str(), listed.c_str()), 0);
     },
     "open %s error, Too many levels of symbolic links", "open %s error, Too many levels of symbolic links"},
    {"another file renamed over it",
     [](const FixtureDir &fx, const std::string &listed) {
       // Created while the listed file still exists, so it cannot have the same inode number,
       // which could be reused after an unlink.
       ASSERT_TRUE(fx.file("other", "other bytes"));
       ASSERT_EQ(rename(fx.path("other").c_str(), listed.c_str()), 0);
     },
     "%s is not the file that was listed.", "%s is not the file that was listed."},
    {"a FIFO",
     [](const FixtureDir &, const std::string &listed) {
       ASSERT_EQ(unlink(listed.c_str()), 0);
       ASSERT_EQ(mkfifo(listed.c_str(), 0644), 0);
     },
     "_get_file_size %s error.", "_get_file_size %s error."},
    {"a directory",
     [](const FixtureDir &, const std::string &listed) {
       ASSERT_EQ(unlink(listed.c_str()), 0);
       ASSERT_EQ(mkdir(listed.c_str(), 0755), 0);
     },
     "_get_file_size %s error.", "_get_file_size %s error."},
    {"nothing (it vanished)",
     [](const FixtureDir &, const std::string &listed) { ASSERT_EQ(unlink(listed.c_str()), 0); },
     "", "open %s error, No such file or directory"},
};

// `format` must contain "%s"; the caller handles the empty ones apart. "open %s error, X" with
// "/p" gives "_update_file_checksum, open /p error, X".
std::string with_path(const std::string &format, const std::string &path) {
  const size_t at = format.find("%s");
  return "_update_file_checksum, " + format.substr(0, at) + path + format.substr(at + 2);
}

TEST_F(FscanHooks, FileSwappedAfterTheListingIsPassedOverAndNothingElseIsRead) {
  ASSERT_TRUE(fx_.file("secret", "bytes of a file outside the protected paths", 0600));
  for (const Swap &swap : kSwaps) {
    for (bool attest : {true, false}) {
      SCOPED_TRACE(std::string(swap.what) + (attest ? ", attest" : ", measure"));
      ASSERT_TRUE(remove_deep(fx_.path("d")));
      ASSERT_TRUE(fx_.file("d/a", "alpha"));
      ASSERT_TRUE(fx_.file("d/b", "bravo"));
      ASSERT_TRUE(fx_.file("d/c", "charlie"));
      const std::string listed = fx_.path("d/b");
      ProtectedPaths table({fx_.path("d")});
      LogCapture log;
      tav_digest_t item, mac;
      tav_digest_start(&mac, false);
      int status = 0;
      // One call of the hook: the path it reported (attest) and the item's digest.
      auto call = [&](std::string *sum) {
        char path[TAV_LONG_TEXT_SIZE] = {0}, attribute[TAV_SHORT_TEXT_SIZE] = {0};
        tav_digest_start(&item, false);
        const int rc = attest ? fscan_attest(test_fscan(), path, sizeof path, attribute, sizeof attribute, &item, &status)
                              : fscan_measure(test_fscan(), &item, &mac, &status);
        EXPECT_EQ(rc, 0);
        *sum = finish_hex(&item);
        return std::string(path);
      };
      std::string sum;
      EXPECT_EQ(call(&sum), attest ? fx_.path("d/a") : "");
      EXPECT_EQ(status, 2);
      EXPECT_EQ(sum, openssl_sha1_hex("alpha"));

      swap.swap(fx_, listed);  // the listing of d was taken by the first call
      EXPECT_EQ(call(&sum), "");
      EXPECT_EQ(status, 1);
      EXPECT_EQ(sum, kNoDataSum);
      const std::string &line = attest ? swap.attest_line : swap.measure_line;
      if (line.empty()) {
        EXPECT_TRUE(log.has("stat failure, errno=2")) << log.text();
        EXPECT_TRUE(log.has("_get_file_attr failed: " + listed)) << log.text();
      } else {
        EXPECT_TRUE(log.has(with_path(line, listed))) << log.text();
        EXPECT_TRUE(log.has("_update_file_checksum failed: " + listed)) << log.text();
      }

      EXPECT_EQ(call(&sum), attest ? fx_.path("d/c") : "");
      EXPECT_EQ(status, 2);
      EXPECT_EQ(sum, openssl_sha1_hex("charlie"));
      EXPECT_EQ(finish_hex(&mac), openssl_sha1_hex(attest ? "" : "alphacharlie"));
    }
  }
}

// A run that cannot open a file or list a directory for want of descriptors fails
// instead of leaving it out, and gives back what the walk held.
TEST_F(FscanHooks, OutOfDescriptorsFailsTheRunAndReleasesTheWalk) {
  ASSERT_TRUE(fx_.file("d/a", "alpha"));
  ASSERT_TRUE(fx_.file("d/b", "bravo"));
  ASSERT_TRUE(fx_.file("d/sub/c", "charlie"));
  ProtectedPaths table({fx_.path("d")});
  struct Case {
    int calls_before;   // hook calls that succeed before descriptors run out
    int spare;          // descriptors still free then
    std::string where;  // the path the run failed at
    bool logged;        // whether a descriptor is free again for the log line
  };
  const Case cases[] = {
      {0, 0, fx_.path("d"), false},   // collecting the directories below d
      {0, 1, fx_.path("d"), true},    // listing d: it is open, its listing needs one more
      {1, 0, fx_.path("d/b"), true},  // opening b, with d open since its listing
  };
  for (const Case &c : cases) {
    for (bool attest : {true, false}) {
      SCOPED_TRACE(c.where + " " + std::to_string(c.spare) + (attest ? ", attest" : ", measure"));
      const int free_fd = lowest_free_fd();
      LogCapture log;
      tav_digest_t item;
      tav_digest_start(&item, false);
      char path[TAV_LONG_TEXT_SIZE] = {0}, attribute[TAV_SHORT_TEXT_SIZE] = {0};
      int status = 0;
      auto call = [&]() {
        return attest ? fscan_attest(test_fscan(), path, sizeof path, attribute, sizeof attribute, &item, &status)
                      : fscan_measure(test_fscan(), &item, nullptr, &status);
      };
      for (int i = 0; i < c.calls_before; i++) ASSERT_EQ(call(), 0);
      {
        DescriptorLimit limit(lowest_free_fd() + c.spare);
        EXPECT_EQ(call(), -1);
      }
      tav_log_reopen();  // the logger keeps its day file open between lines
      EXPECT_EQ(lowest_free_fd(), free_fd);
      EXPECT_EQ(test_fscan()->walk.scan_path_count, 0u);
      EXPECT_EQ(log.has("file scan run failed at " + c.where + ": Too many open files"), c.logged)
          << log.text();
      // The next run starts over and leaves nothing out.
      const std::vector<AttestItem> items = attest_all();
      ASSERT_EQ(items.size(), 4u);
      EXPECT_EQ(items[2].path, fx_.path("d/sub/c"));
      EXPECT_EQ(items[2].sum, openssl_sha1_hex("charlie"));
    }
  }
}

TEST_F(FscanHooks, FileThatShrinksWhileReadYieldsTheBytesRead) {
  std::string bytes(2 * FSCAN_READ_BLOCK_SIZE + FSCAN_READ_BLOCK_SIZE / 2, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i % 251);
  ASSERT_TRUE(fx_.file("big", bytes));
  const std::string path = fx_.path("big");
  struct Case {
    size_t keep;  // length after the truncation
  };
  for (const Case c : {Case{FSCAN_READ_BLOCK_SIZE + 3}, Case{0}, Case{bytes.size()}}) {
    SCOPED_TRACE(c.keep);
    ASSERT_TRUE(fx_.file("big", bytes));
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The size was taken before the file shrank, as when another process truncates it
    // while it is being hashed.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.keep)), 0);
    tav_digest_t first, second;
    tav_digest_start(&first, false);
    tav_digest_start(&second, false);
    uint8_t elf = 1;
    EXPECT_EQ(fscan_feed_file(test_fscan()->block, fd, path.c_str(), static_cast<off_t>(bytes.size()), &elf, &first, &second),
              c.keep);
    close(fd);
    EXPECT_EQ(finish_hex(&first), openssl_sha1_hex(bytes.substr(0, c.keep)));
    EXPECT_EQ(finish_hex(&second), openssl_sha1_hex(bytes.substr(0, c.keep)));
    EXPECT_EQ(elf, 0);
  }
  // A file that grows is read up to the size it had.
  ASSERT_TRUE(fx_.file("big", bytes));
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  tav_digest_t first;
  tav_digest_start(&first, false);
  EXPECT_EQ(fscan_feed_file(test_fscan()->block, fd, path.c_str(), 1000, nullptr, &first, nullptr), 1000u);
  close(fd);
  EXPECT_EQ(finish_hex(&first), openssl_sha1_hex(bytes.substr(0, 1000)));
}

// One read feeds every digest: a pipe, whose bytes can be read only once, gives the item's
// and the MAC's SHA-1 and SHA-256 of the same bytes.
TEST(FscanFeed, OneReadOfTheBytesFeedsBothDigestsOfBothContexts) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string bytes(40000, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7 % 253);
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fds[1]);
  tav_digest_t first, second;
  tav_digest_start(&first, true);
  tav_digest_start(&second, true);
  EXPECT_EQ(fscan_feed_file(test_fscan()->block, fds[0], "pipe", static_cast<off_t>(bytes.size()), nullptr, &first, &second),
            bytes.size());
  close(fds[0]);
  const auto want = std::make_pair(openssl_sha1_hex(bytes), openssl_sha256_hex(bytes));
  EXPECT_EQ(finish_both_hex(&first), want);
  EXPECT_EQ(finish_both_hex(&second), want);
}

}  // namespace

namespace {

// The statuses of every hook call of an attest job, and its items.
struct SlicedRun {
  std::vector<int> statuses;
  std::vector<Item> items;
};

SlicedRun attest_calls(bool measure) {
  SlicedRun run;
  tav_digest_t item, mac;
  tav_digest_start(&item, false);
  tav_digest_start(&mac, false);
  int status = 0;
  for (int calls = 0; calls < 1000 && status != 3; calls++) {
    char path[TAV_LONG_TEXT_SIZE] = {0}, attribute[TAV_SHORT_TEXT_SIZE] = {0};
    const int rc = measure ? fscan_measure(test_fscan(), &item, &mac, &status)
                           : fscan_attest(test_fscan(), path, sizeof path, attribute, sizeof attribute, &item, &status);
    if (rc != 0) {
      run.statuses.push_back(rc);
      break;
    }
    run.statuses.push_back(status);
    if (status == 2 || status == 3) {
      run.items.push_back({status, path, attribute, finish_hex(&item)});
      tav_digest_start(&item, false);
    }
  }
  return run;
}

}  // namespace

// A file larger than a slice is hashed a slice per call: the calls before its last say
// "again" and publish nothing, the last one yields the one item with the whole file's
// digest; its neighbours are untouched. Attest and measure alike.
TEST_F(FscanHooks, LargeFileIsHashedASlicePerCallAsOneItem) {
  std::string big(2 * FSCAN_FILE_SLICE_SIZE + 12345, '\0');
  memcpy(&big[0], "\x7f" "ELF", 4);
  for (size_t at = 4096; at < big.size(); at += 1 << 20) big[at] = static_cast<char>(at >> 20);
  ASSERT_TRUE(fx_.file("s/a", "a"));
  ASSERT_TRUE(fx_.file("s/big.so", big));
  ASSERT_TRUE(fx_.file("s/c", "c"));
  ProtectedPaths table({fx_.path("s")});
  for (bool measure : {false, true}) {
    SCOPED_TRACE(measure);
    const int open_before = lowest_free_fd();
    const SlicedRun run = attest_calls(measure);
    // a, three slices of big.so, c, the end of the directory and of the walk.
    EXPECT_EQ(run.statuses, (std::vector<int>{2, 1, 1, 2, 2, 1, 1, 3}));
    ASSERT_EQ(run.items.size(), 4u);
    EXPECT_EQ(run.items[0].sum, openssl_sha1_hex("a"));
    EXPECT_EQ(run.items[1].sum, openssl_sha1_hex(big));
    EXPECT_EQ(run.items[2].sum, openssl_sha1_hex("c"));
    if (!measure) {
      EXPECT_EQ(run.items[1].path, fx_.path("s/big.so"));
      EXPECT_EQ(run.items[1].attribute, "mode:100644|size:" + std::to_string(big.size()) + "|type:1");
    }
    EXPECT_EQ(lowest_free_fd(), open_before);
  }
}

// A job that starts over (status 0) in the middle of a large file drops it: its
// descriptor is closed and the new run begins at the first file.
TEST_F(FscanHooks, RunStartedOverDropsTheFileUnderWay) {
  const std::string big(FSCAN_FILE_SLICE_SIZE + 1, 'b');
  ASSERT_TRUE(fx_.file("r/big", big));
  ProtectedPaths table({fx_.path("r")});
  const int open_before = lowest_free_fd();
  tav_digest_t item;
  tav_digest_start(&item, false);
  char path[TAV_LONG_TEXT_SIZE] = {0}, attribute[TAV_SHORT_TEXT_SIZE] = {0};
  int status = 0;
  ASSERT_EQ(fscan_attest(test_fscan(), path, sizeof path, attribute, sizeof attribute, &item, &status), 0);
  EXPECT_EQ(status, 1);
  const int open_mid_file = lowest_free_fd();  // the directory and the file
  EXPECT_NE(open_mid_file, open_before);

  tav_digest_start(&item, false);
  status = 0;
  ASSERT_EQ(fscan_attest(test_fscan(), path, sizeof path, attribute, sizeof attribute, &item, &status), 0);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(lowest_free_fd(), open_mid_file);  // the new run's, not two files

  const std::vector<Item> items = attest_all();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].sum, openssl_sha1_hex(big));
  EXPECT_EQ(lowest_free_fd(), open_before);
}
