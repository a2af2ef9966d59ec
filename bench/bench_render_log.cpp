// The render's reading of Blender's output against `cat > /dev/null` of the same
// output: a child that prints N MiB of Blender-like log lines (the probe's marker
// line first, a line with a non-ASCII object name now and then, no fallback
// phrase, so the scan reads to the end), read either by bench-render-log (built next
// to this harness: the render's runner policy, both streams through the render's
// output scan, the log built from the kept heads) or by `cat > /dev/null` through a
// pipe. Both sides are whole processes that run the same shell and `cat`s as the
// child, in alternated rounds (min / median / max), on one stream (stdout) and split
// over both (half on each, written at the same time), at 256 MiB and 1 GiB; with the
// peak resident size of our process at each size.
// Targets: at most 1.5 x the time of `cat`; our peak at 1 GiB within 4 MiB of that
// at 256 MiB (flat).
// Usage: bench_render_log [--rounds N]   (QFH_BENCH_QUICK=1: 16 and 64 MiB, 3 rounds)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace qfh::bench;

constexpr const char* kProbeLine =
    "QUIBB_CYCLES_DEVICE {\"compute_device_type\": \"CUDA\", \"scene_device\": \"GPU\", \"devices\": "
    "[{\"index\": 0, \"type\": \"CUDA\", \"use\": true, \"id\": \"CUDA_NVIDIA RTX A4000_0000:01:00\", "
    "\"name\": \"NVIDIA RTX A4000\"}, {\"index\": 1, \"type\": \"CPU\", \"use\": false, \"id\": \"CPU\", "
    "\"name\": \"AMD EPYC\"}]}\n";

// `bytes` of lines as Cycles prints them while it renders.
void write_log_lines(const fs::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block;
  std::uint32_t seed = 4242;
  const auto next = [&](std::uint32_t below) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % below;
  };
  char line[256];
  for (std::uint64_t written = 0; written < bytes;) {
    block.clear();
    while (block.size() < (1u << 20)) {
      const unsigned mem = 40 + next(200), peak = mem + next(50), t = next(6000);
      const int n = next(16) == 0
                        ? std::snprintf(line, sizeof line,
                                        "Fra:1 Mem:%u.%02uM (Peak %u.%02uM) | Time:00:%02u.%02u | Mem:0.00M, "
                                        "Peak:0.00M | Scene, ViewLayer | Synchronizing object | W\xC3\xBCrfel.%03u\n",
                                        mem, next(100), peak, next(100), t / 100 % 60, t % 100, next(1000))
                        : std::snprintf(line, sizeof line,
                                        "Fra:1 Mem:%u.%02uM (Peak %u.%02uM) | Time:00:%02u.%02u | Remaining:00:%02u.%02u | "
                                        "Mem:%u.%02uM, Peak:%u.%02uM | Scene, ViewLayer | Sample %u/128\n",
                                        mem, next(100), peak, next(100), t / 100 % 60, t % 100, next(60), next(100),
                                        mem / 4, next(100), peak / 4, next(100), next(128));
      block.append(line, static_cast<std::size_t>(n));
    }
    const std::uint64_t n = std::min<std::uint64_t>(bytes - written, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

bool all_pass = true;

}  // namespace

int main(int argc, char** argv) {
  int rounds = quick_run() ? 3 : 7;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
  const std::uint64_t piece_mib = quick_run() ? 8 : 128;
  const fs::path ours_program = beside_harness("bench-render-log");

  qfh::test::TempDir dir;
  const fs::path probe = dir / "probe.txt", piece = dir / "lines.txt";
  std::ofstream(probe, std::ios::binary) << kProbeLine;
  write_log_lines(piece, piece_mib << 20);

  std::printf("render output scan against cat > /dev/null (%d alternated rounds; load %s)\n", rounds,
              load_average().c_str());
  for (const bool both : {false, true}) {
    long peak_small = 0;
    for (const std::uint64_t pieces : {std::uint64_t{2}, std::uint64_t{8}}) {
      // The child: the probe's line, then the pieces on stdout, or half of them on
      // each stream at the same time.
      std::string stdout_cats = "cat " + quoted(probe), stderr_cats = "cat";
      for (std::uint64_t i = 0; i < pieces; ++i) (both && i % 2 ? stderr_cats : stdout_cats) += " " + quoted(piece);
      const std::string child = both ? stdout_cats + " & " + stderr_cats + " >&2; wait" : stdout_cats;
      const std::vector<std::string> ours_argv = {ours_program.string(), "/bin/sh", "-c", child};
      const std::vector<std::string> cat_argv = {"/bin/sh", "-c", "{ " + child + "; } 2>&1 | cat > /dev/null"};
      long peak = 0;
      std::string facts;
      std::vector<double> ours, cat;
      const bool ran = alternate_rounds(
          rounds, ours, cat,
          [&] {
            const ProcessRun run = run_process(ours_argv);
            facts = run.out;
            peak = std::max(peak, run.maxrss_kib);
            return run.ok() && run.out.starts_with("marker=1 phrase=0 utf8=1 ") ? run.seconds : -1.0;
          },
          [&] {
            const ProcessRun run = run_process(cat_argv);
            return run.ok() ? run.seconds : -1.0;
          });
      const std::uint64_t mib = pieces * piece_mib;
      const char* layout = both ? "split over stdout and stderr" : "on stdout";
      if (!ran) {
        std::printf("  %llu MiB %s: a run failed (%s)\n", static_cast<unsigned long long>(mib), layout,
                    facts.c_str());
        all_pass = false;
        continue;
      }
      std::printf("  %llu MiB %s (ours printed: %s)\n", static_cast<unsigned long long>(mib), layout,
                  facts.substr(0, facts.find('\n')).c_str());
      print_spread("bench-render-log (the render's reading)", ours);
      print_spread("cat > /dev/null", cat);
      const double ratio = spread(ours).median / spread(cat).median;
      const bool pass = ratio <= 1.5;
      all_pass = all_pass && pass;
      std::printf("  time ratio of medians %.3f (target <= 1.5) %s; our peak RSS %.1f MiB\n", ratio, verdict(pass),
                  static_cast<double>(peak) / 1024);
      if (pieces == 2) {
        peak_small = peak;
      } else {
        const bool flat = peak <= peak_small + 4 * 1024;
        all_pass = all_pass && flat;
        std::printf("  peak RSS at %llu MiB %.1f against %.1f MiB at %llu MiB (target: at most 4 MiB more) %s\n",
                    static_cast<unsigned long long>(mib), static_cast<double>(peak) / 1024,
                    static_cast<double>(peak_small) / 1024, static_cast<unsigned long long>(2 * piece_mib),
                    verdict(flat));
      }
    }
  }
  std::printf("load after: %s\n", load_average().c_str());
  return all_pass ? 0 : 1;
}
