// The file scan's discovery side: the protected paths, the directory list of one
// protected directory and the resumable walk that hands out one file path per call.
#pragma once

#include <dirent.h>
#include <stdint.h>
#include <sys/stat.h>

#define FSCAN_PROTECTED_PATH_COUNT 20
#define FSCAN_SPECIAL_FSTYPE_COUNT 3
// Slots of the directory list when the service starts.
#define FSCAN_SCAN_PATHS_INITIAL 200

extern const char *const g_protected_paths[FSCAN_PROTECTED_PATH_COUNT];
// proc, sysfs and tmpfs: directories on them are not descended into.
extern const unsigned long g_special_fstype[FSCAN_SPECIAL_FSTYPE_COUNT];

// The directory list of the protected directory being walked; owned path copies.
extern char **scan_paths;
extern uint32_t scan_path_count;
extern uint32_t scan_path_capacity;

// Index of the next protected path to try (0 to the table's count).
extern uint32_t protected_path_index;

typedef struct {
  char **dirs;             // the directory list in use, or null
  uint32_t dir_index;      // current entry of dirs
  uint32_t dir_count;      // entries of dirs for this protected directory
  struct dirent **files;   // sorted regular files of the current directory, or null
  uint32_t file_index;     // next entry of files
  uint32_t file_count;     // entries of files
} fscan_iterator_t;

extern fscan_iterator_t fscan_iterator;

// Points the walk at another table of protected paths (tests walk fixture trees this
// way); null restores the daemon's own table. The daemon never calls it.
void fscan_set_protected_paths(const char *const *paths, uint32_t count);

// Walks the tree below `root` as the device whose "/" it is: every protected path is
// looked up inside the root (symbolic links resolve as they would on the device, never
// to above the root), while the paths that the walk hands out and logs stay the device's
// own ("/etc/inittab", not root + "/etc/inittab"). This is how a verifier computes the
// items a daemon running on that image reports. Null or "" walks the machine's own tree
// again. The daemon never calls it. A root that cannot be opened is logged and makes every
// walk call fail until another root is set.
void fscan_set_root(const char *root);

// open(2) and stat(2) of a path of the walked device (inside the root when one is set).
int fscan_open(const char *path, int flags);
int fscan_stat(const char *path, struct stat *st);

// Allocates the directory list and clears the walk; 0, or -1 when out of memory (the
// walk then stays unavailable and every call of it fails).
int _fscan_walk_init(void);

// Writes the next file to report into `path` (TAV_PATH_SIZE bytes, zeroed by the caller)
// and the next step into *status: 2 with a path, 1 (empty path) at a transition, 3 (empty
// path) when every protected path is done. Returns 0; -2 for a null argument; -1 when
// the directory list was never allocated.
int _get_report_file_item(char *path, int *status);

void _extract_dir(const char *dir);
void _add_scan_path(const char *path);
int _only_dirs(const struct dirent *entry);
int _only_files(const struct dirent *entry);
