// Compiled by tests/tools/dropped_write_test.py: with DROP_WRITE defined, a write's
// Status is dropped and the build must refuse it; without, the same calls say
// `(void)` and compile.
#include "core/state_files.h"

#ifdef DROP_WRITE
#define DROPPED(call) call
#else
#define DROPPED(call) (void)call
#endif

void writes(const std::filesystem::path& path) {
#if DROP_WRITE == 1 || !defined(DROP_WRITE)
  DROPPED(qfh::write_json_atomic(path, qfh::json::object()));
#endif
#if DROP_WRITE == 2 || !defined(DROP_WRITE)
  DROPPED(qfh::write_text_atomic(path, "{}"));
#endif
}
