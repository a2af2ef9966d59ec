/* A stand-in for the Blender 4.1.1 Linux binary: answers --version the way the
   real one does, and hands a render job to fake_blender_job.py, named by
   QFH_STANDIN_JOB_SCRIPT (the wsl.exe stand-in sets it), so no path of the source
   tree is built in. Linked against libSM and libICE, so the runtime's library
   folder, the loader and ldd are exercised for real. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef QFH_FIXTURE_VERSION
#define QFH_FIXTURE_VERSION "4.1.1"
#endif

#ifdef QFH_FIXTURE_ABSENT_LIB
int qfh_absent_probe(void);
#endif
/* bench_render.c: the benchmark kit's probe and render passes. */
int qfh_bench_main(int argc, char** argv);

int main(int argc, char** argv) {
#ifdef QFH_FIXTURE_ABSENT_LIB
  if (qfh_absent_probe() != 0) return 3;
#endif
  if (argc > 1 && strcmp(argv[1], "--version") == 0) {
#ifdef QFH_FIXTURE_HANG
    for (;;) pause();
#endif
    /* The first line is exactly "Blender 4.1.1", as the official build prints it. */
    printf("Blender " QFH_FIXTURE_VERSION "\n");
    printf("\tbuild date: 2024-04-15\n\tbuild time: 23:47:50\n\tbuild commit date: 2024-04-15\n");
    printf("\tbuild hash: e1743a0317bc\n\tbuild branch: blender-v4.1-release\n\tbuild platform: Linux\n");
    return 0;
  }
  const int bench = qfh_bench_main(argc, argv);
  if (bench >= 0) return bench;
  /* Any other call is a job: the stand-ins' Python script plays it. */
  char* script = getenv("QFH_STANDIN_JOB_SCRIPT");
  if (script && *script) {
    char* job_argv[argc + 3];
    job_argv[0] = "/usr/bin/python3";
    job_argv[1] = "-S";
    job_argv[2] = script;
    for (int i = 1; i < argc; ++i) job_argv[i + 2] = argv[i];
    job_argv[argc + 2] = NULL;
    execv(job_argv[0], job_argv);
    perror("blender fixture: cannot start the job script");
    return 1;
  }
  fprintf(stderr, "blender fixture: only --version is answered (no QFH_STANDIN_JOB_SCRIPT)\n");
  return 1;
}
