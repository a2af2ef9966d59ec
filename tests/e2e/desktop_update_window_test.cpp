// The self-updater through the window, in a signed build: the PowerShell
// stand-in lends the running program (and an installer that can run here) the
// verdict of the signed, time-stamped fixture; a downloaded installer is the
// signed fixture itself. Installers that run are small scripts logging their
// start, since an NSIS installer cannot run on this machine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "support/desktop_window.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/tls_stream.h"
#include "test_pki_paths.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr const char* kPackagePath = "/worker-release/v1/framehopper/setup.exe";

fs::path fixture(const std::string& name) { return fs::path(QFH_UPDATER_FIXTURES_DIR) / name; }

json slot_manifest(const std::string& version, const std::string& sha256) {
  return json{{"schema", "quibb.framehopper-update.v1"},
              {"version", version},
              {"architecture", "x64"},
              {"package_url", std::string("https://release.quibb.test") + kPackagePath},
              {"sha256", sha256},
              {"release_notes", "Notes."}};
}

long long ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

class DesktopUpdateWindow : public test::DesktopWindow {
 protected:
  fs::path release() const { return data_dir() / "release"; }
  fs::path installer_log() const { return home / "installer.log"; }

  // A release slot whose installer is a script that logs its start: the wall
  // clock (bash's own, no child) and its arguments.
  fs::path put_script_release(const std::string& slot, const std::string& version) {
    const fs::path installer = release() / slot / "Quibb-FrameHopper-setup.exe";
    test::write_file(installer, "#!/bin/bash\nprintf '%s %s\\n' \"$EPOCHREALTIME\" \"$*\" >> '" +
                                    installer_log().string() + "'\n");
    ::chmod(installer.c_str(), 0755);
    test::write_file(release() / slot / "manifest.json",
                     slot_manifest(version, *sha256_file_hex(installer)).dump());
    return installer;
  }

  // Each installer run: its start on the wall clock and its arguments.
  std::vector<std::pair<Clock::time_point, std::string>> installer_runs() const {
    std::vector<std::pair<Clock::time_point, std::string>> runs;
    if (!fs::exists(installer_log())) return runs;
    std::istringstream in(test::read_file(installer_log()));
    for (std::string line; std::getline(in, line);) {
      const auto blank = line.find(' ');
      const double secs = std::stod(line.substr(0, blank));
      runs.emplace_back(Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(secs))),
                        blank == std::string::npos ? "" : line.substr(blank + 1));
    }
    return runs;
  }

  // After the node ended itself behind an installer: the installer ran once with
  // its arguments and availability was written off. The installer's start and
  // the time of that write.
  struct Ending {
    Clock::time_point installer_started;
    Clock::time_point written_off;
  };
  std::optional<Ending> installer_ran_and_availability_off() {
    const auto runs = installer_runs();
    EXPECT_EQ(runs.size(), 1u);
    if (runs.size() != 1) return std::nullopt;
    EXPECT_EQ(runs[0].second, "/S /UPDATE /R");
    EXPECT_FALSE(stored_available());
    const auto written_off = test::modified_at(data_dir() / "availability.json");
    EXPECT_TRUE(written_off.has_value());
    if (!written_off) return std::nullopt;
    return Ending{runs[0].first, *written_off};
  }

  json stored_state() const { return json::parse(test::read_file(release() / "update-state.json")); }
  // The stored phase; empty while there is no state file.
  std::string stored_phase() const {
    return fs::exists(release() / "update-state.json") ? stored_state().value("phase", "") : "";
  }
};

