/* The floor of the daemon's memory and CPU figures: a plain C process that only waits. */
#include <unistd.h>

int main(void) {
  for (;;) pause();
}
