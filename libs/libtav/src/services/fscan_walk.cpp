// Protected-path discovery of the file scan: collects the directories below a protected
// directory in pre-order and walks them one file per call, resumable between calls.
#include "fscan_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "common.h"

const char *const g_protected_paths[FSCAN_PROTECTED_PATH_COUNT] = {
    "/lib",         "/lib64",        "/usr/lib",        "/usr/lib64",   "/system/lib",
    "/system/lib64", "/bin",         "/sbin",           "/usr/bin",     "/usr/sbin",
    "/usr/libexec", "/system/bin",   "/system/xbin",    "/system/tav/bin", "/system/sbin",
    "/etc/init.d",  "/etc/systemd",  "/etc/inittab",    "/etc/sysconfig", "/etc/sysctl.d",
};

const unsigned long g_special_fstype[FSCAN_SPECIAL_FSTYPE_COUNT] = {
    0x9fa0,      // proc
    0x62656572,  // sysfs
    0x1021994,   // tmpfs
};

char **scan_paths;
uint32_t scan_path_count;
uint32_t scan_path_capacity;
uint32_t protected_path_index;
fscan_iterator_t fscan_iterator = {nullptr, 0, 0, nullptr, 0, 0, -1};

namespace {

// The file handed out last, for the hooks to open.
typedef struct {
  bool valid;
  const char *protected_path;  // a protected path that names a file; null for a listed file
  char name[NAME_MAX + 1];     // a listed file: its name in the iterator's directory
  ino_t ino;                   // the listing's d_ino (0: none given), or the protected path's
  dev_t dev;                   // the protected path's device
} walk_item_t;

walk_item_t g_item;

// The first thing of this call that was left out for want of descriptors or memory.
int g_lost_errno;
char g_lost_path[TAV_PATH_SIZE];

void note_lost(const char *path, int err) {
  if (g_lost_errno != 0) return;
  g_lost_errno = err;
  snprintf(g_lost_path, sizeof g_lost_path, "%s", path);
}

const char *const *g_walk_paths = g_protected_paths;
uint32_t g_walk_path_count = FSCAN_PROTECTED_PATH_COUNT;

// The walked device's "/" when a root is set: a descriptor on it for lookups inside it,
// and its path for kernels without openat2, where device paths are joined to it.
typedef struct {
  bool set;
  int fd;               // -1 when the root could not be opened: every walk call fails
  bool joined;          // no openat2: lookups go to `path` + device path
  char path[PATH_MAX];  // without a final "/"
} walk_root_t;

walk_root_t g_root = {false, -1, false, {0}};

// Opens a device path inside the root: links, ".." and absolute link targets resolve as on
// the device and never leave the root.
int open_beneath_root(const char *path, int flags) {
  if (g_root.joined) {
    char full[PATH_MAX];
    if (snprintf(full, sizeof full, "%s%s", g_root.path, path) >= (int)sizeof full) {
      errno = ENAMETOOLONG;
      return -1;
    }
    return open(full, flags);
  }
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_IN_ROOT;
  return static_cast<int>(syscall(SYS_openat2, g_root.fd, path, &how, sizeof how));
}

// open(2) of a device path.
int open_path(const char *path, int flags) {
  return g_root.set ? open_beneath_root(path, flags) : open(path, flags);
}

// stat(2) of a device path.
int stat_path(const char *path, struct stat *st) {
  if (!g_root.set) return stat(path, st);
  const int fd = open_beneath_root(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = fstat(fd, st);
  const int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

// scandir(3) of a device path.
int scan_dir(const char *dir, struct dirent ***list, int (*filter)(const struct dirent *)) {
  if (!g_root.set) return scandir(dir, list, filter, alphasort);
  const int fd = open_beneath_root(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int n = scandirat(fd, ".", list, filter, alphasort);
  const int saved = errno;
  close(fd);
  errno = saved;
  return n;
}

// statfs(2) of a device path.
int stat_fs(const char *dir, struct statfs *fs) {
  if (!g_root.set) return statfs(dir, fs);
  const int fd = open_beneath_root(dir, O_PATH | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = fstatfs(fd, fs);
  const int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

// access(2) with F_OK of a device path.
bool exists(const char *path) {
  if (!g_root.set) return access(path, F_OK) == 0;
  const int fd = open_beneath_root(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool is_dot_name(const char *name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// dir + "/" (unless dir already ends in one) + name into dst; returns the length the
// whole text needs, so a result of dst_size or more means it was cut.
size_t join_path(char *dst, size_t dst_size, const char *dir, const char *name) {
  const size_t len = strlen(dir);
  const char *sep = len > 0 && dir[len - 1] == '/' ? "" : "/";
  const int n = snprintf(dst, dst_size, "%s%s%s", dir, sep, name);
  return n < 0 ? dst_size : static_cast<size_t>(n);
}

void free_listing(struct dirent **list, uint32_t from, uint32_t count) {
  if (!list) return;
  for (uint32_t i = from; i < count; i++) free(list[i]);
  free(list);
}

void clear_iterator(void) {
  free_listing(fscan_iterator.files, fscan_iterator.file_index, fscan_iterator.file_count);
  if (fscan_iterator.dir_fd >= 0) close(fscan_iterator.dir_fd);
  memset(&fscan_iterator, 0, sizeof fscan_iterator);
  fscan_iterator.dir_fd = -1;
}

void empty_scan_paths(void) {
  for (uint32_t i = 0; i < scan_path_count; i++) {
    free(scan_paths[i]);
    scan_paths[i] = nullptr;
  }
  scan_path_count = 0;
}

// The walk's end state: the next call starts over at the first protected path.
void finish_walk(int *status) {
  protected_path_index = 0;
  clear_iterator();
  empty_scan_paths();
  *status = 3;
}

bool is_special_fs(unsigned long type) {
  for (unsigned long special : g_special_fstype)
    if (type == special) return true;
  return false;
}

// Whether the collection may look below `dir`: not when its filesystem cannot be read
// or is one of the skipped kinds.
bool may_descend(const char *dir) {
  struct statfs fs;
  if (stat_fs(dir, &fs) != 0) {
    const int err = errno;
    tav_log_to_file("statfs : %s, errno = %d", dir, err);
    if (fscan_out_of_resources(err)) note_lost(dir, err);
    return false;
  }
  const unsigned long type = static_cast<unsigned long>(fs.f_type);
  if (is_special_fs(type)) {
    tav_log_to_file("%s filesys type = 0x%lx", dir, type);
    return false;
  }
  return true;
}

// One level of the collection still to be worked through: a directory whose sorted
// subdirectories are visited from the last down to the first.
typedef struct {
  char *path;
  struct dirent **subdirs;
  int next;  // index of the next subdirectory to visit; -1 when done
} collect_level_t;

// The levels open at once, kept on the heap: a deep tree must not use the thread's stack.
typedef struct {
  collect_level_t *levels;
  size_t depth;
  size_t room;
} collect_stack_t;

void pop_level(collect_stack_t *stack) {
  collect_level_t *level = &stack->levels[--stack->depth];
  free_listing(level->subdirs, 0, static_cast<uint32_t>(level->next + 1));
  free(level->path);
}

// Opens the subdirectory listing of `dir` as a new level; a directory without
// subdirectories adds none.
void push_level(collect_stack_t *stack, const char *dir) {
  struct dirent **subdirs = nullptr;
  const int n = scan_dir(dir, &subdirs, _only_dirs);
  if (n <= 0) {
    if (n < 0 && fscan_out_of_resources(errno)) note_lost(dir, errno);
    if (n == 0) free(subdirs);
    return;
  }
  if (stack->depth == stack->room) {
    const size_t room = stack->room ? 2 * stack->room : 16;
    void *grown = realloc(stack->levels, room * sizeof *stack->levels);
    if (!grown) {
      tav_log_to_file("no memory, malloc scan_paths error.");
      note_lost(dir, ENOMEM);
      free_listing(subdirs, 0, static_cast<uint32_t>(n));
      return;
    }
    stack->levels = static_cast<collect_level_t *>(grown);
    stack->room = room;
  }
  char *path = strdup(dir);
  if (!path) {
    note_lost(dir, ENOMEM);
    free_listing(subdirs, 0, static_cast<uint32_t>(n));
    return;
  }
  stack->levels[stack->depth++] = {path, subdirs, n - 1};
}

// Opens the listing of regular files of `dir`, keeping the directory open so that its
// files are opened in the directory that was listed. The protected directory itself may
// be a link (it is followed); a directory found below it must still be one. Returns the
// number of files (0: none, or the directory cannot be listed), or -1 with errno when it
// cannot be listed for want of descriptors or memory.
int open_listing(fscan_iterator_t *it, const char *dir, bool follow) {
  const int fd = open_path(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return fscan_out_of_resources(errno) ? -1 : 0;
  struct dirent **files = nullptr;
  const int n = scandirat(fd, ".", &files, _only_files, alphasort);
  if (n <= 0) {
    const int err = errno;
    if (n == 0) free(files);
    close(fd);
    errno = err;
    return n < 0 && fscan_out_of_resources(err) ? -1 : 0;
  }
  it->files = files;
  it->file_index = 0;
  it->file_count = static_cast<uint32_t>(n);
  it->dir_fd = fd;
  return n;
}

// Back to the state at the start of a job.
void reset_walk(void) {
  protected_path_index = 0;
  clear_iterator();
  empty_scan_paths();
  g_item.valid = false;
  g_lost_errno = 0;
}

}  // namespace

bool fscan_out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

void fscan_fail_run(const char *path, int err) {
  // Released first: the log line needs a descriptor of its own.
  reset_walk();
  tav_log_to_file("file scan run failed at %s: %s", path, strerror(err));
}

int fscan_stat_item(struct stat *st) {
  if (!g_item.valid) {
    errno = ENOENT;
    return -1;
  }
  if (g_item.protected_path) return stat_path(g_item.protected_path, st);
  return fstatat(fscan_iterator.dir_fd, g_item.name, st, AT_SYMLINK_NOFOLLOW);
}

int fscan_open_item(int *fd, struct stat *st) {
  if (!g_item.valid) {
    errno = ENOENT;
    return -1;
  }
  // Non-blocking, so that a FIFO put in a file's place cannot stall the agent thread.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  const int opened = g_item.protected_path
                         ? open_path(g_item.protected_path, flags)
                         : openat(fscan_iterator.dir_fd, g_item.name, flags | O_NOFOLLOW);
  if (opened < 0) return -1;
  if (fstat(opened, st) != 0) {
    const int err = errno;
    close(opened);
    errno = err;
    return -1;
  }
  *fd = opened;
  return 0;
}

bool fscan_is_listed_item(const struct stat *st) {
  if (!g_item.valid) return false;
  if (g_item.protected_path) return st->st_dev == g_item.dev && st->st_ino == g_item.ino;
  return g_item.ino == 0 || st->st_ino == g_item.ino;
}

void fscan_set_protected_paths(const char *const *paths, uint32_t count) {
  g_walk_paths = paths ? paths : g_protected_paths;
  g_walk_path_count = paths ? count : FSCAN_PROTECTED_PATH_COUNT;
}

void fscan_set_root(const char *root) {
  if (g_root.fd >= 0) close(g_root.fd);
  g_root = {false, -1, false, {0}};
  if (!root || !*root) return;
  g_root.set = true;
  size_t len = strlen(root);
  while (len > 1 && root[len - 1] == '/') len--;  // "DIR/" and "DIR" are the same root
  if (len >= sizeof g_root.path) {
    tav_log_to_file("file scan root %s: path too long", root);
    return;
  }
  memcpy(g_root.path, root, len);
  if (len == 1 && root[0] == '/') len = 0;  // "/" joins to nothing
  g_root.path[len] = '\0';
  g_root.fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (g_root.fd < 0) {
    tav_log_to_file("file scan root %s cannot be opened: %s", root, strerror(errno));
    return;
  }
  const int probe = open_beneath_root("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (probe >= 0) {
    close(probe);
  } else if (errno == ENOSYS || errno == EPERM) {
    // An older kernel (or a filter) without openat2: a link with an absolute target then
    // resolves outside the root.
    g_root.joined = true;
    tav_log_to_file("file scan root %s: no openat2 (%s), paths are joined to the root", root,
                    strerror(errno));
  } else {
    tav_log_to_file("file scan root %s cannot be opened: %s", root, strerror(errno));
    close(g_root.fd);
    g_root.fd = -1;
  }
}

int _only_dirs(const struct dirent *entry) {
  return entry->d_type == DT_DIR && !is_dot_name(entry->d_name);
}

int _only_files(const struct dirent *entry) {
  return entry->d_type == DT_REG && !is_dot_name(entry->d_name);
}

int _fscan_walk_init(void) {
  scan_path_count = 0;
  scan_paths = static_cast<char **>(calloc(FSCAN_SCAN_PATHS_INITIAL, sizeof *scan_paths));
  // Without the list the capacity stays 0, so nothing can ever be stored through it.
  scan_path_capacity = scan_paths ? FSCAN_SCAN_PATHS_INITIAL : 0;
  if (!scan_paths) return -1;
  protected_path_index = 0;
  memset(&fscan_iterator, 0, sizeof fscan_iterator);
  fscan_iterator.dir_fd = -1;
  return 0;
}

void _add_scan_path(const char *path) {
  if (!path || !*path || !scan_paths) return;
  if (scan_path_count + 1 >= scan_path_capacity) {
    // Grow before the last free slot is taken; the old array stays on failure.
    const uint64_t room = 2ull * scan_path_capacity + 1;
    char **grown = room <= UINT32_MAX ? static_cast<char **>(calloc(room, sizeof *grown)) : nullptr;
    if (!grown) {
      tav_log_to_file("no memory, malloc scan_paths error.");
    } else {
      memcpy(grown, scan_paths, scan_path_count * sizeof *grown);
      free(scan_paths);
      scan_paths = grown;
      scan_path_capacity = static_cast<uint32_t>(room);
    }
  }
  char *copy = scan_path_count < scan_path_capacity ? strdup(path) : nullptr;
  if (copy)
    scan_paths[scan_path_count++] = copy;
  else
    note_lost(path, ENOMEM);
}

// Collects `dir` (when it may be descended into) and every directory below it, in
// pre-order: a directory, then each of its subdirectories from the last in name order to
// the first, each followed by its own tree. A subdirectory on a skipped filesystem is
// listed but not descended into; one whose path would not fit a path buffer is left out
// with its subtree.
void _extract_dir(const char *dir) {
  if (!dir || !*dir || !may_descend(dir)) return;
  _add_scan_path(dir);

  collect_stack_t stack = {nullptr, 0, 0};
  push_level(&stack, dir);
  char child[TAV_PATH_SIZE];
  while (stack.depth > 0) {
    collect_level_t *level = &stack.levels[stack.depth - 1];
    if (level->next < 0) {
      pop_level(&stack);
      continue;
    }
    struct dirent *entry = level->subdirs[level->next--];
    const bool fits = join_path(child, sizeof child, level->path, entry->d_name) < sizeof child;
    if (!fits) tav_log_to_file("sub dir path too long, skipped: %s/%s", level->path, entry->d_name);
    free(entry);
    if (!fits) continue;
    _add_scan_path(child);
    if (may_descend(child)) push_level(&stack, child);
  }
  free(stack.levels);
}

int _get_report_file_item(char *path, int *status) {
  if (!path || !status) return -2;
  if (!scan_paths) return -1;
  if (g_root.set && g_root.fd < 0) return -1;

  if (*status == 0) reset_walk();
  g_item.valid = false;

  if (!fscan_iterator.dirs || fscan_iterator.dir_count == 0) {
    for (;;) {
      if (protected_path_index >= g_walk_path_count) {
        finish_walk(status);
        return 0;
      }
      const char *entry = g_walk_paths[protected_path_index++];
      tav_log_to_file("scan protected path: %s", entry);
      if (!exists(entry)) {
        if (fscan_out_of_resources(errno)) {
          fscan_fail_run(entry, errno);
          return -1;
        }
        tav_log_to_file("dir %s is not exist.", entry);
        continue;
      }
      struct stat st;
      if (stat_path(entry, &st) != 0) {
        const int err = errno;
        tav_log_to_file("stat path %s failed, error: %s", entry, strerror(err));
        if (fscan_out_of_resources(err)) {
          fscan_fail_run(entry, err);
          return -1;
        }
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        empty_scan_paths();
        g_lost_errno = 0;
        _extract_dir(entry);
        if (g_lost_errno != 0) {
          char lost[TAV_PATH_SIZE];
          snprintf(lost, sizeof lost, "%s", g_lost_path);
          fscan_fail_run(lost, g_lost_errno);
          return -1;
        }
        if (scan_path_count == 0) continue;
        tav_log_to_file("scan protected path: %s, sub dirs: %d", entry, (int)scan_path_count);
        fscan_iterator.dirs = scan_paths;
        fscan_iterator.dir_index = 0;
        fscan_iterator.dir_count = scan_path_count;
        break;
      }
      if (S_ISREG(st.st_mode)) {
        snprintf(path, TAV_PATH_SIZE, "%s", entry);
        g_item = {true, entry, {0}, st.st_ino, st.st_dev};
        *status = 2;
        return 0;
      }
    }
  }

  fscan_iterator_t *it = &fscan_iterator;
  if (!it->files && it->file_count == 0) {
    for (; it->dir_index < it->dir_count; it->dir_index++) {
      const char *dir = it->dirs[it->dir_index];
      if (!dir || !*dir) continue;
      const int n = open_listing(it, dir, it->dir_index == 0);
      if (n < 0) {
        const int err = errno;
        char failed[TAV_PATH_SIZE];
        snprintf(failed, sizeof failed, "%s", dir);  // the list goes with the run
        fscan_fail_run(failed, err);
        return -1;
      }
      if (n > 0) {
        tav_log_to_file("scan sub dir: %s, sub files: %d", dir, n);
        break;
      }
    }
    if (it->dir_index >= it->dir_count) {
      // The protected directory is done; the next call moves on to the next entry.
      clear_iterator();
      empty_scan_paths();
      *status = 1;
      return 0;
    }
  }

  if (it->file_index < it->file_count) {
    struct dirent *entry = it->files[it->file_index];
    join_path(path, TAV_PATH_SIZE, it->dirs[it->dir_index], entry->d_name);  // cut at 4095
    g_item = {true, nullptr, {0}, entry->d_ino, 0};
    snprintf(g_item.name, sizeof g_item.name, "%s", entry->d_name);
    free(entry);
    it->files[it->file_index++] = nullptr;
    *status = 2;
    return 0;
  }

  // The directory is exhausted: drop its path, its listing and its descriptor.
  close(it->dir_fd);
  it->dir_fd = -1;
  free(it->dirs[it->dir_index]);
  it->dirs[it->dir_index] = nullptr;
  it->dir_index++;
  free(it->files);
  it->files = nullptr;
  it->file_index = 0;
  it->file_count = 0;
  *status = 1;
  return 0;
}
