// A new process that hashes as a node process does on its first call, for the
// harnesses that time it against `openssl dgst -sha256` (bench_sha256, bench_runtime):
//   bench-cold-hash file PATH             prints sha256_file_hex of the file
//   bench-cold-hash runtime DATA DIGEST   prints runtime_state_code of the data folder,
//                                         DIGEST standing for the pinned binary digest
// Exit 0 when the step gave an answer, 1 otherwise.
#include <cstdio>
#include <string>

#include "base/digest.h"
#include "job_runtime/runtime.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "file" && argc == 3) {
    const auto digest = qfh::sha256_file_hex(argv[2]);
    if (!digest) {
      std::fprintf(stderr, "%s\n", digest.error().c_str());
      return 1;
    }
    std::printf("%s\n", digest->c_str());
    return 0;
  }
  if (mode == "runtime" && argc == 4) {
    std::printf("%s\n", qfh::runtime_state_code(argv[2], argv[3]).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: bench-cold-hash file PATH | runtime DATA DIGEST\n");
  return 1;
}
