// One daemon at a time: the lock that a serving tavd holds on its data directory.
#pragma once

enum tavd_lock_result_t {
  TAVD_LOCK_HELD = 0,     // this process holds the lock now, until it ends
  TAVD_LOCK_BUSY,         // another process holds it
  TAVD_LOCK_FAILED,       // the directory cannot be opened or locked (errno says why)
};
const char *tavd_lock_result_str(tavd_lock_result_t result);

// Takes the exclusive lock on the directory dir (flock on the directory itself, so that
// nothing is added to it) without waiting. The descriptor stays open, and so the lock held,
// for the life of the process; it is not passed to programs the process starts.
tavd_lock_result_t tavd_lock_data_dir(const char *dir);
