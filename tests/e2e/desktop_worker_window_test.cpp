// The worker tick through the window: the shell probe against the worker-double
// program and the stand-ins, on a node that is ready to claim.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "support/bench_worker_double.h"
#include "support/desktop_window.h"
#include "support/onboarding_fixtures.h"
#include "support/ready_node.h"
#include "support/runtime_fixtures.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/worker_model.h"
#include "support/x11_tools.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kClaim = "/node/v1/worker/claim";

class DesktopWorkerWindow : public test::DesktopWindow {};

// Two ticks sent in one turn of the page: one runs and claims, the other finds
// the tick busy and answers at once. The claim is held 3 s at the service so the
// running tick surely spans the second call.
TEST_F(DesktopWorkerWindow, TwoTicksAtOnceClaimOnceAndTheOtherIsInProgress) {
  test::StandinEnv standins;
  test::write_file(home / "script.json", json{{"routes", json::array({json{
                                                             {"method", "POST"},
                                                             {"path", kClaim},
                                                             {"replies", json::array({json{{"json", {{"job", nullptr}}},
                                                                                           {"stall_ms", 3000}}})},
                                                         }})}}
                                             .dump());
  test::WorkerDoubleProcess service(home / "double", {"--script", (home / "script.json").string()});
  ASSERT_EQ(service.start_error(), "");
  test::ScopedEnv base("QUIBB_API_BASE", service.origin());

  // Paired with the double, qualified on the stand-ins' GPU, runtime in place.
  auto paired = test::pair_node_with_double(data_dir(), service);
  ASSERT_TRUE(paired) << paired.error();
  json identity = *paired;
  identity["gpu_uuid"] = test::Scenario::default_gpu().uuid;
  identity["fqual_ref"] = test::kFixtureFqualRef;
  test::write_qualified_node(data_dir(), identity);
  test::seed_runtime(data_dir());
  const std::size_t claims_before = service.requests_to("POST", kClaim).size();

  page(R"JS(
(async () => {
  const on = await call('availability_set', {available: true});
  const ticks = await Promise.all([call('worker_tick_native'), call('worker_tick_native')]);
  report({on, ticks});
})();
)JS");
  start();
  const auto lines = wait_report(1, 120s);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0]["on"]["ok"], true) << lines[0].dump();
  EXPECT_EQ(json::parse(lines[0]["on"]["text"].get<std::string>())["available"], true) << lines[0].dump();

  const json& ticks = lines[0]["ticks"];
  ASSERT_EQ(ticks.size(), 2u);
  std::vector<json> busy, ran;
  for (const json& tick : ticks) {
    ASSERT_EQ(tick["ok"], true) << tick.dump();
    const json reply = json::parse(tick["text"].get<std::string>());
    (reply.value("tick_in_progress", false) ? busy : ran).push_back(reply);
  }
  ASSERT_EQ(busy.size(), 1u) << ticks.dump();
  ASSERT_EQ(ran.size(), 1u) << ticks.dump();
  EXPECT_EQ(busy[0], (json{{"ok", true},
                           {"tick_in_progress", true},
                           {"may_claim", false},
                           {"available", false},
                           {"job_phase", busy[0]["job_phase"]}}));
  EXPECT_TRUE(busy[0]["job_phase"].is_string());
  EXPECT_EQ(ran[0]["ok"], true) << ran[0].dump();
  EXPECT_EQ(ran[0]["status"], "available_idle") << ran[0].dump();
  EXPECT_EQ(ran[0]["may_claim"], true) << ran[0].dump();
  EXPECT_EQ(service.requests_to("POST", kClaim).size(), claims_before + 1);
}

