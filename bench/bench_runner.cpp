// The timed child runner against a bare posix_spawn + waitpid of the same child
// (alternated rounds, the side that runs first swapped each round; min / median /
// max), on a static 5 ms child and on `python3 --version`; and a child past its limit.
// Usage: bench_runner [--rounds N]   (QFH_BENCH_QUICK=1: 5 rounds)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace qfh::bench;

// Seconds one run of argv takes through run_with_timeout, or -1.0 when it fails. argv must hold at
// least the program: its first element becomes options.program and the rest the arguments.
double runner_once(const std::vector<std::string>& argv) {
  qfh::platform::SpawnOptions options;
  options.program = argv[0];
  options.args.assign(argv.begin() + 1, argv.end());
  const auto start = Clock::now();
  auto r = qfh::run_with_timeout(options, 10);
  // Taken before the result is looked at, so printing an error is not timed.
  const double took = seconds_since(start);
  // A nonzero exit counts as a failure too, or a child that quits early would pass for a fast run.
  if (!r || r->code != 0) {
    std::fprintf(stderr, "run failed: %s\n", r ? "exit status" : r.error().c_str());
    return -1;
  }
  return took;
}

// The static child built next to this program.
fs::path static_child() {
  // With an error code a failed read gives an empty path instead of throwing; the result is then
  // the bare file name, relative to the current directory.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path() / "bench-static-sleep";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = quick_run() ? 5 : 41;
  // Options come in pairs with their values, so a last option without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
  std::printf("timed child runner against bare posix_spawn + waitpid (%d alternated rounds; load %s)\n", rounds,
              load_average().c_str());
  bool all_pass = true;
  std::vector<std::pair<std::string, std::vector<std::string>>> children;
  const fs::path sleeper = static_child();
  // A child that is not there is skipped without failing the harness.
  if (::access(sleeper.c_str(), X_OK) == 0) children.push_back({"static 5 ms child", {sleeper.string()}});
  else std::printf("  static 5 ms child: skipped, %s not built\n", sleeper.c_str());
  if (auto python = find_tool("python3", "python3 --version")) children.push_back({"python3 --version", {python->string(), "--version"}});
  for (const auto& [label, child] : children) {
    std::vector<double> bare, ours;
    // The runner's times go to ours and the bare spawn's to bare, in the order of the two
    // callbacks.
    const bool ran = alternate_rounds(
        rounds, ours, bare, [&] { return runner_once(child); }, [&] { return spawn_and_wait(child); });
    if (!ran) {
      std::printf("  %s: a run failed\n", label.c_str());
      all_pass = false;
      continue;
    }
    const Spread b = spread(bare), o = spread(ours);
    // Bare 5.0 ms and ours 5.4 ms give 1.08, a pass; ours 5.6 ms gives 1.12, a miss.
    const double ratio = o.median / b.median;
    const bool pass = ratio <= 1.1;
    all_pass = all_pass && pass;
    std::printf("  %s\n", label.c_str());
    print_spread("run_with_timeout", ours);
    print_spread("posix_spawn + waitpid", bare);
    std::printf("  time ratio of medians %.3f (target <= 1.1) %s\n", ratio, verdict(pass));
  }
  // Sleeps far longer than the limit, so a limit that did not work would show as about 30000 ms.
  qfh::platform::SpawnOptions hang;
  hang.program = "/bin/sleep";
  hang.args = {"30"};
  qfh::TimeoutPolicy policy;
  policy.limit = std::chrono::milliseconds(1000);
  const auto start = Clock::now();
  (void)qfh::run_with_timeout(hang, policy);
  const double ended_ms = seconds_since(start) * 1e3;
  // Leaves 200 ms beyond the limit for ending the child and returning.
  const bool pass = ended_ms <= 1200;
  all_pass = all_pass && pass;
  std::printf("  a child past its 1000 ms limit ended after %.0f ms (target <= 1200) %s\n", ended_ms,
              verdict(pass));
  std::printf("load after: %s\n", load_average().c_str());
  return all_pass ? 0 : 1;
}
