// Worker loop benchmarks, a timed harness run on demand (medians of alternating rounds):
//  1. the timed child runner on a 5 ms child and on `python3 --version`, against a
//     bare posix_spawn + waitpid of the same child; and a child past its limit;
//  2. package_render_artifact on 4 x 32 MiB random and 4 x 16 MiB 16-bit ramp
//     frames, against `zip -6 -X -q -j` followed by `sha256sum` of the archive;
//  3. download_job_input of a 512 MiB input from the loopback double against
//     `curl -s -o`, with the peak resident memory above idle, and the same for
//     fetch_job_input (which holds the body);
//  4. runtime_state_code on a ready runtime with a 256 MiB binary: the first
//     check of the process and a repeated one (the digest reused).
// Usage: bench_worker [--rounds N] [--input-mib N] [--binary-mib N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include "core/child_process.h"
#include "core/helpers.h"
#include "job_runtime/check.h"
#include "job_runtime/libs.h"
#include "job_runtime/runtime.h"
#include "support/onboarding_fixtures.h"
#include "support/runtime_fixtures.h"
#include "support/service_double.h"
#include "support/test_env.h"
#include "worker/artifact.h"
#include "worker/job_input.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qfh::bench::Clock;
using qfh::bench::median;
using qfh::bench::reset_peak_rss;
using qfh::bench::seconds_since;
using qfh::bench::status_kib;
using qfh::bench::write_random_file;
using json = nlohmann::json;

// 16-bit samples rising by one each: a frame that compresses like a smooth render.
void write_ramp_file(const fs::path& path, std::uint64_t bytes, std::uint16_t start) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint16_t> block(1 << 16);
  std::uint16_t v = start;
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& s : block) s = v++;
    const std::uint64_t n = std::min<std::uint64_t>(bytes - done, block.size() * 2);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// A bare spawn and wait of the program, output to /dev/null.
double bare_run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  int status = 0;
  waitpid(pid, &status, 0);
  const double took = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  return took;
}

double timed_run(const std::vector<std::string>& argv, int limit_secs) {
  qfh::platform::SpawnOptions options;
  options.program = argv[0];
  options.args.assign(argv.begin() + 1, argv.end());
  const auto start = Clock::now();
  auto r = qfh::run_with_timeout(options, limit_secs);
  const double took = seconds_since(start);
  if (!r) std::fprintf(stderr, "run failed: %s\n", r.error().c_str());
  return took;
}

void bench_runner(int rounds) {
  std::printf("1. timed child runner (median of %d)\n", rounds);
  for (const auto& argv : std::vector<std::vector<std::string>>{{"/bin/sleep", "0.005"},
                                                                {"/usr/bin/python3", "--version"}}) {
    std::vector<double> bare, timed;
    for (int i = 0; i < rounds; ++i) {
      bare.push_back(bare_run(argv));
      timed.push_back(timed_run(argv, 10));
    }
    std::printf("  %-28s bare %7.2f ms  run_with_timeout %7.2f ms  ratio %.2f (need <= 1.1)\n",
                (argv[0] + " " + argv[1]).c_str(), median(bare) * 1e3, median(timed) * 1e3,
                median(timed) / median(bare));
  }
  qfh::platform::SpawnOptions hang;
  hang.program = "/bin/sleep";
  hang.args = {"30"};
  qfh::TimeoutPolicy policy;
  policy.limit = std::chrono::milliseconds(1000);
  const auto start = Clock::now();
  (void)qfh::run_with_timeout(hang, policy);
  std::printf("  a child past its 1000 ms limit ended after %.0f ms (need <= 1200)\n", seconds_since(start) * 1e3);
}

void bench_artifact(const fs::path& dir, int rounds) {
  const fs::path out = dir / "out";
  fs::create_directories(out);
  std::vector<std::string> frames;
  for (int i = 0; i < 4; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%04d.png", i + 1);
    write_random_file(out / name, 32ull << 20, 100 + i);
    frames.push_back((out / name).string());
    std::snprintf(name, sizeof name, "frame_%04d.exr", i + 1);
    write_ramp_file(out / name, 16ull << 20, static_cast<std::uint16_t>(i * 977));
    frames.push_back((out / name).string());
  }
  const json job{{"job_id", "bench-job-0001"}};
  std::vector<double> ours, tools;
  std::uint64_t ours_bytes = 0, zip_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto packed = qfh::package_render_artifact(job, out, dir / "artifact.zip", "log");
    ours.push_back(seconds_since(start));
    if (!packed) std::fprintf(stderr, "pack failed: %s\n", packed.error().c_str());
    else (void)qfh::sha256_hex(packed->bytes), ours_bytes = packed->bytes.size();

    fs::remove(dir / "tool.zip");
    std::vector<std::string> args = {"-6", "-X", "-q", "-j", (dir / "tool.zip").string()};
    args.insert(args.end(), frames.begin(), frames.end());
    start = Clock::now();
    qfh::test::run_program("/usr/bin/zip", args);
    qfh::test::run_program("/usr/bin/sha256sum", {(dir / "tool.zip").string()});
    tools.push_back(seconds_since(start));
    zip_bytes = fs::file_size(dir / "tool.zip");
  }
  const double mib = 192.0;
  std::printf("2. package_render_artifact, 4 x 32 MiB random + 4 x 16 MiB ramp (median of %d)\n", rounds);
  std::printf("  package_render_artifact %7.0f ms  %6.1f MiB/s  archive %llu bytes\n", median(ours) * 1e3,
              mib / median(ours), static_cast<unsigned long long>(ours_bytes));
  std::printf("  zip -6 -X + sha256sum   %7.0f ms  %6.1f MiB/s  archive %llu bytes\n", median(tools) * 1e3,
              mib / median(tools), static_cast<unsigned long long>(zip_bytes));
  std::printf("  throughput ratio %.2f (need >= 0.9)\n", median(tools) / median(ours));
}