// The apply's reply reaches the page; the node then ends itself with 0 and
// availability off. The exit timer starts right after availability is written
// off and before the reply is handed back, so the 400 ms lower bound is taken
// from that write (the file's modification time); the page's receipt comes a
// little after the timer's start. The upper bound of 10 s is slack for a loaded
// machine, not the node's pace (it asks to exit 400 ms after the reply).
TEST_F(DesktopUpdateWindow, SignedApplyRepliesThenEndsTheNodeWithZero) {
  const fs::path installer = put_script_release("stage", "0.1.15");
  const fs::path probe = fs::canonical(fs::path(QFH_TEST_BINARY_DIR) / "shell-probe");
  test::StandinEnv standins(test::Scenario()
                                .authenticode_signed_as(probe, fixture("signed-timestamped.exe"))
                                .authenticode_signed_as(installer, fixture("signed-timestamped.exe")));
  page(R"JS(
root.addEventListener('click', () => call('update_apply_native').then(r => report({...r, at: Date.now()})));
report({ready: true});
)JS");
  const auto node = start();
  const auto window = ready_window();
  ASSERT_TRUE(window);
  store_available_true();
  click_centre(*window);

  const auto ended = wait_ended(node, 60s);
  ASSERT_TRUE(ended.has_value()) << "the node did not end";
  EXPECT_EQ(ended->code, 0);
  const auto lines = wait_report(2, 0s);
  ASSERT_EQ(lines.size(), 2u) << "the reply did not reach the page";
  EXPECT_EQ(lines[1]["cmd"], "update_apply_native");
  ASSERT_EQ(lines[1]["ok"], true) << lines[1].dump();
  EXPECT_EQ(json::parse(lines[1]["text"].get<std::string>()),
            (json{{"ok", true},
                  {"action", "restart"},
                  {"ui", "restart_required"},
                  {"version", "0.1.15"},
                  {"phrase", "Restart required"},
                  {"action_label", "Restart now"},
                  {"installer_args", {"/S", "/UPDATE", "/R"}}}));

  const auto ending = installer_ran_and_availability_off();
  ASSERT_TRUE(ending.has_value());
  const Clock::time_point received(std::chrono::milliseconds(lines[1]["at"].get<long long>()));
  std::cout << "exit " << ms_between(ending->written_off, ended->at) << " ms after availability off, "
            << ms_between(received, ended->at) << " ms after the page's receipt\n";
  EXPECT_GE(ms_between(ending->written_off, ended->at), 400);
  EXPECT_LE(ms_between(ending->written_off, ended->at), 10000);
  EXPECT_LT(received, ended->at);

  const json state = stored_state();
  EXPECT_EQ(state["phase"], "applying");
  EXPECT_EQ(state["target_version"], "0.1.15");
  EXPECT_EQ(state["previous_version"], "0.1.14");
  EXPECT_EQ(state["availability_forced_off"], true);
}

