// Benchmark bundle upload, a timed harness run on demand: upload_bench_submission
// of a pseudo-random file (256 MiB by default) as the one form part to the
// standalone worker-double program, which reads request bodies and drops them,
// against `curl -sS -F "file=@F;type=application/octet-stream"` with the same
// headers to the same URL. Both sides are whole processes (ours: this harness
// started again with --upload-once), timed the same way in alternating rounds;
// min / median / max, median throughput, the load, and the peak resident memory
// above idle during our upload (measured inside that process). The double's
// record must show each request's whole body arriving.
// Usage: bench_bench_upload [--size-mib N] [--rounds N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "gpu_bench/session.h"
#include "support/bench_worker_double.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qfh::bench::Clock;
using qfh::bench::median;
using qfh::bench::reset_peak_rss;
using qfh::bench::seconds_since;
using qfh::bench::status_kib;
using qfh::bench::write_random_file;

// The body size the double recorded for its newest request, or -1.
long long last_body_bytes(const qfh::test::WorkerDoubleProcess& service) {
  const auto requests = service.requests_to("POST", std::string(qfh::kBenchSubmissionsPath));
  return requests.empty() ? -1 : requests.back()["body_bytes"].get<long long>();
}

const json kIdentity = {{"token", "qfhw_test_v1_bench_upload"},
                        {"worker_id", "wkr_bench"},
                        {"gpu_uuid", "GPU-00000000-0000-0000-0000-000000000001"}};
constexpr const char* kSessionId = "bsess_bench";
constexpr const char* kChallenge = "chal_bench";

// --upload-once BUNDLE: one upload to $QUIBB_API_BASE in this process; prints the
// answer's status and the peak resident KiB above idle.
int upload_once(const char* bundle) {
  const long idle_kib = status_kib("VmRSS");
  reset_peak_rss();
  auto sent = qfh::upload_bench_submission(kIdentity, bundle, kSessionId, kChallenge);
  const long peak_kib = status_kib("VmHWM") - idle_kib;
  if (!sent) {
    std::fprintf(stderr, "upload failed: %s\n", sent.error().c_str());
    return 1;
  }
  std::printf("%d %ld %ld\n", sent->first, peak_kib, idle_kib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--upload-once") return upload_once(argv[2]);
  const auto [size_mib, rounds] = qfh::bench::parse_size_and_rounds(argc, argv, {256, 5});

  qfh::test::TempDir dir;
  const fs::path bundle = dir / "0123456789abcdef.submission.tar.zst";
  write_random_file(bundle, size_mib << 20);
  qfh::test::WorkerDoubleProcess service(dir / "double", {"--discard-bodies"});
  if (!service.start_error().empty()) {
    std::fprintf(stderr, "%s\n", service.start_error().c_str());
    return 1;
  }
  qfh::test::ScopedEnv base("QUIBB_API_BASE", service.origin());
  const json& identity = kIdentity;
  const std::string session_id = kSessionId;
  const std::string challenge = kChallenge;
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string url = service.origin() + std::string(qfh::kBenchSubmissionsPath);
  std::vector<std::string> curl_args = {"-sS", "-o", "/dev/null", "-w", "%{http_code}"};
  for (const auto& [name, value] : qfh::bench_upload_headers(identity, session_id, challenge)) {
    curl_args.push_back("-H");
    curl_args.push_back(name + ": " + value);
  }
  curl_args.push_back("-F");
  curl_args.push_back("file=@" + bundle.string() + ";type=application/octet-stream");
  curl_args.push_back(url);

  const double mib = static_cast<double>(size_mib);
  const long long file_bytes = static_cast<long long>(size_mib << 20);
  std::vector<double> ours, curl;
  long idle_kib = 0, peak_kib = 0;
  int our_status = 0;
  std::string curl_status;
  // Both bodies are the file plus the form's framing, a few hundred bytes.
  auto whole_body_arrived = [&] {
    const long long got = last_body_bytes(service);
    if (got >= file_bytes && got <= file_bytes + 4096) return true;
    std::fprintf(stderr, "the double received %lld body bytes for a %lld-byte file\n", got, file_bytes);
    return false;
  };
  const bool ran = qfh::bench::alternate_rounds(
      rounds, ours, curl,
      [&] {
        const auto start = Clock::now();
        const auto run = qfh::test::run_program(self, {"--upload-once", bundle.string()});
        const double secs = seconds_since(start);
        long peak = 0, idle = 0;
        if (run.code != 0 || std::sscanf(run.out.c_str(), "%d %ld %ld", &our_status, &peak, &idle) != 3) {
          std::fprintf(stderr, "our upload process failed: %s\n", run.err.c_str());
          return -1.0;
        }
        peak_kib = std::max(peak_kib, peak);
        idle_kib = idle;
        return whole_body_arrived() ? secs : -1.0;
      },
      [&] {
        const auto start = Clock::now();
        const auto run = qfh::test::run_program("/usr/bin/curl", curl_args);
        const double secs = seconds_since(start);
        if (run.code != 0) {
          std::fprintf(stderr, "curl failed: %s\n", run.err.c_str());
          return -1.0;
        }
        curl_status = run.out;
        return whole_body_arrived() ? secs : -1.0;
      });
  if (!ran) return 1;
  const double ours_rate = mib / median(ours), curl_rate = mib / median(curl);
  std::printf("benchmark bundle upload %llu MiB to worker-double --discard-bodies, both sides whole processes, "
              "%d alternated rounds (median)\n",
              static_cast<unsigned long long>(size_mib), rounds);
  std::printf("  load %s\n", qfh::bench::load_average().c_str());
  qfh::bench::print_spread("upload_bench_submission (process)", ours);
  qfh::bench::print_spread("curl -sS -F", curl);
  std::printf("  upload_bench_submission  %8.1f MiB/s (answer %d)\n", ours_rate, our_status);
  std::printf("  curl -sS -F              %8.1f MiB/s (answer %s)\n", curl_rate, curl_status.c_str());
  const bool pass = ours_rate / curl_rate >= 0.9, peak_pass = peak_kib / 1024.0 <= 16;
  std::printf("  throughput ratio         %8.3f (target >= 0.9) %s\n", ours_rate / curl_rate, qfh::bench::verdict(pass));
  std::printf("  peak RSS above idle      %8.1f MiB (target <= 16; idle %.1f MiB) %s\n", peak_kib / 1024.0,
              idle_kib / 1024.0, qfh::bench::verdict(peak_pass));
  return pass && peak_pass ? 0 : 1;
}
