// Blender runtime benchmarks, a timed harness run on demand; every comparison runs
// its two sides in alternated order (A/B, then B/A, ...) and reports medians:
//  1. the archive download of 1 GiB from the loopback double, against `curl -s -o` of
//     the same URL: throughput and the peak resident memory above idle;
//  2. the whole acquisition (ensure_runtime_archive into an empty cache folder:
//     download, digest, move, check of the file on disk) against `curl -s -o` followed
//     by `openssl dgst -sha256` of the downloaded file;
//  3. runtime_state_code on a ready runtime, against `openssl dgst -sha256` of the
//     same five files (the binary and the four library entries): cold, a new process
//     each time (bench-cold-hash); warm, repeated checks in this process.
// Our download and acquisition each run in a forked child (the peak above idle is
// its wait4 ru_maxrss minus an idle forked child's); every row alternates which side
// runs first and prints min / median / max.
// Usage: bench_runtime [--size-mib N] [--rounds N] [--binary-mib N]
//        (QFH_BENCH_QUICK=1: a 64 MiB archive, a 16 MiB binary, 2 rounds)
#include <fcntl.h>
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

#include "base/digest.h"
#include "bench_util.h"
#include "core/http.h"
#include "core/state_files.h"
#include "job_runtime/archive.h"
#include "job_runtime/check.h"
#include "job_runtime/libs.h"
#include "job_runtime/runtime.h"
#include "support/service_double.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace qfh::bench;

bool all_pass = true;
fs::path curl_tool, openssl_tool;

int run_curl(const std::string& url, const fs::path& out) {
  const auto r = qfh::test::run_program(curl_tool, {"-s", "-o", out.string(), url});
  return r.code;
}

// `openssl dgst -sha256 -r FILES...`: the first digest printed, or "" on failure.
std::string run_openssl_dgst(const std::vector<std::string>& files) {
  std::vector<std::string> args = {"dgst", "-sha256", "-r"};
  args.insert(args.end(), files.begin(), files.end());
  const auto r = qfh::test::run_program(openssl_tool, args);
  if (r.code != 0) return {};
  return r.out.substr(0, r.out.find(' '));
}

// "ratio R (target OP T) PASS|FAIL" of a row, counted in all_pass.
void print_ratio(const char* kind, double ratio, bool at_least, double target) {
  const bool pass = at_least ? ratio >= target : ratio <= target;
  all_pass = all_pass && pass;
  std::printf("  %s ratio %.3f (target %s %.2f) %s\n", kind, ratio, at_least ? ">=" : "<=", target, verdict(pass));
}


}  // namespace