// What the page shows, sent as a report line whenever it changes: the status
// line, the next step, the earnings line and the connect board's rows; every 5 s
// also the page's last commands with their answers (for failure messages). It
// turns the availability switch on once, as the owner would.
constexpr const char* kPageWatcher = R"JS(
;(() => {
  const handler = window.webkit.messageHandlers.quibb;
  const original = handler.postMessage.bind(handler);
  const trace = [];
  const t0 = Date.now();
  handler.postMessage = (text) => {
    const cmd = JSON.parse(text).cmd;
    const p = original(text);
    if (cmd !== 'probe_report') {
      trace.push(`${Date.now() - t0} ${cmd} sent`);
      Promise.resolve(p).then(() => trace.push(`${Date.now() - t0} ${cmd} ok`), () => trace.push(`${Date.now() - t0} ${cmd} err`));
    }
    return p;
  };
  setInterval(() => original(JSON.stringify({cmd: 'probe_report', args: {trace: trace.slice(-40)}})), 5000);
  const post = (value) => original(JSON.stringify({cmd: 'probe_report', args: value}));
  const text = (selector) => document.querySelector(selector)?.textContent ?? '';
  let last = '';
  let switched = false;
  const look = () => {
    const shown = {
      status: text('.statusLine'),
      next: text('.nextLine'),
      earnings: text('.earningsLine'),
      rows: [...document.querySelectorAll('.connectRow')].map((row) => row.textContent),
      page: text('main.app'),
    };
    const line = JSON.stringify(shown);
    if (line !== last) {
      last = line;
      post(shown);
    }
    const toggle = document.querySelector('[role=switch]');
    if (!switched && toggle && !toggle.disabled && toggle.textContent === 'Off' && shown.status === 'Qualified') {
      switched = true;
      toggle.click();
    }
  };
  new MutationObserver(look).observe(document.documentElement, {subtree: true, childList: true, characterData: true, attributes: true});
})();
)JS";

class DesktopJobWindow : public test::DesktopWindow {
 protected:
  // The built page, its script followed by the watcher.
  void use_built_page() {
    const fs::path dist = fs::path(QFH_TEST_BINARY_DIR).parent_path() / "ui" / "dist";
    fs::remove_all(home / "ui");
    fs::create_directories(home / "ui" / "assets");
    for (const char* name : {"index.html", "assets/index-CJcF2oz9.css"}) fs::copy_file(dist / name, home / "ui" / name);
    test::write_file(home / "ui/assets/index-EFqtjtcM.js",
                     test::read_file(dist / "assets/index-EFqtjtcM.js") + kPageWatcher);
  }

