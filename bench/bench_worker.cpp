// Worker loop benchmarks, a timed harness run on demand (medians of alternating rounds):
//  1. the timed child runner on a 5 ms child and on `python3 --version`, against a
//     bare posix_spawn + waitpid of the same child; and a child past its limit;
//  2. package_render_artifact on 1, 64 and 512 MiB frames and on four 64 MiB frames
//     of random bytes, against `zip -6 -X -q -j` followed by `openssl dgst -sha256`
//     of the archive, with the pack's peak resident memory above idle;
//  3. download_job_input of a 512 MiB input from the loopback double against
//     `curl -s -o`, with the peak resident memory above idle, and the same for
//     fetch_job_input (which holds the body);
//  4. runtime_state_code on a ready runtime with a 256 MiB binary: the first
//     check of the process and a repeated one (the digest reused);
//  5. an idle UI tick (no job) on that runtime against replaying the stand-in
//     processes it started, one after another, plus one claim round trip;
//  6. an idle `--worker-tick` of the binary against the same replay of its children.
// Usage: bench_worker [--rounds N] [--input-mib N] [--binary-mib N] [--only 1..6]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "availability/availability.h"
#include "core/child_process.h"
#include "core/helpers.h"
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
#include "worker/job_input.h"
#include "worker/tick.h"

namespace {

namespace fs = std::filesystem;
using namespace qfh::bench;
using json = nlohmann::json;

double timed_run(const std::vector<std::string>& argv, int limit_secs) {
  qfh::platform::SpawnOptions options;
  options.program = argv[0];
  options.args.assign(argv.begin() + 1, argv.end());
  const auto start = Clock::now();
  auto r = qfh::run_with_timeout(options, limit_secs);
  const double took = seconds_since(start);
  if (!r) std::fprintf(stderr, "run failed: %s\n", r.error().c_str());
  return took;
}

void bench_runner(int rounds) {
  std::printf("1. timed child runner (median of %d)\n", rounds);
  for (const auto& argv : std::vector<std::vector<std::string>>{{"/bin/sleep", "0.005"},
                                                                {"/usr/bin/python3", "--version"}}) {
    std::vector<double> bare, timed;
    for (int i = 0; i < rounds; ++i) {
      bare.push_back(spawn_and_wait(argv));
      timed.push_back(timed_run(argv, 10));
    }
    std::printf("  %-28s bare %7.2f ms  run_with_timeout %7.2f ms  ratio %.2f (need <= 1.1)\n",
                (argv[0] + " " + argv[1]).c_str(), median(bare) * 1e3, median(timed) * 1e3,
                median(timed) / median(bare));
  }
  qfh::platform::SpawnOptions hang;
  hang.program = "/bin/sleep";
  hang.args = {"30"};
  qfh::TimeoutPolicy policy;
  policy.limit = std::chrono::milliseconds(1000);
  const auto start = Clock::now();
  (void)qfh::run_with_timeout(hang, policy);
  std::printf("  a child past its 1000 ms limit ended after %.0f ms (need <= 1200)\n", seconds_since(start) * 1e3);
}

// One artifact case: the frames (random bytes, as a PNG's compressed data looks) in
// a folder of their own; package_render_artifact against `zip -6 -X -q -j` then
// `openssl dgst -sha256` of the archive, the side that goes first alternating by
// round; the peak resident memory of the pack above what the process held before.
void bench_artifact_case(const fs::path& dir, const char* label, int frames, std::uint64_t frame_mib, int rounds) {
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
  std::uint64_t ours_bytes = 0, zip_bytes = 0;
  const auto run_ours = [&] {
    const long idle = status_kib("VmRSS");
    reset_peak_rss();
    const auto start = Clock::now();
    auto packed = qfh::package_render_artifact(job, out, dir / "artifact.zip", "log");
    ours.push_back(seconds_since(start));
    peak_above_idle = std::max(peak_above_idle, status_kib("VmHWM") - idle);
    if (!packed) std::fprintf(stderr, "pack failed: %s\n", packed.error().c_str());
    else ours_bytes = packed->archive.size();
  };
  const auto run_tools = [&] {
    fs::remove(dir / "tool.zip");
    std::vector<std::string> args = {"-6", "-X", "-q", "-j", (dir / "tool.zip").string()};
    args.insert(args.end(), paths.begin(), paths.end());
    const auto start = Clock::now();
    qfh::test::run_program("/usr/bin/zip", args);
    qfh::test::run_program("/usr/bin/openssl", {"dgst", "-sha256", (dir / "tool.zip").string()});
    tools.push_back(seconds_since(start));
    zip_bytes = fs::file_size(dir / "tool.zip");
  };
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) run_ours(), run_tools();
    else run_tools(), run_ours();
  }
  const double mib = static_cast<double>(frames) * static_cast<double>(frame_mib);
  const double ratio = median(tools) / median(ours);
  const double peak_mib = static_cast<double>(peak_above_idle) / 1024.0;
  std::printf("  %-12s package_render_artifact %7.0f ms (min %.0f, max %.0f)  %6.1f MiB/s  archive %llu bytes\n", label,
              median(ours) * 1e3, *std::min_element(ours.begin(), ours.end()) * 1e3,
              *std::max_element(ours.begin(), ours.end()) * 1e3, mib / median(ours),
              static_cast<unsigned long long>(ours_bytes));
  std::printf("  %-12s zip -6 + openssl dgst   %7.0f ms (min %.0f, max %.0f)  %6.1f MiB/s  archive %llu bytes\n", "",
              median(tools) * 1e3, *std::min_element(tools.begin(), tools.end()) * 1e3,
              *std::max_element(tools.begin(), tools.end()) * 1e3, mib / median(tools),
              static_cast<unsigned long long>(zip_bytes));
  std::printf("  %-12s throughput ratio %.2f (target >= 0.90) %s; peak RSS above idle %.1f MiB (target <= 32) %s\n",
              "", ratio, ratio >= 0.9 ? "PASS" : "FAIL", peak_mib, peak_mib <= 32.0 ? "PASS" : "FAIL");
  fs::remove_all(dir);
}

