// The job input, a timed harness run on demand (rounds alternate which side runs
// first; min / median / max), at 64 MiB and at --size-mib:
//  1. download_job_input (streamed to job.blend) from the loopback double against
//     `curl -s -o` of the same URL;
//  2. the headless fetch_job_input (the body held; the answer declares its length)
//     against `curl -s -o`;
//  3. the UI driver's read_input_back of a stored job.blend (page cache warm)
//     against a plain read(2) of the file into a fresh buffer of its size; each
//     side a whole process (this harness started again with --read-once), so both
//     pay the same start and read into fresh memory.
// In rows 1 and 2 our side runs in a forked child; its peak resident size (wait4's
// ru_maxrss) minus that of an idle forked child is the peak above idle. In row 3 the
// peak above idle is measured inside our read-back process.
// Targets: download >= 0.9 x curl's throughput, peak <= 16 MiB; fetch <= 1.25 x
// curl -o, read-back <= 2 x the plain read, each peak <= the input + 16 MiB.
// Usage: bench_job_input [--size-mib N] [--rounds N]   (QFH_BENCH_QUICK=1: 8 and 16 MiB, 2 rounds)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "support/onboarding_fixtures.h"
#include "support/service_double.h"
#include "support/test_env.h"
#include "worker/job_api.h"
#include "worker/job_input.h"
#include "worker/job_run.h"