  // The first report that `match` accepts, waiting for more lines until the limit.
  std::optional<json> wait_shown(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit) {
    std::optional<json> found;
    (void)eventually(
        [&] {
          for (const json& line : wait_report(0, 0ms))
            if (match(line)) {
              found = line;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }

  // The page as last reported, for failure messages.
  std::string last_shown() {
    const auto lines = wait_report(0, 0ms);
    return lines.empty() ? std::string("(nothing reported)") : lines.back().dump(2);
  }

  static bool has_row(const json& shown, const std::string& row) {
    for (const json& r : shown.value("rows", json::array()))
      if (r == row) return true;
    return false;
  }

  fs::path shot(const std::string& name) {
    const fs::path dir = fs::path(QFH_TEST_BINARY_DIR) / "screenshots";
    fs::create_directories(dir);
    return dir / (name + ".png");
  }
};

// A job claimed by the page's timed poll renders until the test has seen the job
// view (the render waits for a file); the tick's reply then brings the receipt and
// the earnings without a restart.
TEST_F(DesktopJobWindow, ShowsTheRunningJobThenItsReceiptAndEarnings) {
  test::StandinEnv standins;
  // Inside the sandbox, where the distribution's Blender looks for it.
  const fs::path release = standins.root() / "release-render";
  standins.set_scenario(test::Scenario().blender({{"until_file", release.string()}}));
  test::ServiceDouble service;
  test::WorkerModel model;
  model.attach(service);
  test::ScopedEnv base("QUIBB_API_BASE", service.origin());
  // The node's folder lies inside the stand-ins' sandbox, where the render's
  // distribution can reach it.
  const fs::path data = standins.data_dir();
  auto ready = test::prepare_ready_node(data, model);
  ASSERT_TRUE(ready) << ready.error();
  const std::string job_id = "job-window-0001";
  model.queue_job(json{{"job_id", job_id}, {"selected_gpu_uuid", test::Scenario::default_gpu().uuid}}, "BLENDER-v401");

  use_built_page();
  start({"QUIBB_FH_DATA_DIR=" + data.string()});
  const auto windows = x11->wait_viewable(test::kWindowTitle, 1, test::kWindowLimitMs);
  ASSERT_EQ(windows.size(), 1u);
  const auto id = windows[0].id;

  const auto rendering = wait_shown([](const json& s) { return s.value("status", "") == "Working"; }, 180s);
  ASSERT_TRUE(rendering) << last_shown() << "\nservice: " << model.state_json().dump(1).substr(0, 4000);
  EXPECT_TRUE(has_row(*rendering, "ActivityWorking")) << rendering->dump(2);
  EXPECT_EQ((*rendering)["next"], "Work is in progress on this GPU. Pause stops new work.");
  EXPECT_NE((*rendering)["page"].get<std::string>().find("Blender"), std::string::npos) << rendering->dump(2);
  EXPECT_FALSE(fs::exists(release)) << "the render was released before the job view showed";
  EXPECT_TRUE(model.completions().empty());
  EXPECT_TRUE(test::x_capture(xvfb.name(), id, shot("job-window-rendering")));

  test::write_file(release, "go");
  const std::string receipt = "Receiptrcpt-" + job_id + " \u00b7 Verified";
  const auto done = wait_shown(
      [&](const json& s) { return has_row(s, "USD earned$12.34") && has_row(s, receipt); }, 180s);
  if (!done) {
    std::string seen;
    for (const auto& request : service.requests()) seen += request.method + " " + request.path + "\n";
    std::string files;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(data / "jobs", ec)) files += entry.path().string() + "\n";
    ADD_FAILURE() << "requests:\n" << seen << "job files:\n" << files;
    const auto lines = wait_report(0, 0ms);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->contains("trace")) {
        ADD_FAILURE() << "the page's last commands: " << it->dump(1);
        break;
      }
  }
  ASSERT_TRUE(done) << last_shown() << "\nlive: " << standins.live_processes().size();
  EXPECT_NE((*done)["status"], "Working");
  EXPECT_TRUE(has_row(*done, "Last job" + job_id)) << done->dump(2);
  EXPECT_NE((*done)["earnings"].get<std::string>().find("Credited $12.34"), std::string::npos) << done->dump(2);
  EXPECT_TRUE(test::x_capture(xvfb.name(), id, shot("job-window-completed")));
  ASSERT_EQ(model.completions().size(), 1u);
  EXPECT_EQ(model.completions()[0].status, 200);
}

// A full data folder with the renewal not due: the page cannot know it until a write
// fails. The owner turns the switch on (the watcher's click); the write finds no room,
// and the page says so on the next line, in its own sentence, with the switch off. The
// shell runs in a private mount namespace where the data folder is a small tmpfs
// filled up (skipped where mounting is not allowed).
TEST_F(DesktopJobWindow, ASwitchOnAFullDataFolderShowsTheDiskSentence) {
  test::StandinEnv standins;
  test::ServiceDouble service;
  test::WorkerModel model;
  model.attach(service);
  test::ScopedEnv base("QUIBB_API_BASE", service.origin());
  const fs::path stage = standins.root() / "stage";
  auto ready = test::prepare_ready_node(stage, model);
  ASSERT_TRUE(ready) << ready.error();
  test::store_availability(stage, false);
  const fs::path data = standins.data_dir();
  fs::create_directories(data);

  use_built_page();
  constexpr int kNoMount = 90;
  const std::string script = "mount -t tmpfs -o size=64m,mode=0700 tmpfs \"$1\" || exit " +
                             std::to_string(kNoMount) +
                             "; cp -a \"$2\"/. \"$1\" || exit 91; dd if=/dev/zero of=\"$1/filler\" bs=4096 2>/dev/null;"
                             " exec \"$3\" \"$4\" \"$5\"";
  const std::size_t shell = start_program(
      "/usr/bin/unshare",
      {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", data.string(), stage.string(),
       (fs::path(QFH_TEST_BINARY_DIR) / "shell-probe").string(), (home / "ui").string(),
       (home / "report.jsonl").string()},
      {"QUIBB_FH_DATA_DIR=" + data.string()});
  std::vector<test::X11Window> windows;
  std::optional<int> ended;
  ASSERT_TRUE(eventually(
      [&] {
        if (auto code = children[shell].try_wait(); code && code->has_value()) ended = **code;
        if (ended) return true;
        windows = x11->wait_viewable(test::kWindowTitle, 1, 100);
        return !windows.empty();
      },
      std::chrono::milliseconds(test::kWindowLimitMs)));
  if (windows.empty()) {
    if (ended == kNoMount) GTEST_SKIP() << "no tmpfs may be mounted here";
    FAIL() << "the shell ended before its window: " << ended.value_or(-1);
  }

  constexpr std::string_view kDisk = "This PC needs more free disk space before it can continue.";
  const auto refused = wait_shown([&](const json& s) { return s.value("next", "") == kDisk; }, 120s);
  ASSERT_TRUE(refused) << last_shown();
  const std::string page = (*refused)["page"].get<std::string>();
  for (const std::string_view absent : {"Turn availability on", "No space", "insufficient_disk", "space left"})
    EXPECT_EQ(page.find(absent), std::string::npos) << absent << " in: " << page;
  EXPECT_TRUE(has_row(*refused, "AvailabilityOff")) << refused->dump(2);
}

}  // namespace
}  // namespace qfh
