// The lock that keeps a second tavd from serving beside the first: held once per data
// directory, whoever asks next finds it busy, and it ends with its holder.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tavd_instance.h"
#include "temp_dir.h"

namespace {

TEST(DataDirLock, OneHolderAtATime) {
  TempDir dir("tav-lock");
  // The holder is a child process, which ends when told (a byte on the pipe).
  int go[2], held[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(held), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const char result = static_cast<char>(tavd_lock_data_dir(dir.path().c_str()));
    (void)!write(held[1], &result, 1);
    char byte;
    (void)!read(go[0], &byte, 1);
    _exit(0);
  }
  char result = -1;
  ASSERT_EQ(read(held[0], &result, 1), 1);
  EXPECT_EQ(result, TAVD_LOCK_HELD);
  EXPECT_EQ(tavd_lock_data_dir(dir.path().c_str()), TAVD_LOCK_BUSY);
  EXPECT_EQ(tavd_lock_data_dir(dir.path().c_str()), TAVD_LOCK_BUSY);  // asking again changes nothing

  ASSERT_EQ(write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The holder's end frees the directory; this process holds it now (its descriptor stays
  // open until the test process ends).
  EXPECT_EQ(tavd_lock_data_dir(dir.path().c_str()), TAVD_LOCK_HELD);
  for (int fd : {go[0], go[1], held[0], held[1]}) close(fd);
}

TEST(DataDirLock, ADirectoryThatIsNotThereCannotBeLocked) {
  EXPECT_EQ(tavd_lock_data_dir("/nonexistent/tav/"), TAVD_LOCK_FAILED);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
