// The lock on the data directory that keeps a second tavd from serving beside the first.
#include "tavd_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

const char *tavd_lock_result_str(tavd_lock_result_t result) {
  switch (result) {
    case TAVD_LOCK_HELD: return "held";
    case TAVD_LOCK_BUSY: return "held by another process";
    case TAVD_LOCK_FAILED: return "cannot be taken";
  }
  return "?";
}

tavd_lock_result_t tavd_lock_data_dir(const char *dir) {
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return TAVD_LOCK_FAILED;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return TAVD_LOCK_HELD;  // fd kept open: the lock lives on
  const int why = errno;
  close(fd);
  errno = why;
  return why == EWOULDBLOCK ? TAVD_LOCK_BUSY : TAVD_LOCK_FAILED;
}
