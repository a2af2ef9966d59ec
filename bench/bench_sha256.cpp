// sha256_file_hex against `openssl dgst -sha256` of the same file, both from a warm
// page cache, in alternated rounds (A/B, then B/A, ...), min / median / max:
//  1. a new process each time, as every `--worker-tick` is (bench-cold-hash, built
//     next to this harness, against the tool), on 256 MiB and on 1 GiB, with each
//     process's peak resident size;
//  2. repeated calls in this process on the 1 GiB file against the tool, with the
//     growth of this process's peak resident memory while hashing.
//
// The files are made once (pseudo-random bytes) and kept for later runs: 1 GiB at
// $QFH_BENCH_SHA256_FILE, default <temp>/qfh-bench-sha256-1g.bin, and its first
// 256 MiB beside it (".256m" added to the name).
// Usage: bench_sha256 [--rounds N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/digest.h"
#include "bench_util.h"

namespace {

namespace fs = std::filesystem;
using namespace qfh::bench;

fs::path big_file() {
  if (const char* path = std::getenv("QFH_BENCH_SHA256_FILE")) return path;
  return fs::temp_directory_path() / "qfh-bench-sha256-1g.bin";
}

// The file of `mib` MiB: the first `mib` MiB of one pseudo-random stream.
fs::path ensure_file(const fs::path& p, std::uint64_t mib) {
  const std::uint64_t bytes = mib << 20;
  std::error_code ec;
  if (fs::file_size(p, ec) != bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(20260307);
    std::vector<std::uint64_t> chunk(1 << 17);  // 1 MiB
    for (std::uint64_t written = 0; written < bytes; written += chunk.size() * 8) {
      for (auto& word : chunk) word = random();
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
    }
  }
  return p;
}

// The digest `openssl dgst -sha256 -r` printed ("<hex> *<file>"), or "".
std::string first_word(const std::string& out) {
  return out.substr(0, out.find_first_of(" \n"));
}

bool all_pass = true;

void print_throughput(double ours, double theirs) {
  const double ratio = theirs / ours;  // throughput: the inverse of the times
  const bool pass = ratio >= 0.95;
  all_pass = all_pass && pass;
  std::printf("  throughput ratio %.3f (target >= 0.95) %s\n", ratio, verdict(pass));
}

// 1: each side a new process.
bool new_processes(const fs::path& file, std::uint64_t mib, int rounds, const fs::path& openssl) {
  const fs::path ours_program = beside_harness("bench-cold-hash");
  const std::vector<std::string> ours_argv = {ours_program.string(), "file", file.string()};
  const std::vector<std::string> theirs_argv = {openssl.string(), "dgst", "-sha256", "-r", file.string()};
  const ProcessRun first = run_process(theirs_argv);  // also warms the page cache
  const std::string expected = first_word(first.out);
  if (!first.ok() || expected.size() != 64) {
    std::printf("  %llu MiB: openssl failed\n", static_cast<unsigned long long>(mib));
    return false;
  }
  std::vector<double> ours, theirs;
  long ours_kib = 0, theirs_kib = 0;
  const auto side = [&](const std::vector<std::string>& argv, long& kib) {
    const ProcessRun run = run_process(argv);
    if (!run.ok() || first_word(run.out) != expected) {
      std::fprintf(stderr, "%s: failed or another digest (%s)\n", argv[0].c_str(), run.out.c_str());
      return -1.0;
    }
    kib = std::max(kib, run.maxrss_kib);
    return run.seconds;
  };
  if (!alternate_rounds(
          rounds, ours, theirs, [&] { return side(ours_argv, ours_kib); },
          [&] { return side(theirs_argv, theirs_kib); }))
    return false;
  std::printf("1. a new process each time, %llu MiB, %d alternated rounds, digests agree; load %s\n",
              static_cast<unsigned long long>(mib), rounds, load_average().c_str());
  print_spread("bench-cold-hash (sha256_file_hex)", ours);
  print_spread("openssl dgst -sha256", theirs);
  const double gib = static_cast<double>(mib) / 1024;
  std::printf("  median throughput %.2f against %.2f GiB/s; peak RSS %ld against %ld KiB\n",
              gib / spread(ours).median, gib / spread(theirs).median, ours_kib, theirs_kib);
  print_throughput(spread(ours).median, spread(theirs).median);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
  const auto openssl = find_tool("openssl", "sha256 against openssl dgst");
  if (!openssl) return 0;

  const fs::path big = ensure_file(big_file(), 1024);
  const fs::path small = ensure_file(fs::path(big.string() + ".256m"), 256);
  for (const auto& [file, mib] : {std::pair{small, std::uint64_t{256}}, std::pair{big, std::uint64_t{1024}}})
    if (!new_processes(file, mib, rounds, *openssl)) return 1;

  // 2: repeated calls in this process.
  const std::string expected = first_word(run_process({openssl->string(), "dgst", "-sha256", "-r", big.string()}).out);
  (void)qfh::sha256_file_hex(big);
  const long rss_before = status_kib("VmHWM");
  std::vector<double> ours, theirs;
  const bool ran = alternate_rounds(
      rounds, ours, theirs,
      [&] {
        const auto start = Clock::now();
        const bool same = qfh::sha256_file_hex(big).value_or("error") == expected;
        return same ? seconds_since(start) : -1.0;
      },
      [&] {
        const ProcessRun run = run_process({openssl->string(), "dgst", "-sha256", "-r", big.string()});
        return run.ok() && first_word(run.out) == expected ? run.seconds : -1.0;
      });
  if (!ran) {
    std::fprintf(stderr, "digest mismatch\n");
    return 1;
  }
  std::printf("2. repeated calls in this process, 1 GiB, %d alternated rounds, digests agree; load %s\n", rounds,
              load_average().c_str());
  print_spread("sha256_file_hex", ours);
  print_spread("openssl dgst -sha256", theirs);
  print_throughput(spread(ours).median, spread(theirs).median);
  std::printf("  peak RSS growth %ld KiB while hashing\n", status_kib("VmHWM") - rss_before);
  return all_pass ? 0 : 1;
}
