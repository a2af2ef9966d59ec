// Worker loop benchmarks, a timed harness run on demand (rounds alternate which
// side runs first; min / median / max):
//  1. package_render_artifact on 1, 64 and 512 MiB frames and on four 64 MiB frames
//     of random bytes, against `zip -6 -X -q -j` followed by `openssl dgst -sha256`
//     of the archive; the pack runs in a forked child whose peak resident size
//     (wait4's ru_maxrss) minus an idle forked child's is its peak above idle;
//  2. an idle UI tick (no job) on a ready runtime with a 256 MiB binary against
//     replaying the stand-in processes it starts, one after another, plus one claim
//     round trip;
//  3. an idle `--worker-tick` of the binary (a process) against the same replay of its
//     children plus the claim sent by `curl`, a process too, so both sides pay a start.
// Usage: bench_worker [--rounds N] [--binary-mib N] [--only 1..3]
//        (QFH_BENCH_QUICK=1: frames of 1, 4 and 2 x 4 MiB, 2 rounds, a 16 MiB binary)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "availability/availability.h"
#include "bench_util.h"
#include "core/child_process.h"
#include "core/worker_api.h"
#include "deps/plan.h"
#include "deps/probe.h"
#include "job_runtime/check.h"
#include "job_runtime/libs.h"
#include "job_runtime/runtime.h"
#include "support/onboarding_fixtures.h"
#include "support/runtime_fixtures.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "worker/artifact.h"
#include "worker/claim.h"
#include "worker/job_input.h"
#include "worker/tick.h"