void bench_artifact(const fs::path& dir, int rounds) {
  std::printf("2. package_render_artifact against zip -6 -X -q -j + openssl dgst -sha256 (median of %d, alternated)\n",
              rounds);
  bench_artifact_case(dir / "artifact-1", "1 x 1 MiB", 1, 1, rounds);
  bench_artifact_case(dir / "artifact-64", "1 x 64 MiB", 1, 64, rounds);
  bench_artifact_case(dir / "artifact-512", "1 x 512 MiB", 1, 512, rounds);
  bench_artifact_case(dir / "artifact-4x64", "4 x 64 MiB", 4, 64, rounds);
}

void bench_input(const fs::path& dir, int rounds, std::uint64_t input_mib) {
  const fs::path body = dir / "input.bin";
  write_random_file(body, input_mib << 20, 4110);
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

  std::vector<double> ours, curl, fetch;
  long download_peak = 0, fetch_peak = 0;
  for (int r = 0; r < rounds; ++r) {
    const fs::path target = dir / "jobs" / "bench-job-0001" / "job.blend";
    long idle = status_kib("VmRSS");
    reset_peak_rss();
    auto start = Clock::now();
    auto ok = qfh::download_job_input(app, "bench-job-0001", lease, target);
    ours.push_back(seconds_since(start));
    download_peak = std::max(download_peak, status_kib("VmHWM") - idle);
    if (!ok) std::fprintf(stderr, "download failed: %s\n", ok.error().c_str());

    start = Clock::now();
    qfh::test::run_program("/usr/bin/curl", {"-s", "-o", (dir / "curl.out").string(), url});
    curl.push_back(seconds_since(start));

    idle = status_kib("VmRSS");
    reset_peak_rss();
    start = Clock::now();
    {
      auto held = qfh::fetch_job_input(identity, "bench-job-0001", lease);
      fetch.push_back(seconds_since(start));
      fetch_peak = std::max(fetch_peak, status_kib("VmHWM") - idle);
      if (!held) std::fprintf(stderr, "fetch failed: %s\n", held.error().error.c_str());
    }
  }
  const double mib = static_cast<double>(input_mib);
  std::printf("3. job input, %llu MiB from the loopback double (median of %d)\n",
              static_cast<unsigned long long>(input_mib), rounds);
  std::printf("  download_job_input %6.0f ms %7.1f MiB/s  peak RSS above idle %6.1f MiB (need <= 16)\n",
              median(ours) * 1e3, mib / median(ours), download_peak / 1024.0);
  std::printf("  curl -s -o         %6.0f ms %7.1f MiB/s  ratio %.2f (need >= 0.9)\n", median(curl) * 1e3,
              mib / median(curl), median(curl) / median(ours));
  std::printf("  fetch_job_input    %6.0f ms %7.1f MiB/s  peak RSS above idle %6.1f MiB (need <= %.0f)\n",
              median(fetch) * 1e3, mib / median(fetch), fetch_peak / 1024.0, 1.25 * mib + 16);
}

