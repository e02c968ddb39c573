// Protected-path discovery of the file scan: collects the directories below a protected
// directory in pre-order and walks them one file per call, resumable between calls.
#include "fscan_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "common.h"
#include "fscan_access.h"
#include "tav_service.h"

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

void fscan_state_init(fscan_state_t *w) {
  memset(w, 0, sizeof *w);
  w->iterator.dir_fd = -1;
  w->file.fd = -1;
  w->paths = g_protected_paths;
  w->path_count = FSCAN_PROTECTED_PATH_COUNT;
  fscan_root_init(&w->root);
}

namespace {

// Remembers the first thing of this call that is left out for want of descriptors or
// memory; the call then fails the run.
void note_lost(fscan_state_t *w, const char *path, int err) {
  if (w->lost_errno != 0) return;
  w->lost_errno = err;
  snprintf(w->lost_path, sizeof w->lost_path, "%s", path);
}

bool is_dot_name(const char *name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// dir + "/" (unless dir already ends in one) + name into dst; returns the length the
// whole text needs, so a result of dst_size or more means it was cut.
size_t join_path(char *dst, size_t dst_size, const char *dir, const char *name) {
  const size_t len = strlen(dir), name_len = strlen(name);
  const size_t sep = len > 0 && dir[len - 1] == '/' ? 0 : 1;
  if (dst_size == 0) return len + sep + name_len;
  size_t at = 0;
  const auto put = [&](const char *text, size_t n) {
    const size_t room = dst_size - 1 - at;
    memcpy(dst + at, text, n < room ? n : room);
    at += n < room ? n : room;
  };
  put(dir, len);
  put("/", sep);
  put(name, name_len);
  dst[at] = '\0';
  return len + sep + name_len;
}

void clear_iterator(fscan_state_t *w) {
  fscan_listing_end(&w->iterator.files);
  if (w->iterator.dir_fd >= 0) close(w->iterator.dir_fd);
  memset(&w->iterator, 0, sizeof w->iterator);
  w->iterator.dir_fd = -1;
}

void empty_scan_paths(fscan_state_t *w) {
  w->scan_path_count = 0;
  fscan_arena_free(&w->scan_names);
}

bool is_special_fs(unsigned long type) {
  for (unsigned long special : g_special_fstype)
    if (type == special) return true;
  return false;
}

// Whether the collection may look below `dir`: not when its filesystem cannot be read
// or is one of the skipped kinds.
bool may_descend(fscan_state_t *w, const char *dir) {
  struct statfs fs;
  if (fscan_access_statfs(&w->root, dir, &fs) != 0) {
    const int err = errno;
    tav_log_to_file("statfs : %s, errno = %d\n", dir, err);
    if (fscan_out_of_resources(err)) note_lost(w, dir, err);
    return false;
  }
  const unsigned long type = static_cast<unsigned long>(fs.f_type);
  if (is_special_fs(type)) {
    tav_log_to_file("%s filesys type = 0x%lx\n", dir, type);
    return false;
  }
  return true;
}

// Drops the innermost level; the names of its subdirectories stay, as the directory list's.
void pop_level(fscan_state_t *w) {
  fscan_collect_level_t *level = &w->collect.levels[--w->collect.depth];
  fscan_listing_end_keeping_names(&level->subdirs, &w->scan_names);
  free(level->path);
}

// Drops the subdirectory listing being read, if any.
void end_level_reading(fscan_collect_t *stack) {
  fscan_listing_end(&stack->reading);
  free(stack->reading_path);
  stack->reading_path = nullptr;
}

// Starts reading the subdirectories of `dir` (entry `index` of the directory list), which
// become a level once they are all read. The protected directory itself may be a link (it
// is followed); a directory found below it must still be one.
void begin_level(fscan_state_t *w, const char *dir, uint32_t index, bool follow) {
  fscan_collect_t *stack = &w->collect;
  DIR *stream = fscan_access_opendir(&w->root, dir, follow ? 0 : O_NOFOLLOW);
  if (!stream) {
    if (fscan_out_of_resources(errno)) note_lost(w, dir, errno);
    return;
  }
  char *path = strdup(dir);
  if (!path) {
    closedir(stream);
    note_lost(w, dir, ENOMEM);
    return;
  }
  stack->reading_path = path;
  stack->reading_index = index;
  fscan_listing_begin(&stack->reading, stream, path, true, w->read_entry);
}

// Adds a level of the complete listing `subdirs` of `path` (entry `index` of the directory
// list); both are the stack's from now on (or freed when they cannot be added).
void push_level(fscan_state_t *w, char *path, uint32_t index, fscan_listing_t *subdirs) {
  fscan_collect_t *stack = &w->collect;
  if (stack->depth == stack->room) {
    const size_t room = stack->room ? 2 * stack->room : 16;
    void *grown = realloc(stack->levels, room * sizeof *stack->levels);
    if (!grown) {
      tav_log_to_file("no memory, malloc scan_paths error.\n");
      note_lost(w, path, ENOMEM);
      fscan_listing_end(subdirs);
      free(path);
      return;
    }
    stack->levels = static_cast<fscan_collect_level_t *>(grown);
    stack->room = room;
  }
  fscan_collect_level_t *level = &stack->levels[stack->depth++];
  level->path = path;
  level->index = index;
  level->subdirs = *subdirs;
  fscan_listing_init(subdirs);
}

// Goes on reading the subdirectories begun; once they are all read they become the next
// level (a directory without subdirectories adds none). False while entries are left for
// a later call.
bool read_level(fscan_state_t *w) {
  fscan_collect_t *stack = &w->collect;
  const int n = fscan_listing_read(&stack->reading, only_dirs, &w->entries_read, FSCAN_ENTRIES_PER_CALL);
  if (n == FSCAN_LISTING_MORE) return false;
  if (n < 0 && fscan_out_of_resources(errno)) note_lost(w, stack->reading_path, errno);
  if (n <= 0) {
    end_level_reading(stack);
    return true;
  }
  char *path = stack->reading_path;
  stack->reading_path = nullptr;
  push_level(w, path, stack->reading_index, &stack->reading);
  return true;
}

// Starts the listing of regular files of `dir`, keeping the directory open so that its
// files are opened in the directory that was listed. The protected directory itself may
// be a link (it is followed); a directory found below it must still be one. 0, or -1 with
// errno when it cannot be opened (it is passed over, or the run fails for want of
// descriptors or memory).
int begin_listing(fscan_state_t *w, const char *dir, bool follow) {
  fscan_iterator_t *it = &w->iterator;
  const int fd = fscan_access_open(&w->root, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  // The stream reads through a descriptor of its own; fd stays for opening the files.
  const int stream_fd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *stream = stream_fd >= 0 ? fdopendir(stream_fd) : nullptr;
  if (!stream) {
    const int err = errno;
    if (stream_fd >= 0) close(stream_fd);
    close(fd);
    errno = err;
    return -1;
  }
  struct stat dir_st;
  it->dir_dev = fstat(fd, &dir_st) == 0 ? dir_st.st_dev : 0;
  it->dir_fd = fd;
  fscan_listing_begin(&it->files, stream, dir, false, w->read_entry);
  return 0;
}

// Goes on reading the listing begun, within the call's entries: its regular files, as
// scandir with only_files and alphasort gives them. FSCAN_LISTING_MORE while entries are
// left; then the number of files (0: none, or the directory could not be read), the
// listing ready to hand out; or -1 with errno when it could not be read for want of
// memory.
int read_listing(fscan_state_t *w) {
  fscan_iterator_t *it = &w->iterator;
  const int n = fscan_listing_read(&it->files, only_files, &w->entries_read, FSCAN_ENTRIES_PER_CALL);
  if (n == FSCAN_LISTING_MORE) return n;
  if (n <= 0) {
    const int err = errno;
    fscan_listing_end(&it->files);
    close(it->dir_fd);
    it->dir_fd = -1;
    errno = err;
    return n < 0 && fscan_out_of_resources(err) ? -1 : 0;
  }
  it->file_count = static_cast<uint32_t>(n);
  it->file_index = 0;
  return n;
}

void end_collection(fscan_state_t *w) {
  fscan_collect_t *stack = &w->collect;
  end_level_reading(stack);
  while (stack->depth > 0) pop_level(w);
  free(stack->levels);
  memset(stack, 0, sizeof *stack);
}

// Back to the state at the start of a job.
void reset_walk(fscan_state_t *w) {
  fscan_walk_drop_file(w);
  end_collection(w);
  w->protected_path_index = 0;
  clear_iterator(w);
  empty_scan_paths(w);
  w->item.valid = false;
  w->lost_errno = 0;
}

}  // namespace

void fscan_walk_drop_file(fscan_state_t *w) {
  if (w->file.fd >= 0) close(w->file.fd);
  w->file.fd = -1;
  w->file.size = w->file.fed = 0;
  w->file.path[0] = '\0';
}

bool fscan_out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

void fscan_walk_fail_run(fscan_state_t *w, const char *path, int err) {
  // Released first: the log line needs a descriptor of its own.
  reset_walk(w);
  tav_log_at(TAV_LOG_WARNING, "file scan run failed at %s: %s\n", path, strerror(err));
}

int fscan_walk_stat_item(fscan_state_t *w, struct stat *st) {
  if (!w->item.valid) {
    errno = ENOENT;
    return -1;
  }
  if (w->item.protected_path) return fscan_access_stat(&w->root, w->item.protected_path, st);
  return fstatat(w->iterator.dir_fd, w->item.name, st, AT_SYMLINK_NOFOLLOW);
}

int fscan_walk_open_item(fscan_state_t *w, int *fd, struct stat *st) {
  if (!w->item.valid) {
    errno = ENOENT;
    return -1;
  }
  // Non-blocking, so that a FIFO put in a file's place cannot stall the agent thread.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  const int opened = w->item.protected_path
                         ? fscan_access_open(&w->root, w->item.protected_path, flags)
                         : openat(w->iterator.dir_fd, w->item.name, flags | O_NOFOLLOW);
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

bool fscan_walk_is_listed_item(const fscan_state_t *w, const struct stat *st) {
  const fscan_item_t *item = &w->item;
  if (!item->valid) return false;
  if (item->protected_path) return st->st_dev == item->dev && st->st_ino == item->ino;
  // A listing's d_ino names a file of the directory's own filesystem: a file mounted over
  // the entry (only root can do that) is on another device and reports another inode, and
  // is taken as it is rather than skipped.
  return item->ino == 0 || st->st_dev != item->dev || st->st_ino == item->ino;
}

void fscan_walk_set_paths(fscan_state_t *w, const char *const *paths, uint32_t count) {
  w->paths = paths ? paths : g_protected_paths;
  w->path_count = paths ? count : FSCAN_PROTECTED_PATH_COUNT;
}


int only_dirs(const struct dirent *entry) {
  return entry->d_type == DT_DIR && !is_dot_name(entry->d_name);
}

int only_files(const struct dirent *entry) {
  return entry->d_type == DT_REG && !is_dot_name(entry->d_name);
}

int fscan_walk_init(fscan_state_t *w) {
  reset_walk(w);
  free(w->scan_paths);
  w->scan_paths =
      static_cast<fscan_scan_dir_t *>(calloc(FSCAN_SCAN_PATHS_INITIAL, sizeof *w->scan_paths));
  // Without the list the capacity stays 0, so nothing can ever be stored through it.
  w->scan_path_capacity = w->scan_paths ? FSCAN_SCAN_PATHS_INITIAL : 0;
  return w->scan_paths ? 0 : -1;
}

namespace {

// Appends a directory to the list: `name` (kept where it is, which must outlive the list)
// in the directory of entry `parent`, or a whole path when `parent` is FSCAN_NO_PARENT;
// `length` is that of its whole path. Its index, or FSCAN_NO_PARENT when it could not be
// added (the run then fails at the end of the call).
uint32_t add_dir(fscan_state_t *w, const char *name, uint32_t parent, size_t length) {
  if (w->scan_path_count + 1 >= w->scan_path_capacity) {
    // Grow before the last free slot is taken; the old array stays on failure.
    const uint64_t room = 2ull * w->scan_path_capacity + 1;
    fscan_scan_dir_t *grown =
        room <= UINT32_MAX ? static_cast<fscan_scan_dir_t *>(calloc(room, sizeof *grown)) : nullptr;
    if (!grown) {
      tav_log_to_file("no memory, malloc scan_paths error.\n");
    } else {
      memcpy(grown, w->scan_paths, w->scan_path_count * sizeof *grown);
      free(w->scan_paths);
      w->scan_paths = grown;
      w->scan_path_capacity = static_cast<uint32_t>(room);
    }
  }
  if (w->scan_path_count >= w->scan_path_capacity) return FSCAN_NO_PARENT;
  w->scan_paths[w->scan_path_count] = {name, parent, static_cast<uint32_t>(length)};
  return w->scan_path_count++;
}

// fscan_walk_add_dir, answering the new entry's index (FSCAN_NO_PARENT: none).
uint32_t add_whole_path(fscan_state_t *w, const char *path) {
  if (!path || !*path || !w->scan_paths) return FSCAN_NO_PARENT;
  const size_t len = strlen(path);
  char *copy = fscan_arena_alloc(&w->scan_names, len + 1);
  const uint32_t index =
      copy ? add_dir(w, static_cast<char *>(memcpy(copy, path, len + 1)), FSCAN_NO_PARENT, len)
           : FSCAN_NO_PARENT;
  if (index == FSCAN_NO_PARENT) note_lost(w, path, ENOMEM);
  return index;
}

}  // namespace

void fscan_walk_add_dir(fscan_state_t *w, const char *path) { add_whole_path(w, path); }

int fscan_walk_dir_path(const fscan_state_t *w, uint32_t index, char *out, size_t size) {
  if (index >= w->scan_path_count) return -1;
  const fscan_scan_dir_t *dir = &w->scan_paths[index];
  const size_t length = dir->length;
  if (length >= size) return -1;
  // From the end back: the name, then (unless the parent's path ends in one) a "/", then
  // the parent's path the same way.
  size_t end = length;
  out[end] = '\0';
  for (;;) {
    const size_t n = strlen(dir->name);
    end -= n;
    memcpy(out + end, dir->name, n);
    if (dir->parent == FSCAN_NO_PARENT) break;
    dir = &w->scan_paths[dir->parent];
    if (end > dir->length) out[--end] = '/';
  }
  return static_cast<int>(length);
}

namespace {

// Starts the collection of `dir`: lists it (when it may be descended into) and opens its
// subdirectories as the first level. False when there is nothing to collect.
bool collect_begin(fscan_state_t *w, const char *dir) {
  end_collection(w);
  if (!dir || !*dir || !may_descend(w, dir)) return false;
  const uint32_t index = add_whole_path(w, dir);
  w->collect.active = true;
  if (index != FSCAN_NO_PARENT) begin_level(w, dir, index, true);
  return true;
}

// Goes on with the collection, in pre-order: a directory, then each of its subdirectories
// from the last in name order to the first, each followed by its own tree. A subdirectory
// on a skipped filesystem is listed but not descended into; one whose path would not fit
// a path buffer is left out with its subtree. Looks below at most `listings` directories,
// reading no more than the call's directory entries (a listing cut short goes on where
// it stopped); true when the collection is complete (and ended), false when it goes on
// at a later call.
bool collect_some(fscan_state_t *w, uint32_t listings) {
  fscan_collect_t *stack = &w->collect;
  char child[TAV_PATH_SIZE];
  uint32_t listed = 0;
  while (stack->reading_path || stack->depth > 0) {
    if (stack->reading_path) {
      if (!read_level(w)) return false;
      continue;
    }
    fscan_collect_level_t *level = &stack->levels[stack->depth - 1];
    if (!fscan_listing_has_next(&level->subdirs)) {
      pop_level(w);
      continue;
    }
    if (listed == listings) return false;
    fscan_entry_t entry;
    fscan_listing_next(&level->subdirs, &entry);
    const size_t length = join_path(child, sizeof child, level->path, entry.name);
    if (length >= sizeof child) {
      tav_log_to_file("sub dir path too long, skipped: %s/%s\n", level->path, entry.name);
      continue;
    }
    // The name stays where the level's listing put it: the level gives its names to the
    // list when it ends.
    const uint32_t index = add_dir(w, entry.name, level->index, length);
    listed++;
    if (index == FSCAN_NO_PARENT) {
      note_lost(w, child, ENOMEM);
      continue;
    }
    if (may_descend(w, child)) begin_level(w, child, index, false);
  }
  end_collection(w);
  return true;
}

}  // namespace

void fscan_walk_collect(fscan_state_t *w, const char *dir) {
  if (!collect_begin(w, dir)) return;
  do {
    w->entries_read = 0;
  } while (!collect_some(w, UINT32_MAX));
}

namespace {

// What a step of the walk leaves for the call: an answer (the status word, and maybe a
// path, are set), the next step, or a failed run.
typedef enum { WALK_ANSWERED, WALK_NEXT_STEP, WALK_FAILED } walk_step_t;

// Fails the run at what the collection left out for want of descriptors or memory.
walk_step_t fail_lost(fscan_state_t *w) {
  char lost[TAV_PATH_SIZE];
  snprintf(lost, sizeof lost, "%s", w->lost_path);
  fscan_walk_fail_run(w, lost, w->lost_errno);
  return WALK_FAILED;
}

// Goes on with the collection of the current protected directory. While it is not
// complete the call answers TAV_HOOK_AGAIN; once it is, its directory list becomes the
// one to walk (the next step), or, when it is empty, the next protected path is tried.
walk_step_t continue_collection(fscan_state_t *w, int *status) {
  const bool done = collect_some(w, FSCAN_LISTINGS_PER_CALL);
  if (w->lost_errno != 0) return fail_lost(w);
  if (!done) {
    *status = TAV_HOOK_AGAIN;
    return WALK_ANSWERED;
  }
  if (w->scan_path_count == 0) return WALK_NEXT_STEP;
  const char *entry = w->paths[w->protected_path_index - 1];
  tav_log_to_file("scan protected path: %s, sub dirs: %d\n", entry, (int)w->scan_path_count);
  w->iterator.dirs = w->scan_paths;
  w->iterator.dir_index = 0;
  w->iterator.dir_count = w->scan_path_count;
  return WALK_NEXT_STEP;
}

// Takes one protected path: a directory becomes the directory list to walk (the next
// step), a regular file is the answer itself. Anything else, or a path that is missing or
// cannot be read, is passed over (WALK_NEXT_STEP with no list: try the next one).
walk_step_t take_protected_path(fscan_state_t *w, const char *entry, char *path, int *status) {
  tav_log_to_file("scan protected path: %s\n", entry);
  if (!fscan_access_exists(&w->root, entry)) {
    if (fscan_out_of_resources(errno)) {
      fscan_walk_fail_run(w, entry, errno);
      return WALK_FAILED;
    }
    tav_log_to_file("dir %s is not exist.\n", entry);
    return WALK_NEXT_STEP;
  }
  struct stat st;
  if (fscan_access_stat(&w->root, entry, &st) != 0) {
    const int err = errno;
    tav_log_to_file("stat path %s failed, error: %s\n", entry, strerror(err));
    if (!fscan_out_of_resources(err)) return WALK_NEXT_STEP;
    fscan_walk_fail_run(w, entry, err);
    return WALK_FAILED;
  }
  if (S_ISDIR(st.st_mode)) {
    empty_scan_paths(w);
    w->lost_errno = 0;
    if (collect_begin(w, entry)) return continue_collection(w, status);
    if (w->lost_errno != 0) return fail_lost(w);
    return WALK_NEXT_STEP;
  }
  if (S_ISREG(st.st_mode)) {
    snprintf(path, TAV_PATH_SIZE, "%s", entry);
    w->item = {true, entry, {0}, st.st_ino, st.st_dev};
    *status = TAV_HOOK_MORE;
    return WALK_ANSWERED;
  }
  return WALK_NEXT_STEP;
}

// Step 1, the next protected path: tries the entries of the table until one gives a
// directory list or is a file; past the last entry the walk is done (TAV_HOOK_LAST).
walk_step_t next_protected_path(fscan_state_t *w, char *path, int *status) {
  if (w->collect.active) {
    const walk_step_t step = continue_collection(w, status);
    if (step != WALK_NEXT_STEP || w->iterator.dir_count > 0) return step;
  }
  while (w->protected_path_index < w->path_count) {
    const char *entry = w->paths[w->protected_path_index++];
    const walk_step_t step = take_protected_path(w, entry, path, status);
    if (step != WALK_NEXT_STEP || w->iterator.dir_count > 0) return step;
  }
  // The walk's end state: the next call starts over at the first protected path.
  reset_walk(w);
  *status = TAV_HOOK_LAST;
  return WALK_ANSWERED;
}

// Step 2, the next listing: opens the next directory of the list that has regular files.
// When none is left the protected directory is done (TAV_HOOK_AGAIN, and the next call
// takes the next protected path).
walk_step_t next_listing(fscan_state_t *w, int *status) {
  fscan_iterator_t *it = &w->iterator;
  const char *dir = it->dir_path;
  for (uint32_t tried = 0; it->dir_index < it->dir_count; it->dir_index++) {
    if (!it->files.stream) {
      if (tried++ == FSCAN_LISTINGS_PER_CALL) {
        // Many directories without files: the search goes on at the next call, here.
        *status = TAV_HOOK_AGAIN;
        return WALK_ANSWERED;
      }
      if (fscan_walk_dir_path(w, it->dir_index, it->dir_path, sizeof it->dir_path) < 0) continue;
      if (begin_listing(w, dir, it->dir_index == 0) != 0) {
        if (!fscan_out_of_resources(errno)) continue;
        char failed[TAV_PATH_SIZE];
        snprintf(failed, sizeof failed, "%s", dir);  // the list goes with the run
        fscan_walk_fail_run(w, failed, errno);
        return WALK_FAILED;
      }
    }
    const int n = read_listing(w);
    if (n == FSCAN_LISTING_MORE) {
      // A large directory: the rest of it is read at the next call.
      *status = TAV_HOOK_AGAIN;
      return WALK_ANSWERED;
    }
    if (n < 0) {
      const int err = errno;
      char failed[TAV_PATH_SIZE];
      snprintf(failed, sizeof failed, "%s", dir);
      fscan_walk_fail_run(w, failed, err);
      return WALK_FAILED;
    }
    if (n > 0) {
      tav_log_to_file("scan sub dir: %s, sub files: %d\n", dir, n);
      return WALK_NEXT_STEP;
    }
  }
  clear_iterator(w);
  empty_scan_paths(w);
  *status = TAV_HOOK_AGAIN;
  return WALK_ANSWERED;
}

// Step 3, the next file of the open listing (TAV_HOOK_MORE); after the last one the
// directory's listing and descriptor are dropped (TAV_HOOK_AGAIN).
walk_step_t next_file(fscan_state_t *w, char *path, int *status) {
  fscan_iterator_t *it = &w->iterator;
  fscan_entry_t entry;
  if (it->file_index < it->file_count && fscan_listing_next(&it->files, &entry)) {
    join_path(path, TAV_PATH_SIZE, it->dir_path, entry.name);  // cut at 4095
    w->item = {true, nullptr, {0}, entry.ino, it->dir_dev};
    snprintf(w->item.name, sizeof w->item.name, "%s", entry.name);
    it->file_index++;
    *status = TAV_HOOK_MORE;
    return WALK_ANSWERED;
  }
  close(it->dir_fd);
  it->dir_fd = -1;
  it->dir_index++;
  fscan_listing_end(&it->files);
  it->file_index = 0;
  it->file_count = 0;
  *status = TAV_HOOK_AGAIN;
  return WALK_ANSWERED;
}

}  // namespace

int fscan_walk_next(fscan_state_t *w, char *path, int *status) {
  if (!path || !status) return -2;
  if (!w->scan_paths) return -1;
  if (w->root.set && w->root.fd < 0) return -1;

  if (*status == TAV_HOOK_FIRST) reset_walk(w);
  w->item.valid = false;
  w->entries_read = 0;
  const fscan_iterator_t *it = &w->iterator;
  walk_step_t step = WALK_NEXT_STEP;
  if (!it->dirs || it->dir_count == 0) step = next_protected_path(w, path, status);
  if (step == WALK_NEXT_STEP && it->file_count == 0) step = next_listing(w, status);
  if (step == WALK_NEXT_STEP) step = next_file(w, path, status);
  return step == WALK_FAILED ? -1 : 0;
}

void fscan_walk_release(fscan_state_t *w) {
  reset_walk(w);
  free(w->scan_paths);
  fscan_root_set(&w->root, nullptr);
  fscan_state_init(w);
}
