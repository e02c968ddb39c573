/*
 * Runs a test body in a forked child and gathers its piped output, then its exit status.
 */
#include "child_process.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "loopback.h"

ChildResult run_child(const std::function<int(int)> &body) {
  ChildResult child;
  int fds[2];
  if (pipe(fds) != 0) return child;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // _exit keeps the child from running the test runner's exit handlers or flushing its copied
    // stdio buffers.
    _exit(body(fds[1]));
  }
  // While the parent held this end open, the read loop would never see end of file.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) child.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // Waiting before draining could deadlock on a full pipe. After a failed fork, status stays -1,
  // which WIFEXITED rejects.
  if (pid > 0) waitpid(pid, &child.status, 0);
  return child;
}

ChildResult run_in_private_network(const std::function<int(int)> &body) {
  return run_child([&body](int out) {
    if (unshare(CLONE_NEWNET) != 0) {
      say(out, std::string("skip cannot create a network namespace: ") + strerror(errno));
      return kChildSkipExit;
    }
    if (!loopback_up()) {
      say(out, "error cannot bring lo up");
      return 1;
    }
    return body(out);
  });
}

void say(int fd, const std::string &line) {
  std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) < 0) _exit(2);
}
