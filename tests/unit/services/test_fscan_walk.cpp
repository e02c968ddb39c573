// The resumable protected-path walk of the file scan, on fixture trees.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common.h"
#include "fscan_test_util.h"
#include "fscan_walk.h"
#include "log_capture.h"
#include "tav_limits.h"

namespace {

class FscanWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.ok());
    fresh_walk();
  }
  std::vector<std::string> scan_list() const { return scan_dirs(g_fscan); }
  FixtureDir fx_;
};

TEST_F(FscanWalk, StatusSequenceOverDirectoriesAndAFile) {
  ASSERT_TRUE(fx_.file("tree/a.txt", "a"));
  ASSERT_TRUE(fx_.file("tree/b.txt", "b"));
  ASSERT_TRUE(fx_.file("tree/sub/c.txt", "c"));
  ASSERT_TRUE(fx_.file("inittab", "id:3:initdefault:\n"));
  // The missing path comes first to show that it costs no step: the first call already returns
  // tree/a.txt, and only the log tells that the path was looked at.
  ProtectedPaths table({fx_.path("missing"), fx_.path("tree"), fx_.path("inittab")});
  const std::vector<WalkStep> expected = {
      {2, fx_.path("tree/a.txt")}, {2, fx_.path("tree/b.txt")}, {1, ""},
      {2, fx_.path("tree/sub/c.txt")}, {1, ""},  // a directory done
      {1, ""},                                     // the protected directory done
      {2, fx_.path("inittab")},                    // a protected regular file
      {3, ""},
  };
  LogCapture log;
  EXPECT_EQ(walk_all(), expected);
  // Reaching status 3 rewinds the position and empties the list, so nothing of this walk is left
  // for the next one.
  EXPECT_EQ(g_fscan.protected_path_index, 0u);
  EXPECT_EQ(g_fscan.scan_path_count, 0u);
  EXPECT_TRUE(log.has("scan protected path: " + fx_.path("missing")));
  EXPECT_TRUE(log.has("dir " + fx_.path("missing") + " is not exist."));
  // The count includes the protected directory itself: tree and tree/sub make 2.
  EXPECT_TRUE(log.has("scan protected path: " + fx_.path("tree") + ", sub dirs: 2"));
  EXPECT_TRUE(log.has("scan sub dir: " + fx_.path("tree") + ", sub files: 2"));
  EXPECT_TRUE(log.has("scan sub dir: " + fx_.path("tree/sub") + ", sub files: 1"));

  // The next job walks the same way; so does one restarted in the middle of a walk.
  EXPECT_EQ(walk_all(), expected);
  // Four steps are a.txt, b.txt, the end of tree and sub/c.txt, so this walk is abandoned inside
  // tree/sub. The full walk after it must still give all eight steps from the start.
  EXPECT_EQ(walk_all(4).size(), 4u);
  EXPECT_EQ(walk_all(), expected);
}

// Names compare character by character, not as numbers and not ignoring case: "10" precedes "9"
// because '1' is below '9', and capitals come before '_', which comes before small letters.
TEST_F(FscanWalk, FilesOfADirectoryComeInAlphasortOrder) {
  for (const char *name : {"b", "B", "a", "_x", "10", "9", "A"}) ASSERT_TRUE(fx_.file(std::string("d/") + name, "x"));
  ProtectedPaths table({fx_.path("d")});
  std::vector<std::string> expected;
  for (const char *name : {"10", "9", "A", "B", "_x", "a", "b"}) expected.push_back(fx_.path(std::string("d/") + name));
  EXPECT_EQ(walk_paths(walk_all()), expected);
}

TEST_F(FscanWalk, DirectoriesInPreOrderWithSubdirectoriesDescending) {
  for (const char *f : {"r/f", "r/a/f", "r/a/x/f", "r/a/y/f", "r/b/f", "r/c/f"}) ASSERT_TRUE(fx_.file(f, f));
  ProtectedPaths table({fx_.path("r")});
  int status = 0;
  char path[TAV_PATH_SIZE] = {0};
  // The first call collects the whole directory list of the protected path before it returns the
  // first file, so the list can be checked after a single step.
  ASSERT_EQ(_get_report_file_item(path, &status), 0);
  // Siblings are in descending order, c before b before a, yet each parent stays ahead of its own
  // children: r/a is followed by r/a/y and r/a/x.
  const std::vector<std::string> dirs = {fx_.path("r"),   fx_.path("r/c"),   fx_.path("r/b"),
                                         fx_.path("r/a"), fx_.path("r/a/y"), fx_.path("r/a/x")};
  EXPECT_EQ(scan_list(), dirs);
  std::vector<std::string> files;
  for (const std::string &d : dirs) files.push_back(d + "/f");
  EXPECT_EQ(walk_paths(walk_all()), files);
}

