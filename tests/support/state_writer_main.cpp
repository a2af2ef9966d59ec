// Rewrites one state file in a loop, for tests that kill a writer mid-write.
// Usage: state-writer TARGET [COUNT]; COUNT 0 or absent loops until killed.
// Prints "ready" once the first record is stored.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/state_files.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: state-writer TARGET [COUNT]\n");
    return 2;
  }
  const std::filesystem::path target = argv[1];
  const unsigned long count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  for (unsigned long i = 0; count == 0 || i < count; ++i) {
    // Sizes vary so that a torn file could not pass for a whole one.
    const qfh::json record = {{"counter", i}, {"payload", std::string(10 + (i * 7919) % 1000, 'p')}};
    if (auto written = qfh::write_json_atomic(target, record); !written) {
      std::fprintf(stderr, "write failed: %s\n", written.error().c_str());
      return 1;
    }
    if (i == 0) {
      std::puts("ready");
      std::fflush(stdout);
    }
  }
  return 0;
}
