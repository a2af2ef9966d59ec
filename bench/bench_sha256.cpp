// sha256_file_hex on a 1 GiB file against `openssl dgst -sha256` of the same file,
// both from a warm page cache, in alternated rounds (A/B, then B/A, ...), with the
// growth of this process's peak resident memory while hashing.
//
// The file is made once (pseudo-random bytes) at $QFH_BENCH_SHA256_FILE, default
// <temp>/qfh-bench-sha256-1g.bin, and kept for later runs.
// Usage: bench_sha256 [--rounds N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/digest.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileBytes = 1ull << 30;

fs::path bench_file() {
  if (const char* path = std::getenv("QFH_BENCH_SHA256_FILE")) return path;
  return fs::temp_directory_path() / "qfh-bench-sha256-1g.bin";
}

fs::path ensure_bench_file() {
  const fs::path p = bench_file();
  std::error_code ec;
  if (fs::file_size(p, ec) != kFileBytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(20260307);
    std::vector<std::uint64_t> chunk(1 << 17);  // 1 MiB
    for (std::uint64_t written = 0; written < kFileBytes; written += chunk.size() * 8) {
      for (auto& word : chunk) word = random();
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
    }
  }
  return p;
}

// Peak resident set of this process so far, in KiB (VmHWM).
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The digest `openssl dgst -sha256 -r` prints ("<hex> *<file>").
std::string openssl_digest(const fs::path& file) {
  const auto run = qfh::test::run_program("/usr/bin/openssl", {"dgst", "-sha256", "-r", file.string()});
  if (run.code != 0) return "openssl failed: " + run.err;
  return run.out.substr(0, run.out.find(' '));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);

  const fs::path file = ensure_bench_file();
  const std::string expected = openssl_digest(file);  // also warms the page cache
  (void)qfh::sha256_file_hex(file);
  const long rss_before = peak_rss_kib();

  std::vector<double> ours, openssl;
  for (int round = 0; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool ours_now = (side == 0) == (round % 2 == 0);
      const auto start = Clock::now();
      const std::string digest =
          ours_now ? qfh::sha256_file_hex(file).value_or("error") : openssl_digest(file);
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      if (digest != expected) {
        std::fprintf(stderr, "digest mismatch: %s\n", digest.c_str());
        return 1;
      }
      (ours_now ? ours : openssl).push_back(secs);
    }
  }
  const double gib = static_cast<double>(kFileBytes) / (1ull << 30);
  const double ours_rate = gib / median(ours), openssl_rate = gib / median(openssl);
  std::printf("sha256 of 1 GiB, %d alternated rounds (median), digests agree\n", rounds);
  std::printf("  sha256_file_hex        %8.1f ms  %6.2f GiB/s\n", median(ours) * 1000, ours_rate);
  std::printf("  openssl dgst -sha256   %8.1f ms  %6.2f GiB/s\n", median(openssl) * 1000, openssl_rate);
  std::printf("  load %s\n", qfh::bench::load_average().c_str());
  qfh::bench::print_spread("sha256_file_hex", ours);
  qfh::bench::print_spread("openssl dgst -sha256", openssl);
  const bool pass = ours_rate / openssl_rate >= 0.95;
  std::printf("  throughput ratio       %8.3f (target >= 0.95) %s\n", ours_rate / openssl_rate,
              qfh::bench::verdict(pass));
  std::printf("  peak RSS growth        %8ld KiB while hashing\n", peak_rss_kib() - rss_before);
  return pass ? 0 : 1;
}
