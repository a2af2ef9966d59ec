// Installer download benchmark, a timed harness run on demand:
// download_update_package of a fresh 256 MiB installer from the TLS double behind
// a CONNECT proxy, against `curl -s -o` through the same proxy with the same CA
// followed by `openssl dgst -sha256`; medians of alternating rounds, and the peak
// resident memory above idle during our download.
// Usage: bench_updater [--size-mib N] [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "build_settings.h"
#include "core/helpers.h"
#include "support/service_double.h"
#include "support/test_env.h"
#include "support/tls_stream.h"
#include "updater/download.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string(key).size() + 1, nullptr, 10);
  return -1;
}

void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void write_random_file(const fs::path& path, std::uint64_t bytes) {
  std::mt19937_64 rng(6106);
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& w : block) w = rng();
    const std::uint64_t n = std::min<std::uint64_t>(bytes - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 256;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--size-mib") size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
  }

  qfh::test::TempDir dir;
  const fs::path body = dir / "installer.bin";
  write_random_file(body, size_mib << 20);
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
  qfh::test::ScopedEnv no_proxy("no_proxy", std::nullopt);

  qfh::ReleaseManifest manifest;
  manifest.version = "0.1.15";
  manifest.package_url = "https://release.quibb.test/worker-release/v1/framehopper/Quibb-FrameHopper-setup.exe";
  manifest.sha256 = digest;
  const fs::path data = dir / "data";

  std::vector<double> ours, theirs;
  long idle_kib = 0, peak_kib = 0;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(data / "release");
    idle_kib = status_kib("VmRSS");
    reset_peak_rss();
    auto start = Clock::now();
    qfh::HttpReleaseTransport transport(qfh::kPackageTimeoutSecs);
    auto got = qfh::download_update_package(data, manifest, transport);
    ours.push_back(seconds_since(start));
    peak_kib = std::max(peak_kib, status_kib("VmHWM") - idle_kib);
    if (!got) {
      std::fprintf(stderr, "download failed: %s\n", got.error().c_str());
      return 1;
    }

    const fs::path out = dir / "curl.out";
    fs::remove(out);
    start = Clock::now();
    const auto curl = qfh::test::run_program(
        "/usr/bin/curl", {"-s", "-o", out.string(), "--proxy", proxy, "--cacert",
                          std::string(qfh::build::kTlsCaFile), manifest.package_url});
    const auto dgst = qfh::test::run_program("/usr/bin/openssl", {"dgst", "-sha256", out.string()});
    theirs.push_back(seconds_since(start));
    if (curl.code != 0 || dgst.code != 0 || dgst.out.find(digest) == std::string::npos) {
      std::fprintf(stderr, "curl or openssl failed\n");
      return 1;
    }
  }
  const double ratio = median(ours) / median(theirs);
  std::printf("installer download %llu MiB over TLS through a CONNECT proxy, %d rounds (median)\n",
              static_cast<unsigned long long>(size_mib), rounds);
  std::printf("  download_update_package   %8.1f ms\n", median(ours) * 1000);
  std::printf("  curl -s -o + openssl dgst %8.1f ms\n", median(theirs) * 1000);
  std::printf("  time ratio                %8.3f (need <= 1.5)\n", ratio);
  std::printf("  peak RSS above idle       %8.1f MiB (need <= 16; idle %.1f MiB)\n", peak_kib / 1024.0,
              idle_kib / 1024.0);
  return 0;
}
