// The file scan's discovery side: the protected paths, the directory list of one
// protected directory and the resumable walk that hands out one file path per call.
#pragma once

#include <dirent.h>
#include <limits.h>
#include <stdint.h>
#include <sys/stat.h>

#include "fscan_access.h"
#include "fscan_listing.h"
#include "tav_limits.h"

#define FSCAN_PROTECTED_PATH_COUNT 20
#define FSCAN_SPECIAL_FSTYPE_COUNT 3
// Slots of the directory list when the service starts.
#define FSCAN_SCAN_PATHS_INITIAL 200

// Directories that one call of the walk lists at most (while collecting the directory
// list, or while looking for the next directory with files); a larger tree takes more
// calls, each of which answers "again" with no path.
#define FSCAN_LISTINGS_PER_CALL 1024
// Directory entries that one call reads at most, over all the listings it reads (the
// subdirectories of the directories it collects, the files of the directories it
// searches); a larger directory is read over several calls (each answers "again"), then
// sorted.
#define FSCAN_ENTRIES_PER_CALL 16384

extern const char *const g_protected_paths[FSCAN_PROTECTED_PATH_COUNT];
// proc, sysfs and tmpfs: directories on them are not descended into.
extern const unsigned long g_special_fstype[FSCAN_SPECIAL_FSTYPE_COUNT];

// One directory of the directory list: its name, the index of the directory it is in
// (FSCAN_NO_PARENT: the name is the whole path) and the length of its whole path. The
// names lie in the list's arena, most of them where the listing of their parent put them.
#define FSCAN_NO_PARENT UINT32_MAX
typedef struct {
  const char *name;
  uint32_t parent;
  uint32_t length;
} fscan_scan_dir_t;

typedef struct {
  const fscan_scan_dir_t *dirs;  // the directory list in use, or null
  uint32_t dir_index;      // current entry of dirs
  uint32_t dir_count;      // entries of dirs for this protected directory
  char dir_path[TAV_PATH_SIZE];  // the path of the current entry once it is taken
  // The regular files of the current directory: read over calls, then handed out sorted.
  fscan_listing_t files;
  uint32_t file_index;     // files handed out
  uint32_t file_count;     // files of the listing once it is complete (0 while it is read)
  int dir_fd;              // the current directory while its files are listed and handed out, or -1
  dev_t dir_dev;           // that directory's device
} fscan_iterator_t;

// The file handed out last, for the hooks to open.
typedef struct {
  bool valid;
  const char *protected_path;  // a protected path that names a file; null for a listed file
  char name[NAME_MAX + 1];     // a listed file: its name in the iterator's directory
  ino_t ino;                   // the listing's d_ino (0: none given), or the protected path's
  dev_t dev;                   // the protected path's device, or the listed directory's
} fscan_item_t;

// A file being hashed across calls: opened and checked on the first, fed a slice per call
// until its bytes are done. The walk's current item (and its directory) stay as they are
// meanwhile, since the walk is not called again until the file is done.
typedef struct {
  int fd;            // -1: no file under way
  uint64_t size;     // bytes to feed: the size seen when it was opened
  uint64_t fed;      // bytes fed so far
  uint8_t is_elf;    // from its first block
  struct stat st;    // its attributes, from the descriptor
  char path[TAV_PATH_SIZE];  // as the walk handed it out
} fscan_file_t;

// One level of the directory collection still to be worked through: a directory whose
// subdirectories are visited from the last in name order down to the first.
typedef struct {
  char *path;
  uint32_t index;           // its entry in the directory list
  fscan_listing_t subdirs;  // complete, taken in descending order
} fscan_collect_level_t;

// The collection of one protected directory, which may take several calls: the levels
// open at once, kept on the heap (a deep tree must not use the thread's stack), and the
// directory whose subdirectories are being read, which becomes the next level once its
// listing is complete.
typedef struct {
  bool active;  // a collection is under way and goes on at the next call
  fscan_collect_level_t *levels;
  size_t depth;
  size_t room;
  char *reading_path;       // the directory being read, or null
  uint32_t reading_index;   // its entry in the directory list
  fscan_listing_t reading;  // its subdirectories so far
} fscan_collect_t;

