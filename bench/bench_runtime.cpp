// Blender runtime benchmarks, a timed harness run on demand; every comparison runs
// its two sides in alternated order (A/B, then B/A, ...) and reports medians:
//  1. the archive download of 1 GiB from the loopback double, against `curl -s -o` of
//     the same URL: throughput and the peak resident memory above idle;
//  2. the whole acquisition (ensure_runtime_archive into an empty cache folder:
//     download, digest, move, check of the file on disk) against `curl -s -o` followed
//     by `openssl dgst -sha256` of the downloaded file;
//  3. runtime_state_code on a ready runtime, against `openssl dgst -sha256` of the
//     same five files (the binary and the four library entries).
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

#include "core/helpers.h"
#include "bench_util.h"
#include "job_runtime/archive.h"
#include "job_runtime/check.h"
#include "job_runtime/libs.h"
#include "job_runtime/runtime.h"
#include "support/service_double.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using qfh::bench::alternate_rounds;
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

// `openssl dgst -sha256 -r FILES...`: the first digest printed, or "" on failure.
std::string run_openssl_dgst(const std::vector<std::string>& files) {
  std::vector<std::string> args = {"dgst", "-sha256", "-r"};
  args.insert(args.end(), files.begin(), files.end());
  const auto r = qfh::test::run_program("/usr/bin/openssl", args);
  if (r.code != 0) return {};
  return r.out.substr(0, r.out.find(' '));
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
  const fs::path part = dir / "archive.part";
  const fs::path curl_out = dir / "curl.out";
  std::vector<double> ours, curl;
  long idle_kib = 0, peak_kib = 0;
  const bool downloaded = alternate_rounds(
      rounds, ours, curl,
      [&] {
        fs::remove(part);
        idle_kib = status_kib("VmRSS");
        reset_peak_rss();
        const auto start = Clock::now();
        auto got =
            qfh::download_archive_part(source, part, [](std::uint64_t, std::optional<std::uint64_t>) {});
        const double secs = seconds_since(start);
        peak_kib = std::max(peak_kib, status_kib("VmHWM") - idle_kib);
        if (!got || fs::file_size(part) != (size_mib << 20)) {
          std::fprintf(stderr, "download failed: %s\n", got ? "short file" : got.error().c_str());
          return -1.0;
        }
        fs::remove(part);
        return secs;
      },
      [&] {
        fs::remove(curl_out);
        const auto start = Clock::now();
        if (run_curl(url, curl_out) != 0) return -1.0;
        const double secs = seconds_since(start);
        fs::remove(curl_out);
        return secs;
      });
  if (!downloaded) return 1;
  const double mib = static_cast<double>(size_mib);
  const double ours_rate = mib / median(ours), curl_rate = mib / median(curl);
  std::printf("archive download %llu MiB, %d alternated rounds (median)\n",
              static_cast<unsigned long long>(size_mib), rounds);
  std::printf("  download_archive_part  %8.1f MiB/s\n", ours_rate);
  std::printf("  curl -s -o             %8.1f MiB/s\n", curl_rate);
  std::printf("  ratio                  %8.3f (need >= 0.9)\n", ours_rate / curl_rate);
  std::printf("  peak RSS above idle    %8.1f MiB (need <= 16; idle %.1f MiB)\n", peak_kib / 1024.0,
              idle_kib / 1024.0);

  // ---- 2. acquisition into an empty cache ---------------------------------------------------
  const std::string body_sha256 = *qfh::sha256_file_hex(body);
  const qfh::ArchiveSource pinned{url, body_sha256, 900};
  const fs::path cache = dir / "cache";
  std::vector<double> acquire, fetch_and_hash;
  const bool acquired = alternate_rounds(
      rounds, acquire, fetch_and_hash,
      [&] {
        fs::remove_all(cache);
        fs::create_directories(cache);
        const fs::path target = cache / qfh::runtime_archive_file_name(body_sha256);
        const auto start = Clock::now();
        const auto got = qfh::ensure_runtime_archive(target, pinned);
        const double secs = seconds_since(start);
        if (!got) {
          std::fprintf(stderr, "acquisition failed: %s\n", got.error().c_str());
          return -1.0;
        }
        fs::remove_all(cache);
        return secs;
      },
      [&] {
        fs::remove(curl_out);
        const auto start = Clock::now();
        if (run_curl(url, curl_out) != 0) return -1.0;
        const std::string digest = run_openssl_dgst({curl_out.string()});
        const double secs = seconds_since(start);
        fs::remove(curl_out);
        return digest == body_sha256 ? secs : -1.0;
      });
  if (!acquired) return 1;
  std::printf("archive acquisition %llu MiB, empty cache, %d alternated rounds (median)\n",
              static_cast<unsigned long long>(size_mib), rounds);
  std::printf("  ensure_runtime_archive %8.1f ms\n", median(acquire) * 1000);
  std::printf("  curl -s -o; openssl dgst -sha256 %8.1f ms\n", median(fetch_and_hash) * 1000);
  std::printf("  ratio                  %8.3f (need <= 1.25)\n", median(acquire) / median(fetch_and_hash));

  // ---- 3. runtime_state_code ---------------------------------------------------------------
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
  (void)run_openssl_dgst(files);  // warm the page cache
  std::vector<double> state, dgst;
  const bool checked = alternate_rounds(
      rounds, state, dgst,
      [&] {
        const auto start = Clock::now();
        const std::string code = qfh::runtime_state_code(data, digest);
        const double secs = seconds_since(start);
        return code == "runtime_ready" ? secs : -1.0;
      },
      [&] {
        const auto start = Clock::now();
        const std::string first = run_openssl_dgst(files);
        const double secs = seconds_since(start);
        return first == digest ? secs : -1.0;
      });
  if (!checked) return 1;
  std::printf("runtime_state_code, %llu MiB binary and %zu library entries, %d alternated rounds (median)\n",
              static_cast<unsigned long long>(binary_mib), files.size() - 1, rounds);
  std::printf("  runtime_state_code     %8.1f ms\n", median(state) * 1000);
  std::printf("  openssl dgst -sha256   %8.1f ms\n", median(dgst) * 1000);
  std::printf("  ratio                  %8.3f (need <= 1.05)\n", median(state) / median(dgst));
  return 0;
}
