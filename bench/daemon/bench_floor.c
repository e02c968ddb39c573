/* The floor of the daemon's memory, CPU and wake-up figures: a plain C process blocked in
 * poll without a time limit, on the read end of a pipe that nothing ever writes to. */
#include <poll.h>
#include <unistd.h>

int main(void) {
  int ends[2];
  if (pipe(ends) != 0) return 1;
  struct pollfd waiting = {.fd = ends[0], .events = POLLIN, .revents = 0};
  for (;;) poll(&waiting, 1, -1);
}