TEST_F(FscanWalk, DirectoryWithOnlySubdirectoriesMakesNoCallOfItsOwn) {
  ASSERT_TRUE(fx_.file("r/s1/deeper/f1", "1"));
  ASSERT_TRUE(fx_.file("r/s2/f2", "2"));
  ProtectedPaths table({fx_.path("r")});
  // The list is r, r/s2, r/s1, r/s1/deeper. Neither r nor r/s1 holds a file, so neither yields a
  // status 1; the last two 1s close r/s1/deeper and then the protected path r.
  const std::vector<WalkStep> expected = {
      {2, fx_.path("r/s2/f2")}, {1, ""}, {2, fx_.path("r/s1/deeper/f1")}, {1, ""}, {1, ""}, {3, ""},
  };
  EXPECT_EQ(walk_all(), expected);
}

TEST_F(FscanWalk, ProtectedSymlinkToADirectoryIsFollowed) {
  ASSERT_TRUE(fx_.file("real/sub/f", "f"));
  ASSERT_EQ(symlink(fx_.path("real").c_str(), fx_.path("alias").c_str()), 0);
  // Both names lead to the same directory. Its file is reported once under each, with the path
  // spelled as in the table, so there is no merging of duplicates and no rewriting to the link's
  // target.
  ProtectedPaths table({fx_.path("alias"), fx_.path("real")});
  EXPECT_EQ(walk_paths(walk_all()),
            (std::vector<std::string>{fx_.path("alias/sub/f"), fx_.path("real/sub/f")}));
}

