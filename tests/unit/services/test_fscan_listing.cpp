// Directory listings of the file scan: read over many calls, sorted in runs and merged as
// they are taken, in the order of one scandir with alphasort; entries of unknown type.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fscan_listing.h"
#include "fscan_test_util.h"
#include "fscan_walk.h"
#include "log_capture.h"

namespace {

// Names whose order is neither the order they were made in nor that of their first bytes:
// mixed case, digits, punctuation and bytes above 0x7f.
std::vector<std::string> mixed_names(int count) {
  static const char *const kHeads[] = {"k", "B", "z", "a", "_", "Z", "0", "\xc3\xa9", ".x", "-"};
  std::vector<std::string> names;
  for (int i = 0; i < count; i++) {
    char name[64];
    snprintf(name, sizeof name, "%s%d%s", kHeads[(i * 7) % 10], (i * 37) % 101, i % 3 ? "" : "~");
    names.push_back(name);
  }
  return names;
}

// The names of one scandir of `dir` with the filter and alphasort, as the listing must give
// them.
std::vector<std::string> alphasorted(const std::string &dir, int (*keep)(const struct dirent *)) {
  struct dirent **list = nullptr;
  const int n = scandir(dir.c_str(), &list, keep, alphasort);
  std::vector<std::string> names;
  for (int i = 0; i < n; i++) {
    names.push_back(list[i]->d_name);
    free(list[i]);
  }
  free(list);
  return names;
}

DIR *open_dir(const std::string &dir) { return opendir(dir.c_str()); }

// Reads the listing of `dir` with at most `per_call` entries a call and takes every name;
// *calls is the number of read calls it took.
std::vector<std::string> read_all(const std::string &dir, uint32_t run_size, uint32_t per_call,
                                  bool descending, int (*keep)(const struct dirent *), int *calls,
                                  struct dirent *(*read_entry)(DIR *) = nullptr) {
  fscan_listing_t l;
  fscan_listing_init(&l);
  fscan_listing_begin(&l, open_dir(dir), dir.c_str(), descending, read_entry);
  l.run_size = run_size;
  std::vector<std::string> names;
  int n = FSCAN_LISTING_MORE;
  for (*calls = 0; n == FSCAN_LISTING_MORE && *calls < 100000; ++*calls) {
    uint32_t read = 0;
    n = fscan_listing_read(&l, keep, &read, per_call);
    EXPECT_LE(read, per_call);
  }
  EXPECT_GE(n, 0);
  fscan_entry_t e;
  while (fscan_listing_next(&l, &e)) names.push_back(e.name);
  EXPECT_EQ(names.size(), static_cast<size_t>(n));
  fscan_listing_end(&l);
  return names;
}

class FscanListing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.ok());
    dir_ = fx_.path("list");
    ASSERT_TRUE(fx_.dir("list"));
    for (const std::string &n : mixed_names(kCount)) ASSERT_TRUE(fx_.file("list/" + n, n));
    // Left out by the filter: a directory, a link, a pipe.
    ASSERT_TRUE(fx_.dir("list/M-dir"));
    ASSERT_EQ(symlink("k0", fx_.path("list/m-link").c_str()), 0);
    ASSERT_EQ(mkfifo(fx_.path("list/m-pipe").c_str(), 0644), 0);
  }

  static constexpr int kCount = 60;
  FixtureDir fx_;
  std::string dir_;
};

// Runs of every size from one name to more than the listing holds (so the last run is
// full, one short, one over, or the only one), read one entry a call, a few, or all at
// once, taken in either order: always the order of one alphasort, or its reverse.
TEST_F(FscanListing, ReadOverManyCallsGivesTheOrderOfOneAlphasort) {
  const std::vector<std::string> want = alphasorted(dir_, only_files);
  ASSERT_EQ(want.size(), static_cast<size_t>(kCount));
  std::vector<std::string> by_bytes = want;
  std::sort(by_bytes.begin(), by_bytes.end());
  EXPECT_EQ(want, by_bytes);  // the C locale: strcoll orders by bytes
  EXPECT_NE(want, mixed_names(kCount));
  std::vector<std::string> reversed(want.rbegin(), want.rend());
  for (uint32_t run_size = 1; run_size <= kCount + 1; run_size++) {
    for (uint32_t per_call : {1u, 7u, 1000u}) {
      for (bool descending : {false, true}) {
        SCOPED_TRACE(testing::Message() << "run " << run_size << ", " << per_call << " a call, "
                                        << (descending ? "descending" : "ascending"));
        int calls = 0;
        EXPECT_EQ(read_all(dir_, run_size, per_call, descending, only_files, &calls),
                  descending ? reversed : want);
        if (per_call == 1) {
          EXPECT_GT(calls, kCount);
        }
      }
    }
  }
}