void bench_runtime_check(const fs::path& dir, std::uint64_t binary_mib) {
  const fs::path data = dir / "rt";
  qfh::test::seed_runtime(data);
  const fs::path binary = qfh::runtime_root(data) / "blender";
  write_random_file(binary, binary_mib << 20, 77);
  const std::string pin = qfh::test::file_sha256(binary);
  auto start = Clock::now();
  const std::string first = qfh::runtime_state_code(data, pin);
  const double first_s = seconds_since(start);
  std::vector<double> again;
  for (int i = 0; i < 5; ++i) {
    start = Clock::now();
    (void)qfh::runtime_state_code(data, pin);
    again.push_back(seconds_since(start));
  }
  std::printf("4. runtime_state_code, %llu MiB binary: first %.0f ms (%s), repeated %.2f ms (median of 5)\n",
              static_cast<unsigned long long>(binary_mib), first_s * 1e3, first.c_str(), median(again) * 1e3);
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

// `rounds` runs of `tick`, each timed and replayed; `status_of` reads the status
// from what a run returned, outside the timing.
template <class Tick, class StatusOf>
IdleTicks time_idle_ticks(IdleNode& node, int rounds, Tick tick, StatusOf status_of) {
  IdleTicks out;
  for (int r = 0; r < rounds; ++r) {
    node.env.clear_log();
    const auto start = Clock::now();
    const auto result = tick();
    out.ticks.push_back(seconds_since(start));
    out.status = status_of(result);
    out.children = logged_children(node.env);
    out.baseline.push_back(replay(out.children, node.env.env_entries()) + claim_round_trip(node.identity));
  }
  return out;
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
  const auto [ticks, baseline, children, status] = time_idle_ticks(
      node, rounds, [&] { return qfh::worker_tick_blocking(app, edges); },
      [](const qfh::Result<json>& reply) { return reply ? reply->value("status", "") : std::string(); });
  std::printf("5. idle UI tick, ready runtime with a %llu MiB binary (median of %d)\n",
              static_cast<unsigned long long>(binary_mib), rounds);
  std::printf("  first tick of the process %.0f ms (hashes the runtime)\n", first_s * 1e3);
  std::printf("  tick %.1f ms (status %s, %zu children)  children replayed + claim %.1f ms  ratio %.2f (need <= 1.2)\n",
              median(ticks) * 1e3, status.c_str(), children.size(), median(baseline) * 1e3,
              median(ticks) / median(baseline));
  print_children(children);
}

void bench_cli_tick(int rounds) {
  IdleNode node;
  std::vector<std::string> vars = node.env.env_entries();
  vars.push_back("QUIBB_FH_DATA_DIR=" + node.env.data_dir().string());
  vars.push_back("QUIBB_API_BASE=" + node.service.origin());
  for (const char* unset : {"-QUIBB_BENCH_WSL_DISTRO", "-QUIBB_WORKER_TICK_OUT", "-APPDATA"}) vars.push_back(unset);
  const fs::path out = node.env.root() / "tick.json";
  const auto [ticks, baseline, children, status] = time_idle_ticks(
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
      });
  std::printf("6. idle --worker-tick of the binary (median of %d)\n", rounds);
  std::printf("  process %.1f ms (status %s, %zu children)  children replayed + claim %.1f ms  ratio %.2f (need <= 1.2)\n",
              median(ticks) * 1e3, status.c_str(), children.size(), median(baseline) * 1e3,
              median(ticks) / median(baseline));
  print_children(children);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::uint64_t input_mib = 512, binary_mib = 256;
  int only = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--input-mib") input_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--binary-mib") binary_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--only") only = std::atoi(argv[i + 1]);
  }
  qfh::test::TempDir dir;
  const auto want = [&](int section) { return only == 0 || only == section; };
  if (want(1)) bench_runner(std::max(rounds, 21));
  if (want(2)) bench_artifact(dir.path(), rounds);
  if (want(3)) bench_input(dir.path(), rounds, input_mib);
  if (want(4)) bench_runtime_check(dir.path(), binary_mib);
  if (want(5)) bench_ui_tick(std::max(rounds, 11), binary_mib);
  if (want(6)) bench_cli_tick(std::max(rounds, 11));
  return 0;
}
