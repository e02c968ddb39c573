// Device paths looked up on the machine or inside a device image's root.
#include "fscan_access.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common.h"

namespace {

// Opens a device path inside the root: links, ".." and absolute link targets resolve as on
// the device and never leave the root.
int open_beneath_root(const fscan_root_t *root, const char *path, int flags) {
  if (root->joined) {
    char full[PATH_MAX];
    if (snprintf(full, sizeof full, "%s%s", root->path, path) >= (int)sizeof full) {
      errno = ENAMETOOLONG;
      return -1;
    }
    return open(full, flags);
  }
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_IN_ROOT;
  return static_cast<int>(syscall(SYS_openat2, root->fd, path, &how, sizeof how));
}

// Runs `call` on a path-only descriptor of the device path, keeping its errno.
template <typename Call>
int on_path_fd(const fscan_root_t *root, const char *path, int flags, Call call) {
  const int fd = open_beneath_root(root, path, O_PATH | O_CLOEXEC | flags);
  if (fd < 0) return -1;
  const int rc = call(fd);
  const int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

}  // namespace

void fscan_root_init(fscan_root_t *root) {
  memset(root, 0, sizeof *root);
  root->fd = -1;
}

bool fscan_root_usable(const fscan_root_t *root) { return !root->set || root->fd >= 0; }

void fscan_root_set(fscan_root_t *root, const char *dir) {
  if (root->fd >= 0) close(root->fd);
  fscan_root_init(root);
  if (!dir || !*dir) return;
  root->set = true;
  size_t len = strlen(dir);
  while (len > 1 && dir[len - 1] == '/') len--;  // "DIR/" and "DIR" are the same root
  if (len >= sizeof root->path) {
    tav_log_to_file("file scan root %s: path too long\n", dir);
    return;
  }
  memcpy(root->path, dir, len);
  if (len == 1 && dir[0] == '/') len = 0;  // "/" joins to nothing
  root->path[len] = '\0';
  root->fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root->fd < 0) {
    tav_log_to_file("file scan root %s cannot be opened: %s\n", dir, strerror(errno));
    return;
  }
  const int probe = open_beneath_root(root, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (probe >= 0) {
    close(probe);
  } else if (errno == ENOSYS || errno == EPERM) {
    // An older kernel (or a filter) without openat2: a link with an absolute target then
    // resolves outside the root.
    root->joined = true;
    tav_log_to_file("file scan root %s: no openat2 (%s), paths are joined to the root\n", dir,
                    strerror(errno));
  } else {
    tav_log_to_file("file scan root %s cannot be opened: %s\n", dir, strerror(errno));
    close(root->fd);
    root->fd = -1;
  }
}

int fscan_access_open(const fscan_root_t *root, const char *path, int flags) {
  return root->set ? open_beneath_root(root, path, flags) : open(path, flags);
}

int fscan_access_stat(const fscan_root_t *root, const char *path, struct stat *st) {
  if (!root->set) return stat(path, st);
  return on_path_fd(root, path, 0, [st](int fd) { return fstat(fd, st); });
}

DIR *fscan_access_opendir(const fscan_root_t *root, const char *dir, int flags) {
  const int fd = fscan_access_open(root, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  if (fd < 0) return nullptr;
  DIR *stream = fdopendir(fd);
  if (!stream) {
    const int err = errno;
    close(fd);
    errno = err;
  }
  return stream;
}

int fscan_access_statfs(const fscan_root_t *root, const char *dir, struct statfs *fs) {
  if (!root->set) return statfs(dir, fs);
  return on_path_fd(root, dir, 0, [fs](int fd) { return fstatfs(fd, fs); });
}

bool fscan_access_exists(const fscan_root_t *root, const char *path) {
  if (!root->set) return access(path, F_OK) == 0;
  return on_path_fd(root, path, 0, [](int) { return 0; }) == 0;
}
