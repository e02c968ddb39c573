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
  int dir_fd;              // the current directory while its files are handed out, or -1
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

// Allocates the directory list and clears the walk; 0, or -1 when out of memory (the
// walk then stays unavailable and every call of it fails).
int _fscan_walk_init(void);

// Writes the next file to report into `path` (TAV_PATH_SIZE bytes, zeroed by the caller)
// and the next step into *status: 2 with a path, 1 (empty path) at a transition, 3 (empty
// path) when every protected path is done. Returns 0; -2 for a null argument; -1 when
// the directory list was never allocated, the root cannot be opened, or a protected path
// or directory could not be looked up or listed for want of descriptors or memory (the
// run is failed, see fscan_fail_run).
int _get_report_file_item(char *path, int *status);

// The file that the last call of _get_report_file_item handed out. A listed file is
// looked up in the directory descriptor it was listed from and never through a symbolic
// link; a protected path that names a file is looked up as the path resolves (inside the
// root when one is set). stat: its attributes; 0, or -1 with errno. open: read-only,
// non-blocking and close-on-exec, *st from fstat; 0 with *fd, or -1 with errno.
int fscan_stat_item(struct stat *st);
int fscan_open_item(int *fd, struct stat *st);
// Whether `st` (of the opened file) is the regular file the walk found: the inode that the
// listing gave, or for a protected path the device and inode seen when it was taken.
bool fscan_is_listed_item(const struct stat *st);

// Whether a failure with this errno came from want of descriptors or memory (EMFILE,
// ENFILE, ENOMEM): what could not be read then is not missing from the device, so a run
// that would leave it out must fail instead.
bool fscan_out_of_resources(int err);
// Ends the run: logs the path and errno, and releases what the walk holds (its directory
// descriptor, listing and directory list), so that the job's next run starts from the
// first protected path.
void fscan_fail_run(const char *path, int err);

void _extract_dir(const char *dir);
void _add_scan_path(const char *path);
int _only_dirs(const struct dirent *entry);
int _only_files(const struct dirent *entry);