namespace {

namespace fs = std::filesystem;
using namespace qfh::bench;
using json = nlohmann::json;

bool all_pass = true;

// A plain read: a fresh buffer of the file's size, filled by read(2).
std::size_t plain_read(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  ::fstat(fd, &st);
  std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(st.st_size)]);
  std::size_t done = 0;
  while (done < static_cast<std::size_t>(st.st_size)) {
    const ssize_t n = ::read(fd, buffer.get() + done, static_cast<std::size_t>(st.st_size) - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done;
}

// Rounds of our step (in a forked child) against a baseline, alternated; our
// seconds and peak above idle, the baseline's seconds. False when a run failed.
struct Row {
  std::vector<double> ours, base;
  long peak_kib = 0;
};
template <class Ours, class Base>
bool measure(int rounds, Row& row, Ours ours, Base base) {
  return alternate_rounds(
      rounds, row.ours, row.base,
      [&] {
        const long idle = idle_child_kib();
        const ChildRun run = run_in_child(ours);
        if (!run.ok) return -1.0;
        row.peak_kib = std::max(row.peak_kib, run.maxrss_kib - idle);
        return run.seconds;
      },
      base);
}

void print_row(const char* ours_label, const char* base_label, const Row& row, bool throughput, double target,
               double peak_limit_mib) {
  print_spread(ours_label, row.ours);
  print_spread(base_label, row.base);
  const double ours = spread(row.ours).median, base = spread(row.base).median;
  const double ratio = throughput ? base / ours : ours / base;
  const bool pass = throughput ? ratio >= target : ratio <= target;
  const double peak_mib = static_cast<double>(row.peak_kib) / 1024.0;
  const bool peak_pass = peak_mib <= peak_limit_mib;
  all_pass = all_pass && pass && peak_pass;
  std::printf("  %s ratio %.3f (target %s %.2f) %s; peak RSS above idle %.1f MiB (target <= %.0f) %s\n",
              throughput ? "throughput" : "time", ratio, throughput ? ">=" : "<=", target, verdict(pass), peak_mib,
              peak_limit_mib, verdict(peak_pass));
}

// The curl -o side: seconds, or negative on failure.
double curl_once(const fs::path& curl, const std::string& url, const fs::path& out) {
  fs::remove(out);
  const auto start = Clock::now();
  const auto r = qfh::test::run_program(curl, {"-s", "-o", out.string(), url});
  const double secs = seconds_since(start);
  fs::remove(out);
  return r.code == 0 ? secs : -1.0;
}

void bench_network(const fs::path& dir, std::uint64_t mib, int rounds) {
  const std::uint64_t bytes = mib << 20;
  const fs::path body = dir / "input.bin";
  write_random_file(body, bytes, 4110);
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
  const fs::path curl_out = dir / "curl.out";
  const fs::path target = dir / "jobs" / "bench-job-0001" / "job.blend";

  std::printf("1. download_job_input, %llu MiB from the loopback double (%d alternated rounds)\n",
              static_cast<unsigned long long>(mib), rounds);
  const auto curl = find_tool("curl", "download_job_input against curl -s -o");
  if (curl) {
    Row row;
    const bool ran = measure(
        rounds, row,
        [&] {
          auto ok = qfh::download_job_input(app, "bench-job-0001", lease, target);
          return ok && fs::file_size(target) == bytes;
        },
        [&] { return curl_once(*curl, url, curl_out); });
    if (ran) print_row("download_job_input", "curl -s -o", row, true, 0.9, 16);
    else std::printf("  a run failed\n"), all_pass = false;
    fs::remove(target);
  }

  std::printf("2. fetch_job_input (held), %llu MiB from the loopback double (%d alternated rounds)\n",
              static_cast<unsigned long long>(mib), rounds);
  if (curl) {
    Row row;
    const bool ran = measure(
        rounds, row,
        [&] {
          auto held = qfh::fetch_job_input(identity, "bench-job-0001", lease);
          return held && held->size() == bytes;
        },
        [&] { return curl_once(*curl, url, curl_out); });
    if (ran) print_row("fetch_job_input", "curl -s -o", row, false, 1.25, static_cast<double>(mib) + 16);
    else std::printf("  a run failed\n"), all_pass = false;
  }
  fs::remove(body);
}

// --read-once ours|plain FILE: one read of FILE in this process; prints the bytes read
// and the peak resident KiB above idle.
int read_once(const std::string& side, const fs::path& file) {
  const long idle_kib = status_kib("VmRSS");
  reset_peak_rss();
  std::size_t got = 0;
  if (side == "ours") {
    auto held = qfh::read_input_back(file);
    if (!held) return 1;
    got = held->size();
  } else {
    got = plain_read(file);
  }
  std::printf("%zu %ld\n", got, status_kib("VmHWM") - idle_kib);
  return 0;
}

// Seconds of one --read-once process, or negative when it failed or read short.
double read_process(const std::string& side, const fs::path& file, std::uint64_t bytes, long& peak_kib) {
  static const std::string self = fs::canonical("/proc/self/exe").string();
  const auto start = Clock::now();
  const auto run = qfh::test::run_program(self, {"--read-once", side, file.string()});
  const double secs = seconds_since(start);
  unsigned long long got = 0;
  long peak = 0;
  if (run.code != 0 || std::sscanf(run.out.c_str(), "%llu %ld", &got, &peak) != 2 || got != bytes) return -1.0;
  peak_kib = std::max(peak_kib, peak);
  return secs;
}

void bench_read_back(const fs::path& dir, std::uint64_t mib, int rounds) {
  const std::uint64_t bytes = mib << 20;
  const fs::path blend = dir / "job.blend";
  write_random_file(blend, bytes, 77);
  (void)plain_read(blend);  // warm the page cache
  std::printf("3. read_input_back, %llu MiB job.blend (page cache warm; each side a process; %d alternated rounds)\n",
              static_cast<unsigned long long>(mib), rounds);
  Row row;
  long plain_peak = 0;
  const bool ran = alternate_rounds(
      rounds, row.ours, row.base, [&] { return read_process("ours", blend, bytes, row.peak_kib); },
      [&] { return read_process("plain", blend, bytes, plain_peak); });
  if (ran) print_row("read_input_back (process)", "plain read(2) (process)", row, false, 2.0,
                     static_cast<double>(mib) + 16);
  else std::printf("  a run failed\n"), all_pass = false;
  fs::remove(blend);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--read-once") return read_once(argv[2], argv[3]);
  const bool quick = quick_run();
  const SizeAndRounds args = parse_size_and_rounds(argc, argv, {quick ? 16u : 512u, quick ? 2 : 7});
  std::printf("job input (load %s)\n", load_average().c_str());
  qfh::test::TempDir dir;
  const std::uint64_t small = quick ? 8 : 64;
  for (const std::uint64_t mib : {small, args.size_mib}) {
    bench_network(dir.path(), mib, args.rounds);
    bench_read_back(dir.path(), mib, args.rounds);
  }
  std::printf("load after: %s\n", load_average().c_str());
  return all_pass ? 0 : 1;
}
