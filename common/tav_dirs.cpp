// The home and data directories: derived from the executable's path and the
// configuration, the paths below the data directory, and their creation at start-up.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"
#include "common_internal.h"

namespace {

constexpr char kDefaultHome[] = "/system/tav/";
constexpr char kDefaultData[] = "/data/tav/";
constexpr char kSocketDir[] = "/dev/socket";
constexpr char kExeMarker[] = "/bin/tavd";
constexpr char kSbinExeMarker[] = "/sbin/tavd";

// A heap copy of len bytes of text (or of the default when that is empty), ending in "/".
char *dir_text(const char *text, size_t len, const char *def) {
  if (!text || len == 0) text = def, len = strlen(def);
  bool slash = text[len - 1] == '/';
  char *out = static_cast<char *>(malloc(len + (slash ? 1 : 2)));
  if (!out) return nullptr;
  memcpy(out, text, len);
  if (!slash) out[len++] = '/';
  out[len] = '\0';
  return out;
}

// Stores a derived text in one of the fixed-size directory buffers (cut to fit).
void store(char *dst, const char *text) { snprintf(dst, TAV_PATH_SIZE, "%s", text ? text : ""); }

// A path below a directory; false when it doesn't fit a path buffer.
bool join(char *dst, const char *dir, const char *name) {
  int n = snprintf(dst, TAV_PATH_SIZE, "%s%s", dir, name);
  return n >= 0 && n < TAV_PATH_SIZE;
}

bool exists(const char *path) { return access(path, F_OK) == 0; }

// Everything the daemon writes is for its own user: the installation id and logs that
// record what peers did. The local socket's directory and the parents of the data
// directory are shared with other programs and keep 0755.
constexpr mode_t kSharedDirMode = 0755;
constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// Gives an existing directory of the daemon exactly the private mode, whatever the umask
// was when it was made and whatever an earlier version left. A shared directory named as
// the data directory by mistake (the root, or one with the sticky bit such as /tmp) is
// left as it is: closing it would lock every other user out of it.
void make_private(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & 07777) == kPrivateDirMode) return;
  if ((st.st_mode & S_ISVTX) || strcmp(path, "/") == 0) {
    tav_log_at(TAV_LOG_WARNING, "%s is a shared directory, its mode %o is left as it is", path,
                    static_cast<unsigned>(st.st_mode & 07777));
    return;
  }
  if (chmod(path, kPrivateDirMode) != 0) {
    tav_log_at(TAV_LOG_WARNING, "chmod %s failed, errno: %d", path, errno);
  }
}

// Log files an earlier version left readable by others are closed at start; the logger
// gives every file it opens the private mode.
void make_log_files_private(const char *log_dir) {
  DIR *dir = opendir(log_dir);
  if (!dir) return;
  const int dfd = dirfd(dir);
  while (struct dirent *entry = readdir(dir)) {
    if (!strstr(entry->d_name, "tav-log-")) continue;
    struct stat st;
    if (fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & 07777) != kPrivateFileMode) fchmodat(dfd, entry->d_name, kPrivateFileMode, 0);
  }
  closedir(dir);
}

// Creation failures are not reported by themselves: what counts is whether the
// directory is there afterwards.
// A missing directory is logged, its path left in failed (when given) and errno kept.
int missing_dir(const char *path, char *failed, size_t size) {
  const int why = errno;
  tav_log_at(TAV_LOG_WARNING, "access %s failed, errno: %d", path, why);
  if (failed && size > 0) snprintf(failed, size, "%s", path);
  errno = why;
  return -1;
}

int make_dir_checked(const char *path, mode_t mode, char *failed, size_t size) {
  if (mkdir(path, mode) == 0) chmod(path, mode);
  if (exists(path)) return 0;
  return missing_dir(path, failed, size);
}

