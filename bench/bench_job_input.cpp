// The job input held in memory, a timed harness run on demand (medians of rounds
// that alternate which side runs first):
//  1. the headless fetch_job_input of an input from the loopback double (declared
//     length) against `curl -s -o` of the same URL, with fetch's peak resident
//     memory above idle;
//  2. the UI driver's read_input_back of the stored job.blend against a plain read
//     of the file into a fresh buffer of its size, with the peak above idle.
// Targets: fetch <= 1.25 x curl -o, read-back <= 2 x the plain read, each peak
// <= the input + 16 MiB.
// Usage: bench_job_input [--size-mib N] [--rounds N]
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
#include "worker/job_input.h"
#include "worker/job_run.h"

namespace {

namespace fs = std::filesystem;
using namespace qfh::bench;
using json = nlohmann::json;

struct Side {
  std::vector<double> seconds;
  long peak_kib = 0;
};

// Times `fn` and records its peak resident memory above what was resident before.
template <class Fn>
void timed(Side& side, Fn&& fn) {
  const long idle = status_kib("VmRSS");
  reset_peak_rss();
  const auto start = Clock::now();
  fn();
  side.seconds.push_back(seconds_since(start));
  side.peak_kib = std::max(side.peak_kib, status_kib("VmHWM") - idle);
}

// A plain read: a fresh buffer of the file's size, filled by read(2).
std::size_t plain_read(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

const char* verdict(bool pass) { return pass ? "PASS" : "FAIL"; }

void report(const char* label, const Side& ours, const char* base_label, const Side& base, double target,
            std::uint64_t mib) {
  const double ratio = median(ours.seconds) / median(base.seconds);
  const double peak_mib = ours.peak_kib / 1024.0;
  const double peak_limit = static_cast<double>(mib) + 16;
  std::printf("  %-18s median %7.0f ms (min %6.0f, max %6.0f)  peak RSS above idle %6.1f MiB (need <= %.0f) %s\n",
              label, median(ours.seconds) * 1e3, *std::min_element(ours.seconds.begin(), ours.seconds.end()) * 1e3,
              *std::max_element(ours.seconds.begin(), ours.seconds.end()) * 1e3, peak_mib, peak_limit,
              verdict(peak_mib <= peak_limit));
  std::printf("  %-18s median %7.0f ms (min %6.0f, max %6.0f)\n", base_label, median(base.seconds) * 1e3,
              *std::min_element(base.seconds.begin(), base.seconds.end()) * 1e3,
              *std::max_element(base.seconds.begin(), base.seconds.end()) * 1e3);
  std::printf("  ratio %.2f (need <= %.2f) %s\n", ratio, target, verdict(ratio <= target));
}

void bench_fetch(const fs::path& dir, std::uint64_t mib, int rounds) {
  const fs::path body = dir / "input.bin";
  write_random_file(body, mib << 20, 4110);
  qfh::test::ServiceDouble service;
  qfh::test::Reply reply;
  reply.body_file = body;
  service.set_default_reply(reply);
  qfh::test::ScopedEnv base("QUIBB_API_BASE", service.origin());
  const json identity = qfh::test::fixture_identity();
  const qfh::HeaderList lease = qfh::lease_headers(json{{"attempt_id", "a"}, {"lease_id", "l"}});
  const std::string url = service.url("/node/v1/worker/jobs/bench-job-0001/input");
  const std::string curl_out = (dir / "curl.out").string();

  Side fetch, curl;
  const auto run_fetch = [&] {
    timed(fetch, [&] {
      auto held = qfh::fetch_job_input(identity, "bench-job-0001", lease);
      if (!held || held->size() != (mib << 20)) std::fprintf(stderr, "fetch failed\n");
    });
  };
  const auto run_curl = [&] {
    fs::remove(curl_out);
    const auto start = Clock::now();
    qfh::test::run_program("/usr/bin/curl", {"-s", "-o", curl_out, url});
    curl.seconds.push_back(seconds_since(start));
  };
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      run_fetch();
      run_curl();
    } else {
      run_curl();
      run_fetch();
    }
  }
  std::printf("1. fetch_job_input, %llu MiB from the loopback double (%d alternated rounds)\n",
              static_cast<unsigned long long>(mib), rounds);
  report("fetch_job_input", fetch, "curl -s -o", curl, 1.25, mib);
}

void bench_read_back(const fs::path& dir, std::uint64_t mib, int rounds) {
  const fs::path blend = dir / "job.blend";
  write_random_file(blend, mib << 20, 77);
  Side ours, plain;
  const auto run_ours = [&] {
    timed(ours, [&] {
      auto held = qfh::read_input_back(blend);
      if (!held || held->size() != (mib << 20)) std::fprintf(stderr, "read back failed\n");
    });
  };
  const auto run_plain = [&] {
    timed(plain, [&] {
      if (plain_read(blend) != (mib << 20)) std::fprintf(stderr, "plain read failed\n");
    });
  };
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      run_ours();
      run_plain();
    } else {
      run_plain();
      run_ours();
    }
  }
  std::printf("2. read_input_back, %llu MiB job.blend (page cache warm; %d alternated rounds)\n",
              static_cast<unsigned long long>(mib), rounds);
  report("read_input_back", ours, "plain read(2)", plain, 2.0, mib);
}

}  // namespace

int main(int argc, char** argv) {
  const SizeAndRounds args = parse_size_and_rounds(argc, argv, {512, 7});
  qfh::test::TempDir dir;
  for (const std::uint64_t mib : {std::uint64_t{64}, args.size_mib}) {
    bench_fetch(dir.path(), mib, args.rounds);
    bench_read_back(dir.path(), mib, args.rounds);
  }
  return 0;
}
