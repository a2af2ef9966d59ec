// Rewrites one state file in a loop, for tests that kill a writer mid-write or run
// several writers at once.
// Usage:
//   state-writer TARGET [COUNT [TAG]]   write_json_atomic of {counter, payload[, writer]}
//   state-writer --gpu-sync IDENTITY COUNT UUID   identity_sync_gpu_uuid_to, UUID + "-" + round
//   state-writer --bind IDENTITY COUNT            identity_bind_qualification with blank ids
// COUNT 0 or absent loops until killed. Prints "ready" once the first round is done.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "core/state_files.h"
#include "identity/binding.h"

namespace {

void say_ready() {
  std::puts("ready");
  std::fflush(stdout);
}

int loop(unsigned long count, const std::function<bool(unsigned long)>& round) {
  for (unsigned long i = 0; count == 0 || i < count; ++i) {
    if (!round(i)) return 1;
    if (i == 0) say_ready();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--gpu-sync") == 0) {
    const std::filesystem::path identity = argv[2];
    const std::string uuid = argv[4];
    return loop(std::strtoul(argv[3], nullptr, 10), [&](unsigned long i) {
      (void)qfh::identity_sync_gpu_uuid_to(identity, uuid + "-" + std::to_string(i));
      return true;
    });
  }
  if (argc >= 4 && std::strcmp(argv[1], "--bind") == 0) {
    const std::filesystem::path identity = argv[2];
    // Blank ids: the identity stays unqualified, so a GPU sync keeps rewriting it too.
    return loop(std::strtoul(argv[3], nullptr, 10), [&](unsigned long i) {
      (void)qfh::identity_bind_qualification(identity, std::string(1 + i % 4, ' '));
      return true;
    });
  }
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: state-writer TARGET [COUNT [TAG]] | --gpu-sync IDENTITY COUNT UUID | "
                         "--bind IDENTITY COUNT\n");
    return 2;
  }
  const std::filesystem::path target = argv[1];
  const unsigned long count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  const char* tag = argc > 3 ? argv[3] : nullptr;
  return loop(count, [&](unsigned long i) {
    // Sizes vary so that a torn file could not pass for a whole one.
    qfh::json record = {{"counter", i}, {"payload", std::string(10 + (i * 7919) % 1000, 'p')}};
    if (tag) record["writer"] = tag;
    if (auto written = qfh::write_json_atomic(target, record); !written) {
      std::fprintf(stderr, "write failed: %s\n", written.error().c_str());
      return false;
    }
    return true;
  });
}
