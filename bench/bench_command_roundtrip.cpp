// Command round trip in a real window: sequential calls timed in the page,
// through the node's shell, dispatcher and body (shell-probe), against the
// floor, a minimal WebKitGTK program whose handler answers the same text
// (webview-floor). The two run on one Xvfb display, each first in every other
// round; min / median / max of each side and the load are printed.
//
//   bench_command_roundtrip [--rounds N]    (default 3)
//
// Commands: runtime_setup_status_native and gpus_public, 5,000 calls a run
// each (no nvidia-smi on PATH, so the gpus_public body's run fails fast). The
// gpus_public body alone is timed inside the node, on its blocking pool, after
// the warm-up calls of each node run (200 runs, probe_gpus_body), for its
// median; for comparison it is also timed in this process (100 calls before
// each node run).

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_desktop.h"
#include "bench_util.h"
#include "core/gpu.h"

namespace {

using qfh::bench::DesktopBench;
using qfh::bench::fs::path;
using json = nlohmann::json;

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quibb FrameHopper</title></head>"
    "<body><script type=\"module\" src=\"./assets/probe.js\"></script></body></html>";

// `body_runs` > 0: the page first has the node time that many runs of the
// gpus_public body on its pool (the floor has no such command: 0 there).
std::string probe_script(const std::string& cmd, int calls, int body_runs) {
  return R"JS(
const bridge = window.webkit.messageHandlers.quibb;
const call = (cmd, args = {}) => bridge.postMessage(JSON.stringify({cmd, args}));
(async () => {
  const cmd = ')JS" + cmd + R"JS(', n = )JS" + std::to_string(calls) + R"JS(, bodyRuns = )JS" +
         std::to_string(body_runs) + R"JS(;
  let text = '';
  for (let i = 0; i < 100; i++) text = await call(cmd);
  const body_us = bodyRuns > 0 ? JSON.parse(await call('probe_gpus_body', {n: bodyRuns})) : [];
  const start = performance.now();
  for (let i = 0; i < n; i++) text = await call(cmd);
  const ms = performance.now() - start;
  await call('probe_report', {cmd, n, ms, text, body_us});
})();
)JS";
}

struct Run {
  double us_per_call = 0;
  std::string text;
  std::vector<double> body_us;
};

Run run_once(DesktopBench& bench, const path& program, const std::vector<std::string>& args) {
  std::error_code ec;
  qfh::bench::fs::remove(bench.report_file(), ec);
  auto child = bench.start(program, args);
  const auto lines = bench.wait_report(1, std::chrono::seconds(600));
  DesktopBench::stop(child);
  if (lines.empty() || !lines[0].is_object()) {
    std::fprintf(stderr, "%s gave no report\n", program.c_str());
    std::exit(1);
  }
  return {lines[0]["ms"].get<double>() * 1000.0 / lines[0]["n"].get<double>(), lines[0]["text"].get<std::string>(),
          lines[0].value("body_us", std::vector<double>{})};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));

  DesktopBench bench;
  const path probe = qfh::bench::own_dir() / "../tests/shell-probe";
  const path floor = qfh::bench::own_dir() / "webview-floor";
  const path ui = bench.home / "ui";
  qfh::test::write_file(ui / "index.html", kPage);

  // The gpus_public body alone in this small process, with the same PATH: 100
  // calls before each node run. Printed for comparison only: the body's figure
  // is the one the node takes on its own pool.
  std::vector<double> harness_body_us;
  const auto time_body = [&harness_body_us] {
    for (int i = 0; i < 100; ++i) {
      const auto start = qfh::bench::Clock::now();
      const json reply = qfh::gpus_public_blocking();
      harness_body_us.push_back(qfh::bench::seconds_since(start) * 1e6);
      if (!reply.contains("gpus")) std::exit(1);
    }
  };

  std::printf("rounds %d, sides alternated; per call, microseconds (node / floor); load %s\n", rounds,
              qfh::bench::load_average().c_str());
  for (const auto& [cmd, calls] : std::vector<std::pair<std::string, int>>{{"runtime_setup_status_native", 5000},
                                                                          {"gpus_public", 5000}}) {
    const int body_runs = cmd == "gpus_public" ? 200 : 0;
    std::vector<double> node_us, floor_us, body_us;
    std::string reply_text;
    // The node goes first in even rounds, the floor in odd ones. The floor answers the
    // node's reply text, so the first round (node first) learns it; each later node
    // run must give the same text.
    for (int r = 0; r < rounds; ++r) {
      Run node, base;
      const auto run_node = [&] {
        if (cmd == "gpus_public") time_body();
        qfh::test::write_file(ui / "assets/probe.js", probe_script(cmd, calls, body_runs));
        node = run_once(bench, probe, {ui.string(), bench.report_file().string()});
        body_us.insert(body_us.end(), node.body_us.begin(), node.body_us.end());
        if (!reply_text.empty() && node.text != reply_text) {
          std::fprintf(stderr, "the node answered another text than in the round before\n");
          std::exit(1);
        }
        reply_text = node.text;
        qfh::test::write_file(bench.home / "reply.txt", reply_text);
      };
      const auto run_floor = [&] {
        qfh::test::write_file(ui / "assets/probe.js", probe_script(cmd, calls, 0));
        base = run_once(bench, floor,
                        {ui.string(), bench.report_file().string(), (bench.home / "reply.txt").string()});
        if (base.text != reply_text) {
          std::fprintf(stderr, "the floor answered another text\n");
          std::exit(1);
        }
      };
      if (r % 2 == 0) {
        run_node();
        run_floor();
      } else {
        run_floor();
        run_node();
      }
      node_us.push_back(node.us_per_call);
      floor_us.push_back(base.us_per_call);
      std::printf("  %-28s round %d (%s first): %8.1f / %8.1f\n", cmd.c_str(), r + 1, r % 2 == 0 ? "node" : "floor",
                  node.us_per_call, base.us_per_call);
    }
    const auto node_spread = qfh::bench::spread(node_us), floor_spread = qfh::bench::spread(floor_us);
    std::printf("  node  min / median / max %8.1f / %8.1f / %8.1f us\n", node_spread.min, node_spread.median,
                node_spread.max);
    std::printf("  floor min / median / max %8.1f / %8.1f / %8.1f us\n", floor_spread.min, floor_spread.median,
                floor_spread.max);
    const double node_median = qfh::bench::median(node_us);
    const double floor_median = qfh::bench::median(floor_us);
    if (cmd == "gpus_public") {
      if (body_us.empty()) {
        std::fprintf(stderr, "the node timed no body run\n");
        return 1;
      }
      const double body_median = qfh::bench::median(body_us);
      std::printf("%-28s %d calls: node %.1f us, floor %.1f us, body alone %.1f us (in this harness %.1f us); "
                  "node / (floor + body) %.3f\n",
                  cmd.c_str(), calls, node_median, floor_median, body_median, qfh::bench::median(harness_body_us),
                  node_median / (floor_median + body_median));
    } else {
      std::printf("%-28s %d calls: node %.1f us, floor %.1f us; node / floor %.3f\n", cmd.c_str(), calls,
                  node_median, floor_median, node_median / floor_median);
    }
    std::printf("  reply %s\n", reply_text.c_str());
  }
  std::printf("load after: %s\n", qfh::bench::load_average().c_str());
  return 0;
}
