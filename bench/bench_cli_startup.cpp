// A no-op command-line run, `--availability off` against a temporary data
// directory, of the program (the window shell a module only the desktop path
// loads) against cli-baseline, the same entry linked without the shell. Each
// round runs both, the side that runs first swapped each round; wall time and
// the child's peak resident size (getrusage, ru_maxrss).
// Usage: bench_cli_startup [--rounds N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

namespace fs = std::filesystem;
using namespace qfh::bench;

struct Run {
  double secs = -1;
  double rss_mib = 0;
};

// One run of `program --availability off REPLY` with the data directory set; a
// negative time when it could not start or did not end with 0 and its reply.
Run run_once(const fs::path& program, const fs::path& data, const fs::path& reply) {
  std::error_code ec;
  fs::remove(reply, ec);
  std::vector<std::string> argv_s{program.string(), "--availability", "off", reply.string()};
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s{"QUIBB_FH_DATA_DIR=" + data.string()};
  for (char** e = ::environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("QUIBB_", 0) != 0) env_s.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return {};
  const double secs = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(reply)) return {};
  return {secs, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 31;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path program = here / "../src/quibb-framehopper", baseline = here / "cli-baseline";
  const fs::path work = fs::temp_directory_path() / ("bench-cli-startup-" + std::to_string(::getpid()));
  fs::create_directories(work / "data");

  std::printf("--availability off: program against the entry without the shell (%d alternated rounds, load %s)\n",
              rounds, load_average().c_str());
  std::vector<double> program_secs, baseline_secs, program_mib, baseline_mib;
  const auto side = [&](const fs::path& exe, std::vector<double>& mib) {
    const Run run = run_once(exe, work / "data", work / "reply.json");
    if (run.secs >= 0) mib.push_back(run.rss_mib);
    return run.secs;
  };
  const bool ran = alternate_rounds(
      rounds, program_secs, baseline_secs, [&] { return side(program, program_mib); },
      [&] { return side(baseline, baseline_mib); });
  std::error_code ec;
  fs::remove_all(work, ec);
  if (!ran) {
    std::fprintf(stderr, "a run did not end with 0 and its reply (%s, %s)\n", program.c_str(), baseline.c_str());
    return 1;
  }

  const Spread pw = spread(program_secs), bw = spread(baseline_secs);
  const Spread pm = spread(program_mib), bm = spread(baseline_mib);
  std::printf("  wall     program %6.1f / %6.1f / %6.1f ms  baseline %6.1f / %6.1f / %6.1f ms (min/median/max)\n",
              pw.min * 1e3, pw.median * 1e3, pw.max * 1e3, bw.min * 1e3, bw.median * 1e3, bw.max * 1e3);
  std::printf("  peak RSS program %6.1f / %6.1f / %6.1f MiB baseline %6.1f / %6.1f / %6.1f MiB (min/median/max)\n",
              pm.min, pm.median, pm.max, bm.min, bm.median, bm.max);
  const double wall_ratio = pw.median / bw.median, rss_ratio = pm.median / bm.median;
  std::printf("  wall ratio %.2f (target <= 1.2) %s; peak RSS ratio %.2f (target <= 1.2) %s\n", wall_ratio,
              wall_ratio <= 1.2 ? "PASS" : "FAIL", rss_ratio, rss_ratio <= 1.2 ? "PASS" : "FAIL");
  return wall_ratio <= 1.2 && rss_ratio <= 1.2 ? 0 : 1;  // run.sh lists a missed target and goes on
}