int main(int argc, char** argv) {
  const bool quick = quick_run();
  std::uint64_t size_mib = quick ? 64 : 1024;
  int rounds = quick ? 2 : 5;
  std::uint64_t binary_mib = quick ? 16 : 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--size-mib") size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--binary-mib") binary_mib = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::printf("Blender runtime (load %s)\n", load_average().c_str());
  const auto curl = find_tool("curl", "download and acquisition against curl");
  const auto openssl = find_tool("openssl", "acquisition and runtime_state_code against openssl dgst");
  if (curl) curl_tool = *curl;
  if (openssl) openssl_tool = *openssl;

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
  const double mib = static_cast<double>(size_mib);

  // ---- 1. download ---------------------------------------------------------------------
  const fs::path part = dir / "archive.part";
  const fs::path curl_out = dir / "curl.out";
  if (curl) {
    std::vector<double> ours, theirs;
    long peak_kib = 0, idle_kib = 0;
    const bool downloaded = alternate_rounds(
        rounds, ours, theirs,
        [&] {
          fs::remove(part);
          idle_kib = idle_child_kib();
          const ChildRun run = run_in_child([&] {
            auto got =
                qfh::download_archive_part(source, part, [](std::uint64_t, std::optional<std::uint64_t>) {});
            if (!got) std::fprintf(stderr, "download failed: %s\n", got.error().c_str());
            return got.has_value();
          });
          std::error_code ec;
          if (!run.ok || fs::file_size(part, ec) != (size_mib << 20)) return -1.0;
          peak_kib = std::max(peak_kib, run.maxrss_kib - idle_kib);
          fs::remove(part);
          return run.seconds;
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
    // Where the download's extra time goes: the same GET written to the part file in
    // the same pieces without the digest (in a forked child), alternated with the
    // digest timed alone over the same bytes (page cache warm).
    qfh::HttpRequest plain_get;
    plain_get.method = "GET";
    plain_get.url = url;
    plain_get.headers = {{"Accept-Encoding", "identity"}};
    plain_get.timeout_secs = 900;
    plain_get.follow_redirects = true;
    plain_get.max_body_bytes = qfh::kArchiveMaxBytes;
    std::vector<double> no_digest, hash_alone;
    const bool split = alternate_rounds(
        rounds, no_digest, hash_alone,
        [&] {
          fs::remove(part);
          const ChildRun run = run_in_child([&] {
            const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) return false;
            bool written = true;
            const auto got = qfh::http_send_streaming(plain_get, [&](std::string_view chunk) {
              for (std::size_t done = 0; done < chunk.size() && written;) {
                const std::size_t piece = std::min(qfh::kArchiveChunkBytes, chunk.size() - done);
                written = qfh::write_all(fd, chunk.substr(done, piece)).has_value();
                done += piece;
              }
              return written;
            });
            return ::close(fd) == 0 && written && got && got->status == 200;
          });
          fs::remove(part);
          return run.ok ? run.seconds : -1.0;
        },
        [&] {
          const auto start = Clock::now();
          return qfh::sha256_file_hex(body) ? seconds_since(start) : -1.0;
        });
    if (!split) return 1;
    std::printf("1. archive download %llu MiB, %d alternated rounds\n", static_cast<unsigned long long>(size_mib),
                rounds);
    print_spread("download_archive_part (hashes)", ours);
    print_spread("curl -s -o", theirs);
    print_spread("the same GET and writes, no digest", no_digest);
    print_spread("sha256_file_hex of the body alone", hash_alone);
    const Spread o = spread(ours), c = spread(theirs), n = spread(no_digest);
    std::printf("  throughput %.1f against %.1f MiB/s (no digest %.1f MiB/s); medians: download - curl = %+.1f ms,"
                " download - no digest = %+.1f ms, hashing alone %.1f ms\n",
                mib / o.median, mib / c.median, mib / n.median, (o.median - c.median) * 1e3,
                (o.median - n.median) * 1e3, spread(hash_alone).median * 1e3);
    print_ratio("throughput", c.median / o.median, true, 0.9);
    const double peak_mib = static_cast<double>(peak_kib) / 1024.0;
    all_pass = all_pass && peak_mib <= 16;
    std::printf("  peak RSS above idle %.1f MiB (target <= 16; idle child %.1f MiB) %s\n", peak_mib,
                static_cast<double>(idle_kib) / 1024.0, verdict(peak_mib <= 16));
  }

  // ---- 2. acquisition into an empty cache ---------------------------------------------------
  const std::string body_sha256 = *qfh::sha256_file_hex(body);
  const qfh::ArchiveSource pinned{url, body_sha256, 900};
  const fs::path cache = dir / "cache";
  if (curl && openssl) {
    std::vector<double> acquire, fetch_and_hash;
    const bool acquired = alternate_rounds(
        rounds, acquire, fetch_and_hash,
        [&] {
          fs::remove_all(cache);
          fs::create_directories(cache);
          const fs::path target = cache / qfh::runtime_archive_file_name(body_sha256);
          const ChildRun run = run_in_child([&] {
            const auto got = qfh::ensure_runtime_archive(target, pinned);
            if (!got) std::fprintf(stderr, "acquisition failed: %s\n", got.error().c_str());
            return got.has_value();
          });
          fs::remove_all(cache);
          return run.ok ? run.seconds : -1.0;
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
    std::printf("2. archive acquisition %llu MiB, empty cache, %d alternated rounds\n",
                static_cast<unsigned long long>(size_mib), rounds);
    print_spread("ensure_runtime_archive", acquire);
    print_spread("curl -s -o; openssl dgst -sha256", fetch_and_hash);
    print_ratio("time", spread(acquire).median / spread(fetch_and_hash).median, false, 1.25);
  }
  fs::remove(body);

  // ---- 3. runtime_state_code, cold and warm -------------------------------------------------
  const fs::path data = dir / "data";
  const fs::path root = qfh::runtime_root(data);
  fs::create_directories(root);
  write_random_file(root / "blender", binary_mib << 20);
  // Installed and hashed without this process's digest cache, which a cold check must not find.
  if (!run_in_child([&] { return qfh::install_runtime_libs(root).has_value(); }).ok) return 1;
  const std::string digest = *qfh::sha256_file_hex(root / "blender");
  std::vector<std::string> files = {(root / "blender").string()};
  for (const auto& f : qfh::runtime_lib_files())
    files.push_back((root / "lib" / std::string(f.name)).string());
  // Cold: each check in a new process (bench-cold-hash, built next to this harness),
  // as every --worker-tick is one; the page cache is warm.
  const std::vector<std::string> cold_argv = {beside_harness("bench-cold-hash").string(), "runtime",
                                              data.string(), digest};
  const auto cold_check = [&] {
    const ProcessRun run = run_process(cold_argv);
    return run.ok() && run.out == "runtime_ready\n" ? run.seconds : -1.0;
  };
  if (cold_check() < 0) {  // also warms the page cache
    std::fprintf(stderr, "runtime not ready\n");
    return 1;
  }
  std::vector<double> cold, dgst;
  if (openssl) {
    std::vector<std::string> dgst_argv = {openssl->string(), "dgst", "-sha256", "-r"};
    dgst_argv.insert(dgst_argv.end(), files.begin(), files.end());
    if (!alternate_rounds(rounds, cold, dgst, cold_check, [&] {
          const ProcessRun run = run_process(dgst_argv);
          return run.ok() && run.out.starts_with(digest + " ") ? run.seconds : -1.0;
        }))
      return 1;
  } else {
    for (int i = 0; i < rounds; ++i) cold.push_back(cold_check());
  }
  // Warm: repeated checks in this process, which reuse the digests of unchanged files.
  if (qfh::runtime_state_code(data, digest) != "runtime_ready") return 1;
  std::vector<double> warm;
  for (int i = 0; i < std::max(rounds, 5); ++i) {
    const auto start = Clock::now();
    if (qfh::runtime_state_code(data, digest) != "runtime_ready") return 1;
    warm.push_back(seconds_since(start));
  }
  std::printf("3. runtime_state_code, %llu MiB binary and %zu library entries, %d alternated rounds\n",
              static_cast<unsigned long long>(binary_mib), files.size() - 1, rounds);
  print_spread("cold (a new process's check)", cold);
  if (openssl) print_spread("openssl dgst -sha256 of the five files", dgst);
  print_spread("warm (a repeated check)", warm);
  if (openssl) print_ratio("cold time", spread(cold).median / spread(dgst).median, false, 1.05);
  std::printf("load after: %s\n", load_average().c_str());
  return all_pass ? 0 : 1;
}
