/* A statically linked child that sleeps 5 ms and exits 0: the runner benchmark's
   child without the dynamic loader's start-up cost. */
#include <time.h>

int main(void) {
  struct timespec t = {0, 5 * 1000 * 1000};
  while (nanosleep(&t, &t) != 0) {
  }
  return 0;
}
