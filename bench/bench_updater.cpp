// Installer download benchmark, a timed harness run on demand:
// download_update_package of a fresh 256 MiB installer from the TLS double behind
// a CONNECT proxy, against `curl -s -o` through the same proxy with the same CA
// followed by `openssl dgst -sha256`; medians of alternating rounds, and the peak
// resident memory above idle during our download.
// Usage: bench_updater [--size-mib N] [--rounds N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/digest.h"
#include "bench_util.h"
#include "build_settings.h"
#include "support/service_double.h"
#include "support/test_env.h"
#include "support/tls_stream.h"
#include "updater/download.h"

namespace {

namespace fs = std::filesystem;
using qfh::bench::Clock;
using qfh::bench::median;
using qfh::bench::reset_peak_rss;
using qfh::bench::seconds_since;
using qfh::bench::status_kib;
using qfh::bench::write_random_file;

}  // namespace

// Exits 0 when both the time ratio and the peak memory meet their targets, and 1 when either
// misses or a round fails.
int main(int argc, char** argv) {
  const auto [size_mib, rounds] = qfh::bench::parse_size_and_rounds(argc, argv, {256, 5});

  qfh::test::TempDir dir;
  const fs::path body = dir / "installer.bin";
  write_random_file(body, size_mib << 20, 6106);
  // Computed once from the generated file and used on both sides: as the manifest's checksum, and
  // as the text looked for in openssl's output.
  const std::string digest = *qfh::sha256_file_hex(body);

  qfh::test::ServiceDouble::Options options;
  options.connect_proxy = true;
  options.tunnel_factory = qfh::test::test_tls_stream_factory();
  qfh::test::ServiceDouble release(options);
  qfh::test::Reply reply;
  reply.body_file = body;
  release.set_default_reply(reply);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(release.port());
  qfh::test::ScopedEnv proxy_env("https_proxy", proxy);
  // An inherited no_proxy that matched the release host would let a client bypass the proxy, and a
  // .test name has no public address to reach directly.
  qfh::test::ScopedEnv no_proxy("no_proxy", std::nullopt);

  qfh::ReleaseManifest manifest;
  manifest.version = "0.1.15";
  manifest.package_url = "https://release.quibb.test/worker-release/v1/framehopper/Quibb-FrameHopper-setup.exe";
  manifest.sha256 = digest;
  const fs::path data = dir / "data";

  std::vector<double> ours, theirs;
  long idle_kib = 0, peak_kib = 0;
  const fs::path out = dir / "curl.out";
  // A negative return from either side ends the rounds at once, so the medians below come only
  // from complete runs.
  const bool ran = qfh::bench::alternate_rounds(
      rounds, ours, theirs,
      [&] {
        // Removed before the clock starts, so an earlier round's download can't be reused and the
        // deletion isn't timed.
        fs::remove_all(data / "release");
        idle_kib = status_kib("VmRSS");
        // Without this reset, VmHWM would still hold the peak of an earlier round or of the setup.
        // Starting from the current size makes VmHWM minus idle_kib this round's growth.
        reset_peak_rss();
        const auto start = Clock::now();
        // Built inside the timed span, as curl's process start is on the other side.
        qfh::HttpReleaseTransport transport(qfh::kPackageTimeoutSecs);
        auto got = qfh::download_update_package(data, manifest, transport);
        const double secs = seconds_since(start);
        peak_kib = std::max(peak_kib, status_kib("VmHWM") - idle_kib);
        if (!got) {
          std::fprintf(stderr, "download failed: %s\n", got.error().c_str());
          return -1.0;
        }
        return secs;
      },
      [&] {
        fs::remove(out);
        const auto start = Clock::now();
        const auto curl = qfh::test::run_program(
            "/usr/bin/curl", {"-s", "-o", out.string(), "--proxy", proxy, "--cacert",
                              std::string(qfh::build::kTlsCaFile), manifest.package_url});
        const auto dgst = qfh::test::run_program("/usr/bin/openssl", {"dgst", "-sha256", out.string()});
        const double secs = seconds_since(start);
        // Checked after the clock stops. openssl prints a label and the file name before the hex,
        // hence a search and not a comparison.
        if (curl.code != 0 || dgst.code != 0 || dgst.out.find(digest) == std::string::npos) {
          std::fprintf(stderr, "curl or openssl failed\n");
          return -1.0;
        }
        return secs;
      });
  if (!ran) return 1;
  // A ratio of times, so lower is better: 3.0 s against 2.0 s gives 1.5, which still passes.
  const double ratio = median(ours) / median(theirs);
  std::printf("installer download %llu MiB over TLS through a CONNECT proxy, %d alternated rounds (median)\n",
              static_cast<unsigned long long>(size_mib), rounds);
  std::printf("  load %s\n", qfh::bench::load_average().c_str());
  qfh::bench::print_spread("download_update_package", ours);
  qfh::bench::print_spread("curl -s -o + openssl dgst", theirs);
  // Dividing by 1024.0 keeps the fraction: 17000 KiB is 16.6 MiB and fails, where integer division
  // would give 16 and pass.
  const bool pass = ratio <= 1.5, peak_pass = peak_kib / 1024.0 <= 16;
  std::printf("  time ratio                %8.3f (target <= 1.5) %s\n", ratio, qfh::bench::verdict(pass));
  std::printf("  peak RSS above idle       %8.1f MiB (target <= 16; idle %.1f MiB) %s\n", peak_kib / 1024.0,
              idle_kib / 1024.0, qfh::bench::verdict(peak_pass));
  return pass && peak_pass ? 0 : 1;
}
