/* A stand-in for the Blender 4.1.1 Linux binary: answers --version the way the
   real one does. Linked against libSM and libICE, so the runtime's library
   folder, the loader and ldd are exercised for real. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#ifndef QFH_FIXTURE_VERSION
#define QFH_FIXTURE_VERSION "4.1.1"
#endif

#ifdef QFH_FIXTURE_ABSENT_LIB
int qfh_absent_probe(void);
#endif

int main(int argc, char** argv) {
#ifdef QFH_FIXTURE_ABSENT_LIB
  if (qfh_absent_probe() != 0) return 3;
#endif
  if (argc > 1 && strcmp(argv[1], "--version") == 0) {
#ifdef QFH_FIXTURE_HANG
    for (;;) pause();
#endif
    printf("Blender " QFH_FIXTURE_VERSION " (hash e1743a0317bc built 2024-04-15 23:47:50)\n");
    printf("\tbuild date: 2024-04-15\n\tbuild time: 23:47:50\n\tbuild commit date: 2024-04-15\n");
    printf("\tbuild hash: e1743a0317bc\n\tbuild branch: blender-v4.1-release\n\tbuild platform: Linux\n");
    return 0;
  }
  fprintf(stderr, "blender fixture: only --version is answered\n");
  return 1;
}