// The listing's own run size over a directory of more names than a run holds.
TEST_F(FscanListing, DefaultRunsOverSeveralRuns) {
  const int more = 2 * FSCAN_LISTING_RUN_SIZE + 1 - kCount;
  const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < more; i++) {
    char name[32];
    snprintf(name, sizeof name, "%c%05d", "kBza"[i % 4], (i * 7919) % 100000);
    const int f = openat(fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    close(f);
  }
  close(fd);
  const std::vector<std::string> want = alphasorted(dir_, only_files);
  ASSERT_EQ(want.size(), 2u * FSCAN_LISTING_RUN_SIZE + 1);
  int calls = 0;
  EXPECT_EQ(read_all(dir_, FSCAN_LISTING_RUN_SIZE, FSCAN_ENTRIES_PER_CALL, false, only_files, &calls), want);
}

// untyped_readdir, except that the entry named `g_vanish` is removed before it is given.
const char *g_vanish = nullptr;
std::string g_vanish_dir;
struct dirent *vanishing_readdir(DIR *d) {
  struct dirent *e = untyped_readdir(d);
  if (e && strcmp(e->d_name, g_vanish) == 0) unlink((g_vanish_dir + "/" + g_vanish).c_str());
  return e;
}

// Entries the listing does not type are typed with fstatat, not following links, before
// the filter sees them: the same files and subdirectories as a typed listing; each counts
// FSCAN_LISTING_TYPED_COST entries against the call.
TEST_F(FscanListing, EntriesOfUnknownTypeAreTypedWithFstatat) {
  for (auto keep : {only_files, only_dirs}) {
    const std::vector<std::string> want = alphasorted(dir_, keep);
    ASSERT_FALSE(want.empty());
    int calls = 0;
    EXPECT_EQ(read_all(dir_, 8, 1000, false, keep, &calls, untyped_readdir), want);
    EXPECT_EQ(read_all(dir_, 8, FSCAN_LISTING_TYPED_COST, false, keep, &calls, untyped_readdir), want);
    EXPECT_EQ(calls, kCount + 3 + 2 + 1);  // one entry a call, and the call that finds the end
  }

  // One that is gone by the time it is typed is passed over, with a line that names it.
  LogCapture log;
  g_vanish = "k0~";
  g_vanish_dir = dir_;
  int calls = 0;
  std::vector<std::string> want = alphasorted(dir_, only_files);
  want.erase(std::find(want.begin(), want.end(), "k0~"));
  EXPECT_EQ(read_all(dir_, 8, 1000, false, only_files, &calls, vanishing_readdir), want);
  EXPECT_TRUE(log.has("file scan: " + dir_ + "/k0~ is of a type the listing does not give, and fstatat "
                      "failed: No such file or directory")) << log.text();
}

// A stand-in for readdir that fails after `g_fail_after` entries.
int g_fail_after = 0;
struct dirent *failing_readdir(DIR *d) {
  if (g_fail_after-- == 0) {
    errno = EIO;
    return nullptr;
  }
  return readdir(d);
}

// A listing dropped while it is read (a run half full, runs sorted), after it is complete,
// or in the middle of the merge, and one whose stream fails: each frees all it holds and
// closes its stream (the sanitizer build finds what would leak).
TEST_F(FscanListing, ListingDroppedOrFailedAtAnyPointFreesItAll) {
  const int free_fd = lowest_free_fd();
  const int entries = kCount + 5;  // with ".", "..", the directory, the link and the pipe
  struct Case {
    uint32_t read;  // entries read before it is dropped
    int take;       // names taken then
  };
  const std::vector<Case> cases = {
      {0, 0}, {5, 0}, {30, 0}, {1000, 0}, {1000, 1}, {1000, 40},
  };
  for (const Case &c : cases) {
    for (bool descending : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.read << " read, " << c.take << " taken, " << descending);
      fscan_listing_t l;
      fscan_listing_init(&l);
      fscan_listing_begin(&l, open_dir(dir_), dir_.c_str(), descending, nullptr);
      l.run_size = 8;
      uint32_t read = 0;
      const int n = fscan_listing_read(&l, only_files, &read, c.read);
      EXPECT_EQ(n, c.read < static_cast<uint32_t>(entries) ? FSCAN_LISTING_MORE : kCount);
      fscan_entry_t e;
      for (int i = 0; i < c.take; i++) EXPECT_TRUE(fscan_listing_next(&l, &e));
      fscan_listing_end(&l);
      EXPECT_EQ(l.stream, nullptr);
      EXPECT_EQ(l.count, 0u);
      EXPECT_FALSE(fscan_listing_next(&l, &e));
      EXPECT_EQ(lowest_free_fd(), free_fd);
    }
  }
  for (int after : {0, 20, 40}) {
    SCOPED_TRACE(after);
    g_fail_after = after;
    fscan_listing_t l;
    fscan_listing_init(&l);
    fscan_listing_begin(&l, open_dir(dir_), dir_.c_str(), false, failing_readdir);
    l.run_size = 8;
    uint32_t read = 0;
    errno = 0;
    EXPECT_EQ(fscan_listing_read(&l, only_files, &read, 1000), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(l.stream, nullptr);
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(lowest_free_fd(), free_fd);
  }
}

}  // namespace
