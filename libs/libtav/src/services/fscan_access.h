// The file scan's access to device paths: on the machine itself, or inside the root of a
// device image, where every lookup resolves as it would on the device and never leaves
// the root. Open, stat, list and statfs of a device path, nothing else.
#pragma once

#include <dirent.h>
#include <limits.h>
#include <stdbool.h>
#include <sys/stat.h>
#include <sys/vfs.h>

// The walked device's "/" when a root is set: a descriptor on it for lookups inside it,
// and its path for kernels without openat2, where device paths are joined to it.
typedef struct {
  bool set;
  int fd;               // -1 when the root could not be opened: every lookup fails
  bool joined;          // no openat2: lookups go to `path` + device path
  char path[PATH_MAX];  // without a final "/"
} fscan_root_t;

// The machine's own tree (no root), as a record starts out.
void fscan_root_init(fscan_root_t *root);
// Sets the root to the directory `dir` (null or "": the machine's own tree again),
// releasing the one before. A root that cannot be opened is logged and stays set with
// fd -1, so that lookups fail rather than go to the machine's own files.
void fscan_root_set(fscan_root_t *root, const char *dir);
// Whether lookups can be made: no root, or a root that opened.
bool fscan_root_usable(const fscan_root_t *root);

// open(2), stat(2), statfs(2) and access(2) with F_OK of a device path; results and
// errno as the calls they stand for.
int fscan_access_open(const fscan_root_t *root, const char *path, int flags);
int fscan_access_stat(const fscan_root_t *root, const char *path, struct stat *st);
// opendir(3) of a device path, close-on-exec; with `flags` O_NOFOLLOW the path's last
// component must not be a symbolic link. Null with errno when it cannot be opened.
DIR *fscan_access_opendir(const fscan_root_t *root, const char *dir, int flags);
int fscan_access_statfs(const fscan_root_t *root, const char *dir, struct statfs *fs);
bool fscan_access_exists(const fscan_root_t *root, const char *path);
