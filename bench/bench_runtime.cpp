// Blender runtime benchmarks, a timed harness run on demand:
//  1. the archive download of 1 GiB from the loopback double, against `curl -o` of
//     the same URL: throughput and the peak resident memory above idle;
//  2. runtime_state_code on a ready runtime, against `sha256sum` of the binary
//     and the four libraries.
// Usage: bench_runtime [--size-mib N] [--rounds N] [--binary-mib N]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "job_runtime/runtime.h"
#include "job_runtime/archive.h"
#include "job_runtime/check.h"
#include "job_runtime/libs.h"
#include "support/service_double.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using qfh::bench::Clock;
using qfh::bench::median;
using qfh::bench::reset_peak_rss;
using qfh::bench::seconds_since;
using qfh::bench::status_kib;
using qfh::bench::write_random_file;

int run_curl(const std::string& url, const fs::path& out) {
  const auto r = qfh::test::run_program("/usr/bin/curl", {"-s", "-o", out.string(), url});
  return r.code;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  int rounds = 5;
  std::uint64_t binary_mib = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--size-mib") size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--binary-mib") binary_mib = std::strtoull(argv[i + 1], nullptr, 10);
  }

  qfh::test::TempDir dir;
  const fs::path body = dir / "body.bin";
  write_random_file(body, size_mib << 20);
  qfh::test::ServiceDouble service;
  const std::string path = "/release/Blender4.1/blender-4.1.1-linux-x64.tar.xz";
  const std::string url = service.url(path);
  qfh::test::Reply reply;
  reply.body_file = body;
  service.set_default_reply(reply);
  qfh::ArchiveSource source{url, std::string(64, '0'), 900};

  // ---- 1. download ---------------------------------------------------------------------
  std::vector<double> ours, curl;
  long idle_kib = 0, peak_kib = 0;
  for (int round = 0; round < rounds; ++round) {
    const fs::path part = dir / "archive.part";
    const fs::path curl_out = dir / "curl.out";
    fs::remove(part);
    fs::remove(curl_out);
    idle_kib = status_kib("VmRSS");
    reset_peak_rss();
    auto start = Clock::now();
    auto got = qfh::download_archive_part(source, part, [](std::uint64_t, std::optional<std::uint64_t>) {});
    ours.push_back(seconds_since(start));
    peak_kib = std::max(peak_kib, status_kib("VmHWM") - idle_kib);
    if (!got || fs::file_size(part) != (size_mib << 20)) {
      std::fprintf(stderr, "download failed: %s\n", got ? "short file" : got.error().c_str());
      return 1;
    }
    fs::remove(part);
    start = Clock::now();
    if (run_curl(url, curl_out) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    curl.push_back(seconds_since(start));
  }
  const double mib = static_cast<double>(size_mib);
  const double ours_rate = mib / median(ours), curl_rate = mib / median(curl);
  std::printf("archive download %llu MiB, %d rounds (median)\n", static_cast<unsigned long long>(size_mib),
              rounds);
  std::printf("  download_archive_part  %8.1f MiB/s\n", ours_rate);
  std::printf("  curl -o                %8.1f MiB/s\n", curl_rate);
  std::printf("  ratio                  %8.3f (need >= 0.9)\n", ours_rate / curl_rate);
  std::printf("  peak RSS above idle    %8.1f MiB (need <= 16; idle %.1f MiB)\n", peak_kib / 1024.0,
              idle_kib / 1024.0);

  // ---- 2. runtime_state_code ---------------------------------------------------------------
  const fs::path data = dir / "data";
  const fs::path root = qfh::runtime_root(data);
  fs::create_directories(root);
  write_random_file(root / "blender", binary_mib << 20);
  if (!qfh::install_runtime_libs(root)) return 1;
  const std::string digest = *qfh::runtime_file_sha256(root / "blender");
  if (qfh::runtime_state_code(data, digest) != "runtime_ready") {
    std::fprintf(stderr, "runtime not ready\n");
    return 1;
  }
  std::vector<std::string> files = {(root / "blender").string()};
  for (const auto& f : qfh::runtime_lib_files())
    files.push_back((root / "lib" / std::string(f.name)).string());
  std::vector<double> state, sums;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    const std::string code = qfh::runtime_state_code(data, digest);
    state.push_back(seconds_since(start));
    if (code != "runtime_ready") return 1;
    start = Clock::now();
    if (qfh::test::run_program("/usr/bin/sha256sum", files).code != 0) return 1;
    sums.push_back(seconds_since(start));
  }
  std::printf("runtime_state_code, %llu MiB binary, %d rounds (median)\n",
              static_cast<unsigned long long>(binary_mib), rounds);
  std::printf("  runtime_state_code     %8.1f ms\n", median(state) * 1000);
  std::printf("  sha256sum              %8.1f ms\n", median(sums) * 1000);
  std::printf("  ratio                  %8.3f (need <= 1.2)\n", median(state) / median(sums));
  return 0;
}
