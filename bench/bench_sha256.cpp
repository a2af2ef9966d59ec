// sha256_file_hex on a 1 GiB file against coreutils sha256sum on the same file,
// both from a warm page cache, with the peak resident memory of each.
//
// The file is made once (pseudo-random bytes) at $QFH_BENCH_SHA256_FILE, default
// <temp>/qfh-bench-sha256-1g.bin, and kept for later runs.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "core/helpers.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFileBytes = 1ull << 30;

fs::path bench_file() {
  if (const char* path = std::getenv("QFH_BENCH_SHA256_FILE")) return path;
  return fs::temp_directory_path() / "qfh-bench-sha256-1g.bin";
}

const fs::path& ensure_bench_file() {
  static const fs::path path = [] {
    const fs::path p = bench_file();
    std::error_code ec;
    if (fs::file_size(p, ec) != kFileBytes) {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      std::mt19937_64 random(20260307);
      std::vector<std::uint64_t> chunk(1 << 17);  // 1 MiB
      for (std::uint64_t written = 0; written < kFileBytes; written += chunk.size() * 8) {
        for (auto& word : chunk) word = random();
        out.write(reinterpret_cast<const char*>(chunk.data()),
                  static_cast<std::streamsize>(chunk.size() * 8));
      }
    }
    return p;
  }();
  return path;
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

std::string sha256sum_digest(const fs::path& file) {
  qfh::platform::SpawnOptions options;
  options.program = "sha256sum";
  options.args = {file.string()};
  auto child = qfh::platform::spawn(options);
  if (!child) return "spawn failed: " + child.error();
  const std::string out = qfh::platform::read_fd_to_end(child->take_stdout_fd());
  ::close(child->take_stderr_fd());
  (void)child->wait();
  return out.substr(0, out.find(' '));
}

void BM_sha256_file_hex(benchmark::State& state) {
  const fs::path& file = ensure_bench_file();
  (void)qfh::sha256_file_hex(file);  // warm the page cache
  const long rss_before = peak_rss_kib();
  std::string digest;
  for (auto _ : state) {
    auto result = qfh::sha256_file_hex(file);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    digest = *result;
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(peak_rss_kib() - rss_before);
  state.counters["peak_rss_KiB"] = static_cast<double>(peak_rss_kib());
  state.SetLabel(digest == sha256sum_digest(file) ? "digest matches sha256sum" : "DIGEST MISMATCH");
}
BENCHMARK(BM_sha256_file_hex)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_coreutils_sha256sum(benchmark::State& state) {
  const fs::path& file = ensure_bench_file();
  (void)sha256sum_digest(file);  // warm the page cache
  for (auto _ : state) {
    std::string digest = sha256sum_digest(file);
    if (digest.size() != 64) {
      state.SkipWithError(digest.c_str());
      return;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  state.counters["child_peak_rss_KiB"] = static_cast<double>(children.ru_maxrss);
}
BENCHMARK(BM_coreutils_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