// Everything the walk keeps between calls.
typedef struct {
  // The directory list of the protected directory being walked, and the blocks its names
  // lie in.
  fscan_scan_dir_t *scan_paths;
  uint32_t scan_path_count;
  uint32_t scan_path_capacity;
  fscan_arena_t scan_names;
  // Index of the next protected path to try (0 to the table's count).
  uint32_t protected_path_index;
  fscan_collect_t collect;
  fscan_iterator_t iterator;
  fscan_item_t item;
  fscan_file_t file;
  // Directory entries read by the current call (or the last one), against
  // FSCAN_ENTRIES_PER_CALL.
  uint32_t entries_read;
  // The first thing of the current call left out for want of descriptors or memory
  // (lost_errno 0: nothing).
  int lost_errno;
  char lost_path[TAV_PATH_SIZE];
  // What is walked: the table of protected paths, and the root they are looked up in.
  const char *const *paths;
  uint32_t path_count;
  fscan_root_t root;
  // How listings read a directory entry: null for readdir (tests give entries without
  // their type, as some filesystems do).
  struct dirent *(*read_entry)(DIR *);
} fscan_state_t;

// ---- a walk, given by its state ----
// A state as a process starts out: no directory list (until fscan_walk_init), the daemon's
// table, no root.
void fscan_state_init(fscan_state_t *w);
// Releases all a walk holds (its root included) and puts it back as fscan_state_init.
void fscan_walk_release(fscan_state_t *w);

// Points the walk at another table of protected paths (tests walk fixture trees this
// way); null restores the daemon's own table. The daemon never calls it.
void fscan_walk_set_paths(fscan_state_t *w, const char *const *paths, uint32_t count);

// The walk's root is set with fscan_root_set(&w->root, root): the tree below it is walked
// as the device whose "/" it is: every protected path is looked up inside the root
// (symbolic links resolve as they would on the device, never to above the root), while the
// paths that the walk hands out and logs stay the device's own ("/etc/inittab", not root +
// "/etc/inittab"). This is how a verifier computes the items a daemon running on that image
// reports. Null or "" walks the machine's own tree again. The daemon never sets one. It may
// be set before or after fscan_walk_init, which keeps it. A root that cannot be opened is
// logged and makes every walk call fail until another root is set.

// Allocates the directory list (releasing an earlier one) and clears the walk; 0, or -1
// when out of memory (the walk then stays unavailable and every call of it fails). The
// table and the root stay as they were set.
int fscan_walk_init(fscan_state_t *w);

// Writes the next file to report into `path` (TAV_PATH_SIZE bytes, zeroed by the caller)
// and the next step into *status: TAV_HOOK_MORE with a path, TAV_HOOK_AGAIN (empty path) at
// a transition, TAV_HOOK_LAST (empty path) when every protected path is done; a status of
// TAV_HOOK_FIRST on entry starts the walk over. Returns 0; -2 for a null argument; -1 when
// the directory list was never allocated, the root cannot be opened, or a protected path
// or directory could not be looked up or listed for want of descriptors or memory (the
// run is failed, see fscan_walk_fail_run).
int fscan_walk_next(fscan_state_t *w, char *path, int *status);

// The file that the last call of fscan_walk_next handed out. A listed file is looked up
// in the directory descriptor it was listed from and never through a symbolic link; a
// protected path that names a file is looked up as the path resolves (inside the root when
// one is set). stat: its attributes; 0, or -1 with errno. open: read-only, non-blocking
// and close-on-exec, *st from fstat; 0 with *fd, or -1 with errno.
int fscan_walk_stat_item(fscan_state_t *w, struct stat *st);
int fscan_walk_open_item(fscan_state_t *w, int *fd, struct stat *st);
// Whether `st` (of the opened file) is the file the walk found: the inode that the listing
// gave, or for a protected path the device and inode seen when it was taken. Whether it is
// a regular file is the caller's to check.
bool fscan_walk_is_listed_item(const fscan_state_t *w, const struct stat *st);

// Closes the file under way, if any.
void fscan_walk_drop_file(fscan_state_t *w);

// Whether a failure with this errno came from want of descriptors or memory (EMFILE,
// ENFILE, ENOMEM): what could not be read then is not missing from the device, so a run
// that would leave it out must fail instead.
bool fscan_out_of_resources(int err);
// Ends the run: logs the path and errno, and releases what the walk holds (its directory
// descriptor, listing and directory list), so that the job's next run starts from the
// first protected path.
void fscan_walk_fail_run(fscan_state_t *w, const char *path, int err);

// Collects the whole directory list of `dir` at once (the walk itself collects it a
// bounded number of listings and directory entries per call).
void fscan_walk_collect(fscan_state_t *w, const char *dir);
void fscan_walk_add_dir(fscan_state_t *w, const char *path);
// The whole path of entry `index` of the directory list into `out` (`size` bytes); its
// length, or -1 when it does not fit or there is no such entry.
int fscan_walk_dir_path(const fscan_state_t *w, uint32_t index, char *out, size_t size);

int only_dirs(const struct dirent *entry);
int only_files(const struct dirent *entry);
