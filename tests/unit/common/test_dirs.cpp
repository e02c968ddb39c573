// Tests of the home and data directories and their creation.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common_fixture.h"

namespace {

// Checks where the home and data directories come from, how the paths below them are built, and
// which directories are created with which modes. A test writes the process-wide texts with
// set_text, runs one function and compares the returned text, the globals, the modes on disk or
// the log. Heap texts from the getters pass through take, which copies and frees them and makes a
// null visible as "<null>". The creation tests fill the paths themselves through use_data, and the
// log capture shows which step was reached.
std::string take(char *heap_text) {
  std::string text = heap_text ? heap_text : "<null>";
  free(heap_text);
  return text;
}

// dst must be an array of TAV_PATH_SIZE bytes, since the pointer doesn't carry its size; a longer
// text is cut.
void set_text(char *dst, const std::string &text) { snprintf(dst, TAV_PATH_SIZE, "%s", text.c_str()); }

// The permission bits of a directory, or -1 when it is none.
int dir_mode(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  // 07777 keeps the sticky bit as well, so 01777 can be told from 0777.
  return static_cast<int>(st.st_mode & 07777);
}

// Takes an entry of any type and, through lstat, gives the mode of a link itself.
int file_mode(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Sets the process's file creation mask for the life of one object.
struct Umask {
  // umask returns the mask it replaces, so one call both sets and saves.
  explicit Umask(mode_t mask) : saved(umask(mask)) {}
  ~Umask() { umask(saved); }
  mode_t saved;
};

struct HomeCase {
  const char *target;
  const char *home;
};

class HomeFromLinkTarget : public ::testing::TestWithParam<HomeCase> {};

TEST_P(HomeFromLinkTarget, CutsAfterTheSlashBeforeBinTavd) {
  EXPECT_EQ(take(tav_home_from_link_target(GetParam().target)), GetParam().home);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HomeFromLinkTarget,
    ::testing::Values(HomeCase{"/system/tav/bin/tavd", "/system/tav/"},
                      HomeCase{"/opt/x/bin/tavd", "/opt/x/"},
                      HomeCase{"/usr/local/sbin/agent", "/usr/local/sbin/agent/"},
                      HomeCase{"/bin/tavd", "/"},
                      HomeCase{"/a/bin/tavd/b/bin/tavd", "/a/"},   // the first occurrence
                      HomeCase{"/opt/y/bin/tavd.new", "/opt/y/"},  // cut, whatever follows
                      HomeCase{"/opt/z/", "/opt/z/"},
                      HomeCase{"/usr/sbin/tavd", "/usr/"},
                      HomeCase{"/usr/local/sbin/tavd", "/usr/local/"},
                      HomeCase{"/a/sbin/tavd/bin/tavd", "/a/"},    // sbin first
                      HomeCase{"/a/bin/tavd/sbin/tavd", "/a/"},    // bin first
                      HomeCase{"", "/system/tav/"},
                      HomeCase{nullptr, "/system/tav/"}));

struct ConfigPathCase {
  const char *home;
  const char *path;
};

class ConfigPathOfHome : public ::testing::TestWithParam<ConfigPathCase> {};

// A daemon the package put in /usr/sbin reads the system's configuration directory; every
// other home keeps its configuration below itself.
TEST_P(ConfigPathOfHome, IsBelowTheHomeButForTheSystemsOwn) {
  char path[TAV_PATH_SIZE];
  tav_settings_path(GetParam().home, path, sizeof path);
  EXPECT_STREQ(path, GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigPathOfHome,
                         ::testing::Values(ConfigPathCase{"/usr/", "/etc/tavd/configure.ini"},
                                           ConfigPathCase{"/system/tav/", "/system/tav/etc/configure.ini"},
                                           ConfigPathCase{"/usr/local/", "/usr/local/etc/configure.ini"},
                                           ConfigPathCase{"/", "/etc/configure.ini"}));

class DirsTest : public CommonTest {};

TEST_F(DirsTest, HomeComesFromTheSetTextOrTheRunningExecutable) {
  set_text(g_tav_home, "/opt/set");
  EXPECT_EQ(take(get_tav_home()), "/opt/set/");

  // An empty text makes get_tav_home fall back to the running executable.
  g_tav_home[0] = '\0';
  char exe[TAV_PATH_SIZE] = {0};
  // readlink writes no NUL; the zeroed buffer and the one byte held back provide it.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string expected = exe;
  size_t bin = expected.find("/bin/tavd");
  // The test program may lie anywhere, so the expected text follows both branches of the rule; bin
  // + 1 keeps the slash.
  expected = bin == std::string::npos ? expected + "/" : expected.substr(0, bin + 1);
  EXPECT_EQ(take(get_tav_home()), expected);
}

struct DataCase {
  const char *name;
  const char *file;  // the configuration file; null: none
  const char *data;
};

class DataDirTest : public CommonTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(DataDirTest, DataComesFromTheReadFileOrTheDefault) {
  const DataCase &c = GetParam();
  const std::string path = tmp_.file("configure.ini");
  if (c.file) {
    ASSERT_TRUE(write_file(path, c.file));
  }
  static tav_settings_t settings;
  tav_settings_read(path.c_str(), &settings);
  EXPECT_STREQ(settings.data_dir, c.data);
  tav_settings_apply(&settings);
  EXPECT_EQ(take(get_tav_data()), c.data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataDirTest,
    ::testing::Values(DataCase{"ReadFile", "[system]\nTAV_DATA=/var/lib/tav\n", "/var/lib/tav/"},
                      DataCase{"NoFile", nullptr, "/data/tav/"},
                      DataCase{"UnreadFileIgnored", "[system]\nTAV_DATA=/var/lib/tav\nbad\n", "/data/tav/"},
                      DataCase{"EmptyValue", "[system]\nTAV_DATA=\n", "/data/tav/"},
                      DataCase{"Relative", "[system]\nTAV_DATA=rel/data\n", "rel/data/"}),
    [](const ::testing::TestParamInfo<DataCase> &p) { return std::string(p.param.name); });

TEST_F(DirsTest, PathsBelowADataDirectoryWithoutTrailingSlash) {
  set_text(g_tav_home, "/opt/x/");
  const std::string path = tmp_.file("configure.ini");
  ASSERT_TRUE(write_file(path, "[system]\nTAV_DATA = /var/lib/tav\n"));
  static tav_settings_t settings;
  ASSERT_EQ(tav_settings_read(path.c_str(), &settings), 0);
  tav_settings_apply(&settings);
  ASSERT_EQ(init_tav_pathes(), 0);
  EXPECT_STREQ(g_tav_data, "/var/lib/tav/");
  EXPECT_STREQ(g_data_dot_install_dir, "/var/lib/tav/.installation/");
  EXPECT_STREQ(g_data_tmp_dir, "/var/lib/tav/tmp/");
  EXPECT_STREQ(g_data_log_dir, "/var/lib/tav/log/");
  EXPECT_STREQ(g_data_install_id_file, "/var/lib/tav/.installation/id");
}

TEST_F(DirsTest, PathLinesReachTheLogOnceTheLogDirectoryIsKnown) {
  std::string data = tmp_.file("data/");
  ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
  set_text(g_tav_home, "/opt/x/");
  set_text(g_tav_data, data);
  g_data_log_dir[0] = '\0';
  ASSERT_EQ(init_tav_pathes(), 0);
  std::string text = read_file(data + "log/" + day_file_name());
  // The lines before it were held for it.
  EXPECT_NE(text.find("g_data_dot_install_dir"), std::string::npos);
  EXPECT_NE(text.find("g_data_tmp_dir"), std::string::npos);
  EXPECT_NE(text.find("] g_data_log_dir: " + data + "log/\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] g_data_install_id_file: " + data + ".installation/id\n"), std::string::npos);
}

TEST_F(DirsTest, DataPathTooLongForItsSubpathsIsRefused) {
  set_text(g_tav_home, "/opt/x/");
  // This text has TAV_PATH_SIZE - 8 characters and fits by itself, but ".installation/" adds 14,
  // which is 6 more than the array's size.
  set_text(g_tav_data, "/" + std::string(TAV_PATH_SIZE - 10, 'd') + "/");
  EXPECT_EQ(init_tav_pathes(), -1);
  // A refused path leaves an empty text, not a cut one that would name another directory.
  EXPECT_STREQ(g_data_dot_install_dir, "");
}

// Creation tests: the texts are set as init_tav_pathes would, and the log goes to the
// capture directory (which therefore also stands in for the log subdirectory).
class MakeDirsTest : public CommonTest {
 protected:
  // data must end in "/", since the names are appended to it directly.
  void use_data(const std::string &data) {
    set_text(g_tav_data, data);
    set_text(g_data_dot_install_dir, data + ".installation/");
    set_text(g_data_tmp_dir, data + "tmp/");
    set_text(g_data_log_dir, log_.dir());
  }
  std::string socket_dir() const { return tmp_.file("socket"); }
};

TEST_F(MakeDirsTest, MissingDataDirectoryIsCreatedWithItsParents) {
  std::string data = tmp_.file("a/b/");
  use_data(data);
  {
    // The modes are set explicitly: neither a strict nor an open umask changes them.
    Umask strict(077);
    ASSERT_EQ(tav_make_common_dirs_in(socket_dir().c_str()), 0);
  }
  // The socket directory and the parents are shared; the data directory and everything
  // in it are the daemon's own.
  EXPECT_EQ(dir_mode(socket_dir()), 0755);
  EXPECT_EQ(dir_mode(tmp_.file("a")), 0755);
  for (const std::string &dir : {data, data + ".installation/", data + "tmp/"}) {
    EXPECT_EQ(dir_mode(dir), 0700) << dir;
  }
  EXPECT_TRUE(log_.has("make_dirs: " + data));
  // Every slash from the second byte on names a prefix to create, the first one too.
  std::string root = tmp_.path();
  // The search starts at 1 because the prefix before the leading slash would be empty.
  size_t first = root.find('/', 1);
  EXPECT_TRUE(log_.has("index: " + std::to_string(first) + ", path_create: " + root.substr(0, first)));
  // The index is the slash's position and the prefix ends just before it. With data ending in
  // "a/b/", the slash after a is at size - 3 and the last one at size - 1.
  EXPECT_TRUE(log_.has("index: " + std::to_string(data.size() - 3) + ", path_create: " + tmp_.file("a")));
  EXPECT_TRUE(log_.has("index: " + std::to_string(data.size() - 1) + ", path_create: " + tmp_.file("a/b")));
}

TEST_F(MakeDirsTest, ExistingDataDirectoryIsNotWalked) {
  std::string data = tmp_.file("data/");
  ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
  use_data(data);
  {
    // With an empty mask nothing is taken off the requested modes, so 0700 below can't be owed to
    // the mask.
    Umask open_mask(0);
    ASSERT_EQ(tav_make_common_dirs_in(socket_dir().c_str()), 0);
  }
  EXPECT_EQ(dir_mode(data + ".installation/"), 0700);
  EXPECT_EQ(dir_mode(data + "tmp/"), 0700);
  EXPECT_EQ(log_.text().find("make_dirs"), std::string::npos);
}

TEST_F(MakeDirsTest, AllThreeSubdirectoriesIncludingTheLogDirectory) {
  std::string data = tmp_.file("full/");
  use_data(data);
  // Replaces the capture directory from use_data, so the third subdirectory lies below data as
  // well.
  set_text(g_data_log_dir, data + "log/");
  ASSERT_EQ(tav_make_common_dirs_in(socket_dir().c_str()), 0);
  EXPECT_EQ(dir_mode(data + "log/"), 0700);
}

// What an earlier version made with 0755 directories and 0755 or 0644 files is closed at
// start: the directories to 0700, the log files to 0600. Other files are left alone.
TEST_F(MakeDirsTest, ModesLeftByAnEarlierVersionAreTightened) {
  std::string data = tmp_.file("old/");
  std::string log = data + "log/";
  for (const std::string &dir : {data, data + ".installation/", data + "tmp/", log}) {
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The umask may reduce the mode given to mkdir, so chmod sets the exact starting point. tmp/
    // starts at 0777 to show that a directory open to everyone is closed too.
    ASSERT_EQ(chmod(dir.c_str(), dir == data + "tmp/" ? 0777 : 0755), 0);
  }
  // The names carry yesterday's date, so the log file written during this test is none of them and
  // their modes can change only through the tightening. notes.txt lies beside them but has no log
  // file's name, so it keeps 0644.
  struct {
    std::string name;
    mode_t before, after;
  } files[] = {
      {day_file_name(-1), 0755, 0600},
      {day_file_name(-1) + ".scr", 0644, 0600},
      {day_file_name(-1) + ".scr.1", 0755, 0600},
      {"notes.txt", 0644, 0644},
  };
  for (const auto &f : files) {
    ASSERT_TRUE(write_file(log + f.name, "x"));
    ASSERT_EQ(chmod((log + f.name).c_str(), f.before), 0);
  }
  use_data(data);
  set_text(g_data_log_dir, log);
  ASSERT_EQ(tav_make_common_dirs_in(socket_dir().c_str()), 0);
  for (const std::string &dir : {data, data + ".installation/", data + "tmp/", log}) {
    EXPECT_EQ(dir_mode(dir), 0700) << dir;
  }
  for (const auto &f : files) EXPECT_EQ(file_mode(log + f.name), static_cast<int>(f.after)) << f.name;
}

// A shared directory given as the data directory by mistake is not closed to everyone.
TEST_F(MakeDirsTest, SharedDataDirectoryKeepsItsMode) {
  std::string data = tmp_.file("shared/");
  ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
  // The leading 1 is the sticky bit, as on /tmp; it is set by chmod so that the umask has no say.
  ASSERT_EQ(chmod(data.c_str(), 01777), 0);
  use_data(data);
  ASSERT_EQ(tav_make_common_dirs_in(socket_dir().c_str()), 0);
  EXPECT_EQ(dir_mode(data), 01777);
  EXPECT_TRUE(log_.has(data + " is a shared directory, its mode 1777 is left as it is"));
  // The shared directory stays open, but what is created inside it is still private.
  EXPECT_EQ(dir_mode(data + "tmp/"), 0700);
}

TEST_F(MakeDirsTest, RelativeDataDirectoryIsNeverCreated) {
  std::string data = "tav-relative-data-that-does-not-exist/";
  // A relative name depends on the working directory, so the test first makes sure that nothing of
  // that name is there. Errno 2 in the log line is ENOENT.
  ASSERT_FALSE(path_exists(data));
  use_data(data);
  EXPECT_EQ(tav_make_common_dirs_in(socket_dir().c_str()), -1);
  EXPECT_FALSE(path_exists(data));
  EXPECT_TRUE(log_.has("access " + data + " failed, errno: 2"));
}

// The parent "missing" doesn't exist and is not created, unlike the parents of the data directory.
// The socket directory comes first, so the data directory must still be absent afterwards.
TEST_F(MakeDirsTest, SocketDirectoryThatCannotBeMadeStopsEverything) {
  std::string data = tmp_.file("data/");
  use_data(data);
  std::string sock = tmp_.file("missing/socket");
  EXPECT_EQ(tav_make_common_dirs_in(sock.c_str()), -1);
  EXPECT_TRUE(log_.has("access " + sock + " failed, errno: 2"));
  EXPECT_FALSE(path_exists(data));
}

// Only the data directory gets its parents made, so the absent "nowhere" makes .installation/
// fail. It comes before tmp/, and the absence of tmp/ shows that the work ended there.
TEST_F(MakeDirsTest, FirstMissingSubdirectoryIsReportedAndEndsTheWork) {
  std::string data = tmp_.file("data/");
  use_data(data);
  std::string bad = tmp_.file("nowhere/.installation/");
  set_text(g_data_dot_install_dir, bad);
  EXPECT_EQ(tav_make_common_dirs_in(socket_dir().c_str()), -1);
  EXPECT_TRUE(log_.has("access " + bad + " failed, errno: 2"));
  EXPECT_FALSE(path_exists(data + "tmp/"));
}

TEST(GetPathByPid, ReadsTheExecutableOfAProcess) {
  char expected[TAV_PATH_SIZE] = {0};
  ASSERT_GT(readlink("/proc/self/exe", expected, sizeof expected - 1), 0);
  char buf[TAV_PATH_SIZE];
  ASSERT_TRUE(getPathByPid(getpid(), buf, sizeof buf));
  EXPECT_STREQ(buf, expected);

  // Five bytes hold four characters and the NUL. A cut path still counts as success, while a size
  // of 0, which leaves no room for the NUL, and a null buffer give false.
  char small[5];
  ASSERT_TRUE(getPathByPid(getpid(), small, sizeof small));
  EXPECT_EQ(std::string(small), std::string(expected).substr(0, 4));
  EXPECT_FALSE(getPathByPid(getpid(), small, 0));
  EXPECT_FALSE(getPathByPid(getpid(), nullptr, 16));
}

TEST(GetPathByPid, EndedProcessGivesFalse) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running the exit handlers and stream flushes it inherited from
  // the test program.
  if (child == 0) _exit(0);
  int status = 0;
  // Once the child has been waited for, its pid no longer names a process, so there is no
  // executable link to read.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  char buf[TAV_PATH_SIZE];
  EXPECT_FALSE(getPathByPid(child, buf, sizeof buf));
}

}  // namespace