TEST_F(FscanWalk, OnlyRegularFilesAreReported) {
  ASSERT_TRUE(fx_.file("d/regular", "r"));
  ASSERT_TRUE(fx_.file("d/sub/inner", "i"));
  ASSERT_EQ(symlink("regular", fx_.path("d/link").c_str()), 0);
  ASSERT_EQ(symlink("sub", fx_.path("d/dirlink").c_str()), 0);
  ASSERT_EQ(mkfifo(fx_.path("d/fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(fx_.path("fifo").c_str(), 0644), 0);
  // Device nodes need root; without it the case runs with the other kinds only.
  if (geteuid() == 0) {
    ASSERT_EQ(mknod(fx_.path("d/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
  }
  // A socket bound by a relative name, whatever the length of the fixture path.
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  const int cwd = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(chdir(fx_.path("d").c_str()), 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "socket");
  const int bound = bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
  ASSERT_EQ(fchdir(cwd), 0);
  close(cwd);
  ASSERT_EQ(bound, 0);

  ProtectedPaths table({fx_.path("fifo"), fx_.path("d"), fx_.path("d/link")});
  // Listed with their types, or without them (typed then with fstatat, not following a
  // link): the same. The protected symbolic link to a file is taken for the file it names.
  for (auto read_entry : {static_cast<struct dirent *(*)(DIR *)>(nullptr), untyped_readdir}) {
    SCOPED_TRACE(read_entry ? "untyped" : "typed");
    g_fscan.read_entry = read_entry;
    EXPECT_EQ(walk_paths(walk_all()), (std::vector<std::string>{fx_.path("d/regular"),
                                                                  fx_.path("d/sub/inner"),
                                                                  fx_.path("d/link")}));
  }
  g_fscan.read_entry = nullptr;
  close(sock);
}

TEST_F(FscanWalk, NoSecondSlashAfterADirectoryEndingInOne) {
  ASSERT_TRUE(fx_.file("t/a", "a"));
  ASSERT_TRUE(fx_.file("t/s/b", "b"));
  ProtectedPaths table({fx_.path("t/")});
  EXPECT_EQ(walk_paths(walk_all()), (std::vector<std::string>{fx_.path("t/a"), fx_.path("t/s/b")}));
}

TEST_F(FscanWalk, ListGrowsFrom200To401SlotsOnThe200thDirectory) {
  // The list never shrinks; the fixture starts from a fresh one.
  ASSERT_EQ(g_fscan.scan_path_capacity, static_cast<uint32_t>(FSCAN_SCAN_PATHS_INITIAL));
  char name[32];
  for (int i = 0; i < 198; i++) {
    snprintf(name, sizeof name, "r/%03d", i);
    ASSERT_TRUE(fx_.dir(name));
  }
  ASSERT_TRUE(fx_.file("r/f", "f"));
  ProtectedPaths table({fx_.path("r")});
  int status = 0;
  char path[TAV_PATH_SIZE] = {0};
  ASSERT_EQ(_get_report_file_item(path, &status), 0);
  EXPECT_EQ(g_fscan.scan_path_count, 199u);
  EXPECT_EQ(g_fscan.scan_path_capacity, 200u);

  ASSERT_TRUE(fx_.dir("r/198"));
  status = 0;
  ASSERT_EQ(_get_report_file_item(path, &status), 0);
  EXPECT_EQ(g_fscan.scan_path_count, 200u);
  EXPECT_EQ(g_fscan.scan_path_capacity, 401u);
  const std::vector<std::string> list = scan_list();
  EXPECT_EQ(list[0], fx_.path("r"));
  EXPECT_EQ(list[1], fx_.path("r/198"));
  EXPECT_EQ(list[199], fx_.path("r/000"));
}

// Runs the walk from status 0 to its end on a thread with a small stack.
struct SmallStackWalk {
  std::vector<WalkStep> steps;
  std::vector<std::string> dirs;  // the directory list when the first file comes out
};

void *small_stack_walk(void *arg) {
  SmallStackWalk *w = static_cast<SmallStackWalk *>(arg);
  int status = 0;
  for (int i = 0; i < 100000; i++) {
    char path[TAV_PATH_SIZE] = {0};
    const int rc = _get_report_file_item(path, &status);
    if (rc == 0 && status == 2 && w->dirs.empty())
      w->dirs = scan_dirs(g_fscan);
    w->steps.push_back({rc != 0 ? rc : status, path});
    if (rc != 0 || status == 3) break;
  }
  return nullptr;
}

// Creates `depth` nested directories named `name` below `top`, without ever using a path
// longer than one name.
bool nest(const std::string &top, const char *name, size_t depth) {
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  for (size_t i = 0; fd >= 0 && i < depth; i++) {
    if (mkdirat(fd, name, 0755) != 0) break;
    // The child is opened before its parent is closed, so at most two descriptors are held here
    // however deep the nesting goes.
    const int next = openat(fd, name, O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST_F(FscanWalk, DeepTreeOnASmallStackAndOverlongPathsLeftOut) {
  ASSERT_TRUE(fx_.file("deep/f", "f"));
  const std::string top = fx_.path("deep");
  const size_t depth = (4000 - top.size()) / 2;
  ASSERT_TRUE(nest(top, "d", depth));
  std::string bottom = top;
  for (size_t i = 0; i < depth; i++) bottom += "/d";
  // Below the deepest level: one name that makes a path of exactly 4095 characters and one
  // a character longer, with a subtree of its own.
  const std::string fits(4095 - bottom.size() - 1, 'e');
  const std::string too_long(fits.size() + 1, 'g');
  ASSERT_EQ(mkdir((bottom + "/" + fits).c_str(), 0755), 0);
  // mkdir of an overlong path fails: create it relative to the deepest level.
  {
    const int cwd = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(chdir(top.c_str()), 0);
    for (size_t i = 0; i < depth; i++) ASSERT_EQ(chdir("d"), 0);
    ASSERT_EQ(mkdir(too_long.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((too_long + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(fchdir(cwd), 0);
    close(cwd);
  }

  LogCapture log;
  ProtectedPaths table({top});
  SmallStackWalk w;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, small_stack_walk, &w), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);

  ASSERT_EQ(w.dirs.size(), depth + 2);
  EXPECT_EQ(w.dirs.front(), top);
  EXPECT_EQ(w.dirs[depth], bottom);
  EXPECT_EQ(w.dirs.back(), bottom + "/" + fits);
  EXPECT_EQ(w.dirs.back().size(), 4095u);
  // The collection takes a call per FSCAN_LISTINGS_PER_CALL directories; each but the
  // last answers "again".
  const size_t collecting = (depth + 2 - 1) / FSCAN_LISTINGS_PER_CALL;
  ASSERT_GT(w.steps.size(), collecting);
  for (size_t i = 0; i < collecting; i++) EXPECT_EQ(w.steps[i], (WalkStep{1, ""}));
  EXPECT_EQ(w.steps[collecting], (WalkStep{2, fx_.path("deep/f")}));
  EXPECT_EQ(w.steps.back(), (WalkStep{3, ""}));
  EXPECT_NE(log.text().find("sub dir path too long, skipped: "), std::string::npos);
}

// A tmpfs mounted for one test and unmounted again.
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string &dir) : dir_(dir) {
    mounted_ = mount("tav-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") == 0;
    // Saved at once, before another call can change errno; it has a meaning only when the mount
    // failed.
    error_ = errno;
  }
  // Runs before the fixture's own members are destroyed, since the object is local to the test
  // body. The lazy unmount works even if a descriptor below the mount is still open.
  ~TmpfsMount() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_;
  int error_;
};

// Many directories are listed a bounded number per call: collecting them, and looking
// through those without files, each take calls of their own that answer "again"; the
// files come out as from a collection made at once.
TEST_F(FscanWalk, ManyDirectoriesAreListedABoundedNumberPerCall) {
  const int count = 2 * FSCAN_LISTINGS_PER_CALL + 452;
  for (int i = 0; i < count; i++) {
    char name[32];
    snprintf(name, sizeof name, "many/e%04d", i);
    ASSERT_TRUE(fx_.dir(name));
  }
  // Subdirectories go in descending order: e0000 is listed last, after all the others.
  ASSERT_TRUE(fx_.file("many/e0000/f1", "1"));
  ASSERT_TRUE(fx_.file("many/e0000/f2", "2"));
  ProtectedPaths table({fx_.path("many")});
  const std::vector<WalkStep> steps = walk_all();

  // Three calls collect the list (two answer "again"); the search for a directory with
  // files tries FSCAN_LISTINGS_PER_CALL directories a call (two more).
  const std::vector<WalkStep> expected = {
      {1, ""}, {1, ""}, {1, ""}, {1, ""},
      {2, fx_.path("many/e0000/f1")}, {2, fx_.path("many/e0000/f2")}, {1, ""}, {1, ""}, {3, ""}};
  EXPECT_EQ(steps, expected);

  _extract_dir(fx_.path("many").c_str());
  const std::vector<std::string> list = scan_list();
  ASSERT_EQ(list.size(), static_cast<size_t>(count + 1));
  EXPECT_EQ(list[1], fx_.path("many/e" + std::to_string(count - 1)));
  EXPECT_EQ(list.back(), fx_.path("many/e0000"));
}

TEST_F(FscanWalk, TmpfsIsListedButNotDescendedAndSkippedAsAProtectedDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs";
  ASSERT_TRUE(fx_.file("r/f", "f"));
  ASSERT_TRUE(fx_.dir("r/mnt"));
  TmpfsMount tmpfs(fx_.path("r/mnt"));
  // Root alone is not enough everywhere, for instance in a container without the right to mount.
  if (!tmpfs.mounted()) GTEST_SKIP() << "needs root: mount failed, errno " << tmpfs.error();
  ASSERT_TRUE(fx_.file("r/mnt/top", "t"));
  ASSERT_TRUE(fx_.file("r/mnt/inner/below", "b"));

  LogCapture log;
  {
    // Reached from its parent, the mount still has its own files reported, here r/mnt/top, but
    // r/mnt/inner is not entered.
    ProtectedPaths table({fx_.path("r")});
    EXPECT_EQ(walk_paths(walk_all()),
              (std::vector<std::string>{fx_.path("r/f"), fx_.path("r/mnt/top")}));
    EXPECT_TRUE(log.has(fx_.path("r/mnt") + " filesys type = 0x1021994")) << log.text();
  }
  {
    log.clear();
    ProtectedPaths table({fx_.path("r/mnt")});
    // Named in the table itself, the same mount gives nothing, not even a status 1 for a finished
    // protected path.
    EXPECT_EQ(walk_all(), (std::vector<WalkStep>{{3, ""}}));
    EXPECT_TRUE(log.has(fx_.path("r/mnt") + " filesys type = 0x1021994")) << log.text();
  }
}

// A directory of more entries than a call reads is read over several calls (each says
// "again"), then its files come out sorted as one listing; what is not a regular file is
// left out as ever.
TEST_F(FscanWalk, LargeDirectoryIsReadInBoundedPieces) {
  const int count = 2 * FSCAN_ENTRIES_PER_CALL + 100;
  ASSERT_TRUE(fx_.dir("wide"));
  std::vector<std::string> names;
  for (int i = 0; i < count; i++) {
    char name[32];
    snprintf(name, sizeof name, "%c%05d", "kbza"[i % 4], i);
    names.push_back(name);
    const std::string path = fx_.path("wide/") + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  ASSERT_TRUE(fx_.dir("wide/m-a-directory"));
  ASSERT_EQ(mkfifo(fx_.path("wide/m-a-pipe").c_str(), 0644), 0);
  std::sort(names.begin(), names.end());
  ProtectedPaths table({fx_.path("wide")});
  const std::vector<WalkStep> steps = walk_all();

  ASSERT_GT(steps.size(), 2u);
  EXPECT_EQ(steps[0], (WalkStep{1, ""}));
  EXPECT_EQ(steps[1], (WalkStep{1, ""}));
  std::vector<std::string> want;
  for (const std::string &n : names) want.push_back(fx_.path("wide/") + n);
  EXPECT_EQ(walk_paths(steps), want);
  EXPECT_EQ(steps.back(), (WalkStep{3, ""}));
}

// Makes `count` empty subdirectories of `dir` with names of mixed case, so that their
// order is the sort's and not the order they were made in; returns the names.
std::vector<std::string> make_subdirs(const std::string &dir, int count) {
  std::vector<std::string> names;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  for (int i = 0; i < count; i++) {
    char name[32];
    snprintf(name, sizeof name, "%c%05d", "kBza"[i % 4], i);
    if (mkdirat(fd, name, 0755) != 0) break;
    names.push_back(name);
  }
  close(fd);
  return names;
}

// A directory of more subdirectories than a call reads entries is collected over several
// calls, none of which reads more than FSCAN_ENTRIES_PER_CALL entries; the directory list
// and the files come out as from a sorted walk made at once.
TEST_F(FscanWalk, ManySubdirectoriesAreCollectedWithinTheEntriesOfACall) {
  const int count = 40000;
  ASSERT_TRUE(fx_.file("subs/top", "t"));
  const std::string top = fx_.path("subs");
  std::vector<std::string> names = make_subdirs(top, count);
  ASSERT_EQ(names.size(), static_cast<size_t>(count));
  std::sort(names.begin(), names.end());
  std::vector<std::string> dirs = {top}, files = {top + "/top"};
  int with_file = 0;
  for (size_t i = names.size(); i-- > 0;) {
    dirs.push_back(top + "/" + names[i]);
    if (i % 7919 == 0) {
      ASSERT_TRUE(fx_.file("subs/" + names[i] + "/f", names[i]));
      files.push_back(dirs.back() + "/f");
      with_file++;
    }
  }
  ProtectedPaths table({top});

  std::vector<WalkStep> steps;
  std::vector<uint32_t> reads;
  std::vector<std::string> listed;
  int status = 0;
  while (status != 3 && steps.size() < 100000) {
    char path[TAV_PATH_SIZE] = {0};
    ASSERT_EQ(_get_report_file_item(path, &status), 0);
    reads.push_back(g_fscan.entries_read);
    if (status == 2 && listed.empty()) listed = scan_list();
    steps.push_back({status, path});
  }
  ASSERT_EQ(steps.back(), (WalkStep{3, ""}));
  EXPECT_EQ(listed, dirs);
  EXPECT_EQ(walk_paths(steps), files);
  // The first call spends all of its entries on the top directory's listing.
  EXPECT_EQ(reads.front(), static_cast<uint32_t>(FSCAN_ENTRIES_PER_CALL));
  EXPECT_LE(*std::max_element(reads.begin(), reads.end()), static_cast<uint32_t>(FSCAN_ENTRIES_PER_CALL));
  // Every directory is read once while collecting and once while looking for files: the
  // top one ("." and "..", its file and the subdirectories), each subdirectory ("." and
  // "..", and a file in some).
  uint64_t total = 0;
  for (uint32_t r : reads) total += r;
  EXPECT_EQ(total, 2u * ((count + 3) + 2u * count + with_file));
  const size_t collecting = std::find(steps.begin(), steps.end(), WalkStep{2, top + "/top"}) - steps.begin();
  ASSERT_LT(collecting, steps.size());
  for (size_t i = 0; i < collecting; i++) EXPECT_EQ(steps[i], (WalkStep{1, ""})) << i;
}

// The subdirectories read so far, and the stream they are read from, go with a run that
// is started over or fails in the middle of the listing.
TEST_F(FscanWalk, PartialSubdirectoryListingGoesWithTheRun) {
  const std::string top = fx_.path("subs");
  ASSERT_TRUE(fx_.dir("subs"));
  ASSERT_EQ(make_subdirs(top, FSCAN_ENTRIES_PER_CALL + 500).size(), FSCAN_ENTRIES_PER_CALL + 500u);
  ASSERT_TRUE(fx_.file("subs/z00003/f", "f"));
  ProtectedPaths table({top});
  const std::vector<std::string> all = {top + "/z00003/f"};
  LogCapture log;
  tav_log_reopen();  // the logger keeps its day file open between lines
  const int free_fd = lowest_free_fd();
  // One call into the walk: the top directory's listing is under way.
  auto first_call = [&]() {
    int status = 0;
    char path[TAV_PATH_SIZE] = {0};
    ASSERT_EQ(_get_report_file_item(path, &status), 0);
    ASSERT_EQ(status, 1);
    ASSERT_NE(g_fscan.collect.reading_path, nullptr);
    EXPECT_EQ(g_fscan.collect.reading_path, top);
    EXPECT_NE(g_fscan.collect.reading.stream, nullptr);
    EXPECT_GT(g_fscan.collect.reading.count, 0u);
  };

  first_call();
  EXPECT_EQ(walk_paths(walk_all()), all);  // started over: from the top again
  tav_log_reopen();
  EXPECT_EQ(lowest_free_fd(), free_fd);

  first_call();
  {
    // The rest of the top listing comes from the stream already open; once it is closed
    // its number is above the limit, and the first subdirectory cannot be opened. The
    // logger's file is open since the first call.
    DescriptorLimit limit(free_fd);
    int status = 1;
    char path[TAV_PATH_SIZE] = {0};
    EXPECT_EQ(_get_report_file_item(path, &status), -1);
  }
  EXPECT_TRUE(log.has("file scan run failed at " + top + "/z16882: Too many open files")) << log.text().substr(log.text().size() > 1500 ? log.text().size() - 1500 : 0);
  EXPECT_EQ(g_fscan.collect.reading_path, nullptr);
  EXPECT_EQ(g_fscan.collect.reading.stream, nullptr);
  EXPECT_EQ(g_fscan.collect.depth, 0u);
  EXPECT_EQ(g_fscan.scan_path_count, 0u);
  tav_log_reopen();
  EXPECT_EQ(lowest_free_fd(), free_fd);
  EXPECT_EQ(walk_paths(walk_all()), all);
}

// A subdirectory that its parent listed as a directory but that is a symbolic link by the
// time the collection gets to it is not looked into: nothing below the link's target is
// reported, as nothing of a linked directory's own files is.
TEST_F(FscanWalk, SubdirectorySwappedForALinkIsNotCollected) {
  ASSERT_TRUE(fx_.file("outside/g", "g"));
  ASSERT_TRUE(fx_.file("outside/inner/f", "f"));
  ASSERT_TRUE(fx_.dir("tree"));
  std::vector<std::string> names = make_subdirs(fx_.path("tree"), FSCAN_LISTINGS_PER_CALL + 10);
  ASSERT_EQ(names.size(), FSCAN_LISTINGS_PER_CALL + 10u);
  std::sort(names.begin(), names.end());
  const std::string swapped = "tree/" + names[0], kept = "tree/" + names[1];
  ASSERT_TRUE(fx_.file(swapped + "/h", "h"));
  ASSERT_TRUE(fx_.file(kept + "/k", "k"));
  ProtectedPaths table({fx_.path("tree")});
  int status = 0;
  char path[TAV_PATH_SIZE] = {0};
  ASSERT_EQ(_get_report_file_item(path, &status), 0);
  ASSERT_EQ(status, 1);  // the lowest names are still to be collected
  ASSERT_TRUE(remove_deep(fx_.path(swapped)));
  ASSERT_EQ(symlink(fx_.path("outside").c_str(), fx_.path(swapped).c_str()), 0);

  std::vector<std::string> paths;
  while (status != 3) {
    char next[TAV_PATH_SIZE] = {0};
    ASSERT_EQ(_get_report_file_item(next, &status), 0);
    if (status == 2) paths.push_back(next);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{fx_.path(kept + "/k")}));
}

// A collection stopped in the middle of a level (part of its subdirectories in the
// directory list, their names still the level's) by a run started over, or by a failed
// one: all of it is freed (the sanitizer build finds what would leak), and the next run
// collects the same list.
TEST_F(FscanWalk, CollectionStoppedInTheMiddleOfALevelGoesWithTheRun) {
  const std::string top = fx_.path("tree");
  ASSERT_TRUE(fx_.dir("tree"));
  std::vector<std::string> names = make_subdirs(top, FSCAN_LISTINGS_PER_CALL + 10);
  ASSERT_EQ(names.size(), FSCAN_LISTINGS_PER_CALL + 10u);
  std::sort(names.begin(), names.end());
  ASSERT_TRUE(fx_.file("tree/" + names[3] + "/f", "f"));
  ProtectedPaths table({top});
  std::vector<std::string> dirs = {top};
  for (size_t i = names.size(); i-- > 0;) dirs.push_back(top + "/" + names[i]);
  const int free_fd = lowest_free_fd();
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed" : "started over");
    int status = 0;
    char path[TAV_PATH_SIZE] = {0};
    ASSERT_EQ(_get_report_file_item(path, &status), 0);
    ASSERT_EQ(status, 1);
    ASSERT_EQ(g_fscan.collect.depth, 1u);
    EXPECT_EQ(g_fscan.scan_path_count, FSCAN_LISTINGS_PER_CALL + 1u);
    if (fail) {
      fscan_fail_run(top.c_str(), ENOMEM);
      EXPECT_EQ(g_fscan.collect.depth, 0u);
      EXPECT_EQ(g_fscan.scan_path_count, 0u);
      EXPECT_EQ(g_fscan.scan_names.blocks, nullptr);
    }
    std::vector<std::string> listed;
    std::vector<std::string> files;
    for (status = 0; status != 3;) {
      char next[TAV_PATH_SIZE] = {0};
      ASSERT_EQ(_get_report_file_item(next, &status), 0);
      if (status == 2 && listed.empty()) listed = scan_dirs(g_fscan);
      if (status == 2) files.push_back(next);
    }
    EXPECT_EQ(listed, dirs);
    EXPECT_EQ(files, (std::vector<std::string>{top + "/" + names[3] + "/f"}));
    EXPECT_EQ(lowest_free_fd(), free_fd);
  }
}

TEST_F(FscanWalk, TwoWalkRecordsGoTheirOwnWay) {
  ASSERT_TRUE(fx_.file("one/a", "a"));
  ASSERT_TRUE(fx_.file("one/sub/b", "b"));
  ASSERT_TRUE(fx_.file("two/x", "x"));
  ASSERT_TRUE(fx_.file("two/y", "y"));
  const std::string one = fx_.path("one"), two = fx_.path("two");
  const char *table_one[] = {one.c_str()};
  const char *table_two[] = {two.c_str()};
  fscan_state_t w1, w2;
  fscan_state_init(&w1);
  fscan_state_init(&w2);
  fscan_walk_set_paths(&w1, table_one, 1);
  fscan_walk_set_paths(&w2, table_two, 1);
  ASSERT_EQ(fscan_walk_init(&w1), 0);
  ASSERT_EQ(fscan_walk_init(&w2), 0);

  std::vector<WalkStep> steps1, steps2;
  int status1 = 0, status2 = 0;
  for (int i = 0; i < 20 && (status1 != 3 || status2 != 3); i++) {
    for (auto [w, status, steps] : {std::make_tuple(&w1, &status1, &steps1), std::make_tuple(&w2, &status2, &steps2)}) {
      if (*status == 3) continue;
      char path[TAV_PATH_SIZE] = {0};
      ASSERT_EQ(fscan_walk_next(w, path, status), 0);
      steps->push_back({*status, path});
    }
  }
  EXPECT_EQ(steps1, (std::vector<WalkStep>{{2, fx_.path("one/a")}, {1, ""}, {2, fx_.path("one/sub/b")}, {1, ""},
                                           {1, ""}, {3, ""}}));
  EXPECT_EQ(steps2, (std::vector<WalkStep>{{2, fx_.path("two/x")}, {2, fx_.path("two/y")}, {1, ""}, {1, ""},
                                           {3, ""}}));
  EXPECT_EQ(g_fscan.protected_path_index, 0u);
  EXPECT_EQ(g_fscan.scan_path_count, 0u);
  fscan_walk_release(&w1);
  fscan_walk_release(&w2);
  EXPECT_EQ(w1.scan_paths, nullptr);
}

TEST_F(FscanWalk, ResetGivesBackEverythingTheWalkHolds) {
  ASSERT_TRUE(fx_.file("d/a", "a"));
  ASSERT_TRUE(fx_.file("d/b", "b"));
  ASSERT_TRUE(fx_.file("image/d/c", "c"));
  const int free_fd = lowest_free_fd();
  fscan_set_root(fx_.path("image").c_str());
  ProtectedPaths table({fx_.path("d")});
  // The root is cleared before the walk starts, so that d names the fixture's directory and not
  // the one below image.
  fscan_set_root(nullptr);
  int status = 0;
  char path[TAV_PATH_SIZE] = {0};
  ASSERT_EQ(_get_report_file_item(path, &status), 0);  // d's listing is open
  ASSERT_EQ(status, 2);
  // Set again after the step, so that the reset meets an open listing and an open root at the same
  // time.
  fscan_set_root(fx_.path("image").c_str());

  fscan_reset();
  EXPECT_EQ(lowest_free_fd(), free_fd);  // the listed directory and the root are closed
  EXPECT_EQ(g_fscan.scan_paths, nullptr);
  EXPECT_EQ(g_fscan.scan_path_capacity, 0u);
  status = 0;
  EXPECT_EQ(_get_report_file_item(path, &status), -1);  // no list until the init

  // The daemon's table and no root: a walk of the machine's own protected paths would
  // follow, so the fixture table is set again to look at the state only.
  EXPECT_EQ(g_fscan.paths, g_protected_paths);
  EXPECT_EQ(g_fscan.path_count, static_cast<uint32_t>(FSCAN_PROTECTED_PATH_COUNT));
  EXPECT_FALSE(g_fscan.root.set);
  // The reset released the list, and without this call every step would go on returning -1.
  ASSERT_EQ(_fscan_walk_init(), 0);
  ProtectedPaths again({fx_.path("d")});
  EXPECT_EQ(walk_paths(walk_all()), (std::vector<std::string>{fx_.path("d/a"), fx_.path("d/b")}));
}

TEST_F(FscanWalk, NullArguments) {
  int status = 0;
  char path[TAV_PATH_SIZE] = {0};
  EXPECT_EQ(_get_report_file_item(nullptr, &status), -2);
  // The -2 keeps a wrong call apart from the -1 of a walk that failed or has no list.
  EXPECT_EQ(_get_report_file_item(path, nullptr), -2);
}

// The walk follows the table's order, so moving an entry changes the order of the reports just as
// adding or removing one changes their content.
TEST(FscanTables, ProtectedPathsAndSkippedFilesystems) {
  const std::vector<std::string> expected = {
      "/lib",         "/lib64",       "/usr/lib",     "/usr/lib64",      "/system/lib",
      "/system/lib64", "/bin",        "/sbin",        "/usr/bin",        "/usr/sbin",
      "/usr/libexec", "/system/bin",  "/system/xbin", "/system/tav/bin", "/system/sbin",
      "/etc/init.d",  "/etc/systemd", "/etc/inittab", "/etc/sysconfig",  "/etc/sysctl.d"};
  EXPECT_EQ(std::vector<std::string>(g_protected_paths, g_protected_paths + FSCAN_PROTECTED_PATH_COUNT),
            expected);
  EXPECT_EQ(g_special_fstype[0], 0x9fa0ul);
  EXPECT_EQ(g_special_fstype[1], 0x62656572ul);
  // The type that the tmpfs test expects to find in the log.
  EXPECT_EQ(g_special_fstype[2], 0x1021994ul);
}

}  // namespace