// Creates an absolute directory and every missing parent, logging each prefix. The
// parents are shared directories; the data directory itself is private.
void make_dirs(const char *path) {
  tav_log_to_file("make_dirs: %s", path);
  char prefix[TAV_PATH_SIZE];
  for (const char *slash = strchr(path + 1, '/'); slash; slash = strchr(slash + 1, '/')) {
    size_t index = static_cast<size_t>(slash - path);
    if (index >= sizeof prefix) break;
    memcpy(prefix, path, index);
    prefix[index] = '\0';
    tav_log_to_file("index: %zu, path_create: %s", index, prefix);
    // The last prefix is the data directory itself when its text ends in "/".
    bool is_data_dir = slash[1] == '\0';
    mode_t mode = is_data_dir ? kPrivateDirMode : kSharedDirMode;
    if (mkdir(prefix, mode) == 0) chmod(prefix, mode);
  }
  if (mkdir(path, kPrivateDirMode) == 0) chmod(path, kPrivateDirMode);
}

}  // namespace

char *tav_home_from_link_target(const char *target) {
  if (!target) return dir_text(nullptr, 0, kDefaultHome);
  // Keep everything up to and including the slash before "bin/tavd" (or "sbin/tavd",
  // whichever comes first).
  const char *marker = strstr(target, kExeMarker);
  const char *sbin = strstr(target, kSbinExeMarker);
  if (sbin && (!marker || sbin < marker)) marker = sbin;
  size_t len = marker ? static_cast<size_t>(marker - target) + 1 : strlen(target);
  return dir_text(target, len, kDefaultHome);
}

char *get_tav_home(void) {
  if (g_tav_home[0]) return dir_text(g_tav_home, strlen(g_tav_home), kDefaultHome);
  char target[TAV_PATH_SIZE] = {0};
  if (readlink("/proc/self/exe", target, sizeof target - 1) < 0) target[0] = '\0';
  return tav_home_from_link_target(target);
}

char *get_tav_data(void) { return dir_text(g_tav_data, strlen(g_tav_data), kDefaultData); }

int init_tav_pathes(void) {
  if (!g_tav_home[0]) {
    char *home = get_tav_home();
    store(g_tav_home, home);
    free(home);
  }
  if (!g_tav_data[0]) {
    char *data = get_tav_data();
    store(g_tav_data, data);
    free(data);
  }
  if (!g_tav_home[0] || !g_tav_data[0]) return -1;

  // A data directory so long that the paths below it would be cut is refused rather
  // than letting the daemon write to a truncated, unrelated path.
  struct {
    char *dst;
    const char *dir;
    const char *name;
    const char *label;  // the path's name in its log line
  } paths[] = {
      {g_data_dot_install_dir, g_tav_data, ".installation/", "g_data_dot_install_dir"},
      {g_data_tmp_dir, g_tav_data, "tmp/", "g_data_tmp_dir"},
      {g_data_log_dir, g_tav_data, "log/", "g_data_log_dir"},
      {g_data_install_id_file, g_data_dot_install_dir, "id", "g_data_install_id_file"},
  };
  for (const auto &p : paths) {
    if (!join(p.dst, p.dir, p.name)) {
      p.dst[0] = '\0';
      return -1;
    }
    tav_log_to_file("%s: %s", p.label, p.dst);
  }
  return 0;
}

int tav_make_common_dirs_in(const char *socket_dir, char *failed, size_t size) {
  if (make_dir_checked(socket_dir, kSharedDirMode, failed, size) != 0) return -1;
  // A relative data directory is never created: it has to exist already.
  if (g_tav_data[0] == '/' && !exists(g_tav_data)) make_dirs(g_tav_data);
  if (!exists(g_tav_data)) return missing_dir(g_tav_data, failed, size);
  make_private(g_tav_data);
  const char *subdirs[] = {g_data_dot_install_dir, g_data_tmp_dir, g_data_log_dir};
  for (const char *dir : subdirs) {
    if (make_dir_checked(dir, kPrivateDirMode, failed, size) != 0) return -1;
    make_private(dir);
  }
  make_log_files_private(g_data_log_dir);
  return 0;
}

int make_common_dirs(char *failed, size_t size) { return tav_make_common_dirs_in(kSocketDir, failed, size); }

bool getPathByPid(int32_t pid, char *buf, int32_t size) {
  if (!buf || size <= 1) return false;
  char link[64];
  snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  ssize_t n = readlink(link, buf, static_cast<size_t>(size) - 1);
  if (n < 0) return false;
  buf[n] = '\0';
  return true;
}