namespace {

namespace fs = std::filesystem;
using namespace qfh::bench;
using json = nlohmann::json;

bool all_pass = true;

// One artifact case: the frames (random bytes, as a PNG's compressed data looks) in
// a folder of their own; package_render_artifact in a forked child against `zip -6
// -X -q -j` then `openssl dgst -sha256` of the archive, the side that goes first
// alternating by round; the pack's peak resident size above an idle forked child's.
void bench_artifact_case(const fs::path& dir, const fs::path& zip, const fs::path& openssl, int frames,
                         std::uint64_t frame_mib, int rounds) {
  char label[64];
  std::snprintf(label, sizeof label, "%d x %llu MiB", frames, static_cast<unsigned long long>(frame_mib));
  fs::remove_all(dir);
  const fs::path out = dir / "out";
  fs::create_directories(out);
  std::vector<std::string> paths;
  for (int i = 0; i < frames; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%04d.png", i + 1);
    write_random_file(out / name, frame_mib << 20, 100 + static_cast<std::uint64_t>(i));
    paths.push_back((out / name).string());
  }
  const json job{{"job_id", "bench-job-0001"}};
  std::vector<double> ours, tools;
  long peak_above_idle = 0;
  const bool ran = alternate_rounds(
      rounds, ours, tools,
      [&] {
        fs::remove(dir / "artifact.zip");
        const long idle = idle_child_kib();
        const ChildRun run = run_in_child([&] {
          auto packed = qfh::package_render_artifact(job, out, dir / "artifact.zip", "log");
          if (!packed) std::fprintf(stderr, "pack failed: %s\n", packed.error().c_str());
          return packed.has_value();
        });
        if (!run.ok) return -1.0;
        peak_above_idle = std::max(peak_above_idle, run.maxrss_kib - idle);
        return run.seconds;
      },
      [&] {
        fs::remove(dir / "tool.zip");
        std::vector<std::string> args = {"-6", "-X", "-q", "-j", (dir / "tool.zip").string()};
        args.insert(args.end(), paths.begin(), paths.end());
        const auto start = Clock::now();
        const auto zipped = qfh::test::run_program(zip, args);
        const auto digest = qfh::test::run_program(openssl, {"dgst", "-sha256", (dir / "tool.zip").string()});
        const double secs = seconds_since(start);
        return zipped.code == 0 && digest.code == 0 ? secs : -1.0;
      });
  if (!ran) {
    std::printf("  %s: a run failed\n", label);
    all_pass = false;
    fs::remove_all(dir);
    return;
  }
  std::error_code ec;
  const auto ours_bytes = fs::file_size(dir / "artifact.zip", ec);
  const auto zip_bytes = fs::file_size(dir / "tool.zip", ec);
  const double mib = static_cast<double>(frames) * static_cast<double>(frame_mib);
  const Spread o = spread(ours), t = spread(tools);
  const double ratio = t.median / o.median;
  const double peak_mib = static_cast<double>(peak_above_idle) / 1024.0;
  const bool pass = ratio >= 0.9, peak_pass = peak_mib <= 32.0;
  all_pass = all_pass && pass && peak_pass;
  std::printf("  %s (archive %llu bytes; zip's %llu)\n", label, static_cast<unsigned long long>(ours_bytes),
              static_cast<unsigned long long>(zip_bytes));
  print_spread("package_render_artifact", ours);
  print_spread("zip -6 -X -q -j + openssl dgst", tools);
  std::printf("  throughput %.1f against %.1f MiB/s, ratio %.3f (target >= 0.90) %s; peak RSS above idle %.1f MiB "
              "(target <= 32) %s\n",
              mib / o.median, mib / t.median, ratio, verdict(pass), peak_mib, verdict(peak_pass));
  fs::remove_all(dir);
}

void bench_artifact(const fs::path& dir, int rounds) {
  std::printf("1. package_render_artifact against zip -6 -X -q -j + openssl dgst -sha256 (%d alternated rounds)\n",
              rounds);
  const auto zip = find_tool("zip", "package_render_artifact against zip");
  const auto openssl = find_tool("openssl", "package_render_artifact against openssl dgst");
  if (!zip || !openssl) return;
  const bool quick = quick_run();
  bench_artifact_case(dir / "artifact-1", *zip, *openssl, 1, 1, rounds);
  bench_artifact_case(dir / "artifact-64", *zip, *openssl, 1, quick ? 4 : 64, rounds);
  if (!quick) bench_artifact_case(dir / "artifact-512", *zip, *openssl, 1, 512, rounds);
  bench_artifact_case(dir / "artifact-4x64", *zip, *openssl, quick ? 2 : 4, quick ? 4 : 64, rounds);
}

// The top-level stand-in runs logged since the last clear, as argv vectors with
// absolute program paths (the runs inside a distribution are part of wsl.exe's).
std::vector<std::vector<std::string>> logged_children(const qfh::test::StandinEnv& env) {
  std::string path_var;
  for (const auto& entry : env.env_entries())
    if (entry.rfind("PATH=", 0) == 0) path_var = entry.substr(5);
  const auto on_path = [&](const std::string& name) -> std::string {
    for (std::size_t at = 0; at <= path_var.size();) {
      const std::size_t colon = std::min(path_var.find(':', at), path_var.size());
      const fs::path candidate = fs::path(path_var.substr(at, colon - at)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      at = colon + 1;
    }
    return {};
  };
  std::vector<std::vector<std::string>> children;
  for (const auto& run : env.runs()) {
    std::string program;
    if (run.program == "wsl.exe") program = env.wsl_exe().string();
    else if (run.program.rfind("powershell", 0) == 0) program = env.powershell_exe().string();
    else if (run.program.find(':') == std::string::npos && run.program != "refused") program = on_path(run.program);
    if (program.empty()) continue;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    children.push_back(std::move(argv));
  }
  return children;
}

// Runs every child once, one after another, in the stand-ins' environment.
double replay(const std::vector<std::vector<std::string>>& children, const std::vector<std::string>& env_entries) {
  std::vector<std::string> entries = env_entries;
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  double total = 0;
  for (const auto& argv : children) total += spawn_and_wait(argv, envp.data());
  return total;
}

double claim_round_trip(const json& identity) {
  const auto start = Clock::now();
  auto answer = qfh::post_worker_api(identity, qfh::kClaimPath, std::nullopt, {}, qfh::kClaimTimeoutSecs);
  const double took = seconds_since(start);
  if (!answer) std::fprintf(stderr, "claim failed: %s\n", answer.error().c_str());
  return took;
}

void print_children(const std::vector<std::vector<std::string>>& children) {
  for (const auto& argv : children) {
    std::string line = fs::path(argv[0]).filename().string();
    for (std::size_t i = 1; i < argv.size() && i < 6; ++i) line += " " + argv[i];
    if (argv.size() > 6) line += " ...";
    std::printf("    child: %s\n", line.c_str());
  }
}

// A qualified, available node whose claim finds no job, in the stand-ins' sandbox.
struct IdleNode {
  qfh::test::StandinEnv env;
  qfh::test::ServiceDouble service;
  std::unique_ptr<qfh::test::ScopedEnv> base;
  json identity = qfh::test::fixture_identity();

  IdleNode() {
    service.set_default_reply(qfh::test::Reply::json(200, {{"job", nullptr}}));
    base = std::make_unique<qfh::test::ScopedEnv>("QUIBB_API_BASE", service.origin());
    qfh::test::seed_runtime(env.data_dir());
    qfh::test::write_qualified_node(env.data_dir(), identity);
    if (!qfh::store_availability(env.data_dir(), true)) std::fprintf(stderr, "cannot store availability\n");
  }
};

// Idle ticks timed against their own children replayed plus one claim round trip.
struct IdleTicks {
  std::vector<double> ticks, baseline;
  std::vector<std::vector<std::string>> children;  // of the last round
  std::string status;                              // of the last round
};

// One untimed tick learns the children; then `rounds` alternated rounds of a timed
// tick against the timed replay of the children the previous tick started plus one
// claim round trip (`claim`, its seconds). `status_of` reads the status from what a
// tick returned, outside the timing.
template <class Tick, class StatusOf, class Claim>
IdleTicks time_idle_ticks(IdleNode& node, int rounds, Tick tick, StatusOf status_of, Claim claim) {
  IdleTicks out;
  node.env.clear_log();
  out.status = status_of(tick());
  out.children = logged_children(node.env);
  alternate_rounds(
      rounds, out.ticks, out.baseline,
      [&] {
        node.env.clear_log();
        const auto start = Clock::now();
        const auto result = tick();
        const double secs = seconds_since(start);
        out.status = status_of(result);
        out.children = logged_children(node.env);
        return secs;
      },
      [&] { return replay(out.children, node.env.env_entries()) + claim(); });
  return out;
}

void print_ticks(const char* label, const char* baseline_label, const IdleTicks& t, double target) {
  std::printf("  status %s, %zu children\n", t.status.c_str(), t.children.size());
  print_spread(label, t.ticks);
  print_spread(baseline_label, t.baseline);
  const double ratio = spread(t.ticks).median / spread(t.baseline).median;
  const bool pass = ratio <= target;
  all_pass = all_pass && pass;
  std::printf("  time ratio %.3f (target <= %.1f) %s\n", ratio, target, verdict(pass));
  print_children(t.children);
}

void bench_ui_tick(int rounds, std::uint64_t binary_mib) {
  IdleNode node;
  const fs::path data = node.env.data_dir();
  // The seeded binary grown to the given size (it still runs); its digest is the pin.
  const fs::path binary = qfh::runtime_root(data) / "blender";
  {
    const fs::path pad = data / "pad.bin";
    write_random_file(pad, binary_mib << 20, 91);
    std::ofstream(binary, std::ios::binary | std::ios::app) << std::ifstream(pad, std::ios::binary).rdbuf();
    fs::remove(pad);
  }
  const std::string pin = qfh::test::file_sha256(binary);
  qfh::TickEdges edges;
  edges.readiness.runtime_code = [pin](const fs::path& d) { return qfh::runtime_state_code(d, pin); };
  const auto plan = [pin](const fs::path& d) {
    qfh::DependencyProbes probes = qfh::default_dependency_probes();
    probes.runtime_state = [pin](const fs::path& dir) { return qfh::runtime_state_code(dir, pin); };
    return qfh::plan_dependency_setup(qfh::evaluate_dependency_state(d, probes));
  };
  edges.readiness.dependency_plan = plan;
  edges.gates.dependency_plan = plan;
  const qfh::AppDataDirFn app = [data]() -> qfh::Result<fs::path> { return data; };

  auto first_start = Clock::now();
  auto first = qfh::worker_tick_blocking(app, edges);
  const double first_s = seconds_since(first_start);
  if (!first) std::fprintf(stderr, "tick failed: %s\n", first.error().c_str());
  const IdleTicks ticks = time_idle_ticks(
      node, rounds, [&] { return qfh::worker_tick_blocking(app, edges); },
      [](const qfh::Result<json>& reply) { return reply ? reply->value("status", "") : std::string(); },
      [&] { return claim_round_trip(node.identity); });
  std::printf("2. idle UI tick, ready runtime with a %llu MiB binary (%d alternated rounds)\n",
              static_cast<unsigned long long>(binary_mib), rounds);
  std::printf("  first tick of the process %.0f ms (hashes the runtime)\n", first_s * 1e3);
  print_ticks("worker_tick_blocking", "children replayed + claim", ticks, 1.2);
}

void bench_cli_tick(int rounds) {
  IdleNode node;
  std::vector<std::string> vars = node.env.env_entries();
  vars.push_back("QUIBB_FH_DATA_DIR=" + node.env.data_dir().string());
  vars.push_back("QUIBB_API_BASE=" + node.service.origin());
  for (const char* unset : {"-QUIBB_BENCH_WSL_DISTRO", "-QUIBB_WORKER_TICK_OUT", "-APPDATA"}) vars.push_back(unset);
  const fs::path out = node.env.root() / "tick.json";
  // The baseline's claim is a process as the tick is: curl posting to the claim path.
  const auto curl = find_tool("curl", "idle --worker-tick against its children and a curl claim");
  if (!curl) return;
  const std::string claim_url = node.service.origin() + std::string(qfh::kClaimPath);
  std::vector<std::string> curl_argv = {curl->string(), "-sS", "-o", "/dev/null", "-X", "POST",
                                        "-H", "Content-Type: application/json", "--data", "{}", claim_url};
  const IdleTicks ticks = time_idle_ticks(
      node, rounds,
      [&] {
        return qfh::test::run_program(qfh::test::node_exe(), {"--worker-tick", out.string()}, vars,
                                      node.env.root());
      },
      [&](const auto& run) -> std::string {
        try {
          return json::parse(qfh::test::read_file(out)).value("status", "");
        } catch (const std::exception&) {
          return "unreadable (exit " + std::to_string(run.code) + ")";
        }
      },
      [&] { return spawn_and_wait(curl_argv); });
  std::printf("3. idle --worker-tick of the binary (%d alternated rounds)\n", rounds);
  print_ticks("--worker-tick process", "children replayed + curl claim", ticks, 1.1);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = quick_run();
  int rounds = quick ? 2 : 5;
  std::uint64_t binary_mib = quick ? 16 : 256;
  int only = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--binary-mib") binary_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--only") only = std::atoi(argv[i + 1]);
  }
  std::printf("worker loop (load %s)\n", load_average().c_str());
  qfh::test::TempDir dir;
  const auto want = [&](int section) { return only == 0 || only == section; };
  const int tick_rounds = quick ? rounds : std::max(rounds, 11);
  if (want(1)) bench_artifact(dir.path(), rounds);
  if (want(2)) bench_ui_tick(tick_rounds, binary_mib);
  if (want(3)) bench_cli_tick(tick_rounds);
  std::printf("load after: %s\n", load_average().c_str());
  return all_pass ? 0 : 1;
}