void bench_input(const fs::path& dir, int rounds, std::uint64_t input_mib) {
  const fs::path body = dir / "input.bin";
  write_random_file(body, input_mib << 20, 4110);
  qfh::test::ServiceDouble service;
  qfh::test::Reply reply;
  reply.body_file = body;
  service.set_default_reply(reply);
  qfh::test::ScopedEnv base("QUIBB_API_BASE", service.origin());
  qfh::test::ScopedEnv data("QUIBB_FH_DATA_DIR", dir.string());
  const json identity = qfh::test::fixture_identity();
  qfh::test::write_state(dir / "worker-identity.json", identity);
  const qfh::AppDataDirFn app = [&]() -> qfh::Result<fs::path> { return dir; };
  const qfh::HeaderList lease = qfh::lease_headers(json{{"attempt_id", "a"}, {"lease_id", "l"}});
  const std::string url = service.url("/node/v1/worker/jobs/bench-job-0001/input");

  std::vector<double> ours, curl, fetch;
  long download_peak = 0, fetch_peak = 0;
  for (int r = 0; r < rounds; ++r) {
    const fs::path target = dir / "jobs" / "bench-job-0001" / "job.blend";
    long idle = status_kib("VmRSS");
    reset_peak_rss();
    auto start = Clock::now();
    auto ok = qfh::download_job_input(app, "bench-job-0001", lease, target);
    ours.push_back(seconds_since(start));
    download_peak = std::max(download_peak, status_kib("VmHWM") - idle);
    if (!ok) std::fprintf(stderr, "download failed: %s\n", ok.error().c_str());

    start = Clock::now();
    qfh::test::run_program("/usr/bin/curl", {"-s", "-o", (dir / "curl.out").string(), url});
    curl.push_back(seconds_since(start));

    idle = status_kib("VmRSS");
    reset_peak_rss();
    start = Clock::now();
    {
      auto held = qfh::fetch_job_input(identity, "bench-job-0001", lease);
      fetch.push_back(seconds_since(start));
      fetch_peak = std::max(fetch_peak, status_kib("VmHWM") - idle);
      if (!held) std::fprintf(stderr, "fetch failed: %s\n", held.error().error.c_str());
    }
  }
  const double mib = static_cast<double>(input_mib);
  std::printf("3. job input, %llu MiB from the loopback double (median of %d)\n",
              static_cast<unsigned long long>(input_mib), rounds);
  std::printf("  download_job_input %6.0f ms %7.1f MiB/s  peak RSS above idle %6.1f MiB (need <= 16)\n",
              median(ours) * 1e3, mib / median(ours), download_peak / 1024.0);
  std::printf("  curl -s -o         %6.0f ms %7.1f MiB/s  ratio %.2f (need >= 0.9)\n", median(curl) * 1e3,
              mib / median(curl), median(curl) / median(ours));
  std::printf("  fetch_job_input    %6.0f ms %7.1f MiB/s  peak RSS above idle %6.1f MiB (need <= %.0f)\n",
              median(fetch) * 1e3, mib / median(fetch), fetch_peak / 1024.0, 1.25 * mib + 16);
}

void bench_runtime_check(const fs::path& dir, std::uint64_t binary_mib) {
  const fs::path data = dir / "rt";
  qfh::test::seed_runtime(data);
  const fs::path binary = qfh::runtime_root(data) / "blender";
  write_random_file(binary, binary_mib << 20, 77);
  const std::string pin = qfh::test::file_sha256(binary);
  auto start = Clock::now();
  const std::string first = qfh::runtime_state_code(data, pin);
  const double first_s = seconds_since(start);
  std::vector<double> again;
  for (int i = 0; i < 5; ++i) {
    start = Clock::now();
    (void)qfh::runtime_state_code(data, pin);
    again.push_back(seconds_since(start));
  }
  std::printf("4. runtime_state_code, %llu MiB binary: first %.0f ms (%s), repeated %.2f ms (median of 5)\n",
              static_cast<unsigned long long>(binary_mib), first_s * 1e3, first.c_str(), median(again) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::uint64_t input_mib = 512, binary_mib = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--input-mib") input_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--binary-mib") binary_mib = std::strtoull(argv[i + 1], nullptr, 10);
  }
  qfh::test::TempDir dir;
  bench_runner(std::max(rounds, 21));
  bench_artifact(dir.path(), rounds);
  bench_input(dir.path(), rounds, input_mib);
  bench_runtime_check(dir.path(), binary_mib);
  return 0;
}