// A download whose page reloads itself meanwhile still ends, and writes its
// state as the updater does; the reply to the gone page is lost, nothing else.
// The package is held 6 s at the origin, so the reload comes first.
TEST_F(DesktopUpdateWindow, DownloadOutlivesAReloadOfThePage) {
  const std::string package = test::read_file(fixture("signed-timestamped.exe"));
  const std::string sha = sha256_hex(package);
  test::write_file(release() / "stage" / "manifest.json", slot_manifest("0.1.15", sha).dump());
  const fs::path probe = fs::canonical(fs::path(QFH_TEST_BINARY_DIR) / "shell-probe");
  test::StandinEnv standins(test::Scenario().authenticode_signed_as(probe, fixture("signed-timestamped.exe")));

  test::ServiceDouble::Options options;
  options.connect_proxy = true;
  options.tunnel_factory = test::test_tls_stream_factory();
  test::ServiceDouble origin(options);
  test::Reply reply = test::Reply::text(200, package, "application/octet-stream");
  reply.stall = 6s;
  origin.enqueue("GET", kPackagePath, reply);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(origin.port());
  test::ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  test::ScopedEnv no_proxy_lower("no_proxy", std::nullopt);

  // A move within the document (the hash) keeps its calls: the one made before
  // it is still answered.
  page(R"JS(
if (location.hash !== '#again') {
  (async () => {
    await report({first: true});
    call('update_download_native').then(r => report({download: r}));
    const gpus = call('gpus_public');
    location.hash = 'again';
    await report({same_document: (await gpus).ok});
    location.reload();
  })();
} else {
  report({reloaded: location.href});
}
)JS");
  const auto node = start({"HTTPS_PROXY=" + proxy, "https_proxy=" + proxy});
  auto lines = wait_report(3, 60s);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], json::parse(R"({"first": true})"));
  EXPECT_EQ(lines[1], json::parse(R"({"same_document": true})"));
  EXPECT_EQ(lines[2], json::parse(R"({"reloaded": "quibb://localhost/index.html#again"})"));
  // The page is back while the download still runs.
  EXPECT_FALSE(fs::exists(release() / "stage" / "Quibb-FrameHopper-setup.exe"));
  EXPECT_NE(stored_phase(), "downloaded");

  ASSERT_TRUE(eventually([&] { return stored_phase() == "downloaded"; }, 60s)) << stored_phase();
  const json state = stored_state();
  EXPECT_EQ(state["ui"], "ready_to_restart");
  EXPECT_EQ(state["verified_sha256"], sha);
  EXPECT_EQ(state["target_version"], "0.1.15");
  EXPECT_EQ(test::read_file(release() / "stage" / "Quibb-FrameHopper-setup.exe"), package);
  EXPECT_FALSE(fs::exists(release() / "stage" / "Quibb-FrameHopper-setup.exe.part"));
  EXPECT_EQ(origin.requests_to("GET", kPackagePath).size(), 1u);
  EXPECT_FALSE(stored_available());

  // The node runs on; the reply had no page to go to, so the old page's code
  // never saw it.
  std::this_thread::sleep_for(1s);
  const auto after = wait_report(4, 0s);
  EXPECT_EQ(after.size(), 3u) << after.back().dump();
  auto running = children[node].try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
}

// The real program at start-up: the reconcile finds an apply whose installer did
// not take (the old version still runs) and starts the rollback installer; the
// node then ends itself with 0, no window close sent. The 400 ms lower bound is
// taken from the availability write that precedes the exit timer (the installer's
// own log line is written after its exec, so it may trail the timer's start by a
// few ms); the upper bound of 10 s after the installer's start is slack for a
// loaded machine (the node's pace is 400 ms).
TEST_F(DesktopUpdateWindow, StartupRollbackEndsTheRealProgramOnItsOwn) {
  const fs::path installer = put_script_release("rollback", "0.1.13");
  test::StandinEnv standins(test::Scenario().authenticode_signed_as(installer, fixture("signed-timestamped.exe")));
  test::write_file(release() / "update-state.json",
                   json{{"schema", "quibb.framehopper-update-state.v1"},
                        {"phase", "applying"},
                        {"target_version", "0.1.15"},
                        {"previous_version", "0.1.14"}}
                       .dump());
  store_available_true();

  const auto node = start_program(test::node_exe(), {});
  const auto ended = wait_ended(node, 60s);
  ASSERT_TRUE(ended.has_value()) << "the node did not end";
  EXPECT_EQ(ended->code, 0);

  const auto ending = installer_ran_and_availability_off();
  ASSERT_TRUE(ending.has_value());
  std::cout << "exit " << ms_between(ending->installer_started, ended->at) << " ms after the installer's start, "
            << ms_between(ending->written_off, ended->at) << " ms after availability off\n";
  EXPECT_GE(ms_between(ending->written_off, ended->at), 400);
  EXPECT_LE(ms_between(ending->installer_started, ended->at), 10000);
  EXPECT_LT(ending->installer_started, ended->at);

  const json state = stored_state();
  EXPECT_EQ(state["phase"], "rolling_back");
  EXPECT_EQ(state["error"], "install_or_startup_failed");
  EXPECT_EQ(state["target_version"], "0.1.13");
}

}  // namespace
}  // namespace qfh
