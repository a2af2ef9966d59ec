// The timed child runner against a bare posix_spawn + waitpid of the same child
// (alternated rounds, the side that runs first swapped each round), on a 5 ms child
// and on `python3 --version`; and a child past its limit.
// Usage: bench_runner [--rounds N]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/child_process.h"

namespace {

using namespace qfh::bench;

double runner_once(const std::vector<std::string>& argv) {
  qfh::platform::SpawnOptions options;
  options.program = argv[0];
  options.args.assign(argv.begin() + 1, argv.end());
  const auto start = Clock::now();
  auto r = qfh::run_with_timeout(options, 10);
  const double took = seconds_since(start);
  if (!r) std::fprintf(stderr, "run failed: %s\n", r.error().c_str());
  return took;
}

struct Spread {
  double min, median, max;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), median(v), v.back()};
}

double load_average() {
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 41;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
  std::printf("timed child runner against bare posix_spawn + waitpid (%d alternated rounds, load %.2f)\n", rounds,
              load_average());
  bool all_pass = true;
  for (const auto& child : std::vector<std::vector<std::string>>{{"/bin/sleep", "0.005"},
                                                                 {"/usr/bin/python3", "--version"}}) {
    std::vector<double> bare, ours;
    for (int i = 0; i < rounds; ++i) {
      if (i % 2 == 0) {
        bare.push_back(spawn_and_wait(child));
        ours.push_back(runner_once(child));
      } else {
        ours.push_back(runner_once(child));
        bare.push_back(spawn_and_wait(child));
      }
    }
    const Spread b = spread(bare), o = spread(ours);
    const double ratio = o.median / b.median;
    const bool pass = ratio <= 1.1;
    all_pass = all_pass && pass;
    std::printf("  %-22s runner %6.2f / %6.2f / %6.2f ms  bare %6.2f / %6.2f / %6.2f ms (min/median/max)"
                "  ratio %.2f (target <= 1.1) %s\n",
                (child[0] + " " + child[1]).c_str(), o.min * 1e3, o.median * 1e3, o.max * 1e3, b.min * 1e3,
                b.median * 1e3, b.max * 1e3, ratio, pass ? "PASS" : "FAIL");
  }
  qfh::platform::SpawnOptions hang;
  hang.program = "/bin/sleep";
  hang.args = {"30"};
  qfh::TimeoutPolicy policy;
  policy.limit = std::chrono::milliseconds(1000);
  const auto start = Clock::now();
  (void)qfh::run_with_timeout(hang, policy);
  const double ended_ms = seconds_since(start) * 1e3;
  const bool pass = ended_ms <= 1200;
  all_pass = all_pass && pass;
  std::printf("  a child past its 1000 ms limit ended after %.0f ms (target <= 1200) %s\n", ended_ms,
              pass ? "PASS" : "FAIL");
  return all_pass ? 0 : 1;
}
