// A test's body run in a child process, with the lines it writes given back: for tests
// that change what a process is (its network namespace, its uid) without changing the
// test runner.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <string>

// The child's exit status for "cannot run here"; it says why first.
constexpr int kChildSkipExit = 77;

struct ChildResult {
  int status = -1;  // as waitpid gives it
  std::string out;  // everything the child wrote to its descriptor
};

// Runs body(fd) in a forked child, which exits with body's result.
ChildResult run_child(const std::function<int(int)> &body);

// The same in a network namespace of the child's own, with lo up. A child that cannot
// make one says "skip ..." and exits with kChildSkipExit.
ChildResult run_in_private_network(const std::function<int(int)> &body);

// One line for the parent; a child that cannot write it exits with 2.
void say(int fd, const std::string &line);

// In a test body: skips the test when the child could not run here, and fails it unless
// the child exited with 0.
#define ASSERT_CHILD_SUCCEEDED(child)                                               \
  do {                                                                              \
    ASSERT_TRUE(WIFEXITED((child).status)) << (child).out;                          \
    if (WEXITSTATUS((child).status) == kChildSkipExit) GTEST_SKIP() << (child).out; \
    ASSERT_EQ(WEXITSTATUS((child).status), 0) << (child).out;                       \
  } while (0)
