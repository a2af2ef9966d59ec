// dependency_repair against the wsl.exe, nvidia-smi and powershell stand-ins:
// refusals, the detached installers and their elevated fallback, Python 3 in
// the distribution and a runtime setup that cannot start.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/dependency_record.h"
#include "core/secret_guard.h"
#include "deps/plan.h"
#include "deps/repair.h"
#include "job_runtime/runtime.h"
#include "support/standins.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Behaviour;
using test::Scenario;
using test::ScopedEnv;
using test::StandinEnv;

// The folder is captured by value, so the resolver does not refer back to the environment object.
AppDataDirFn data_dir_of(const StandinEnv& env) {
  return [dir = env.data_dir()]() -> Result<fs::path> { return dir; };
}

// The installers are not awaited: wait until the stand-in has logged the run.
template <class Pred>
bool eventually(Pred pred) {
  // Polls every 50 ms for up to 60 s. The wait ends at the first success, so the long limit costs
  // time only when a test fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

// Building a report may run wsl.exe too, so only runs whose first argument is "--install" are
// kept, in the order they were logged.
std::vector<std::vector<std::string>> install_runs(const StandinEnv& env) {
  std::vector<std::vector<std::string>> runs;
  for (const auto& args : env.wsl_runs()) {
    if (!args.empty() && args[0] == "--install") runs.push_back(args);
  }
  return runs;
}

// A missing or broken record makes the parse throw, which fails the calling test.
json stored_record(const StandinEnv& env) {
  return json::parse(test::read_file(env.data_dir() / "dependency.json"));
}

void put_powershell_on_path(const StandinEnv& env) {
  fs::create_symlink(test::standins_dir() / "powershell", env.root() / "win-bin" / "powershell");
}

// SYSTEMROOT must be set to the same folder for this to be found. The parent folders come first
// because a symlink cannot be made in a folder that does not exist.
void put_powershell_in_system32(const fs::path& system_root) {
  const fs::path exe = system_root / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  fs::create_directories(exe.parent_path());
  fs::create_symlink(test::standins_dir() / "powershell", exe);
}

class DependencyRepair : public ::testing::Test {
 protected:
  ScopedEnv no_override_{"QUIBB_FH_DATA_DIR", std::nullopt};
  ScopedEnv no_distro_override_{"QUIBB_BENCH_WSL_DISTRO", std::nullopt};
};

// The action is matched exactly, before the folder is even asked for. An unknown one therefore
// leaves no run and no record behind.
TEST_F(DependencyRepair, UnknownActionIsRefusedBeforeAnythingRuns) {
  StandinEnv env;
  bool asked_for_dir = false;
  const AppDataDirFn dir = [&]() -> Result<fs::path> {
    asked_for_dir = true;
    return env.data_dir();
  };
  // Near misses on purpose: other letter case, a trailing space, the empty string, a state name in
  // place of an action, and a name without its final 3.
  for (const char* action :
       {"INSTALL_WSL", "install_wsl ", "ready", "", "Install_Ubuntu", "install_python"}) {
    auto r = dependency_repair(dir, action);
    ASSERT_FALSE(r) << action;
    EXPECT_EQ(r.error(), "repair_action_forbidden");
  }
  EXPECT_FALSE(asked_for_dir);
  EXPECT_TRUE(env.runs().empty());
  EXPECT_FALSE(fs::exists(env.data_dir() / "dependency.json"));
}

// The action is a valid one, so the failure can only come from the resolver, and its error is
// passed on unchanged.
TEST_F(DependencyRepair, UnresolvableDataDirectoryIsTheError) {
  StandinEnv env;
  auto r = dependency_repair([]() -> Result<fs::path> { return fail("appdata_missing"); }, "restart_pc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "appdata_missing");
  EXPECT_TRUE(env.runs().empty());
}

TEST_F(DependencyRepair, OwnerStepsStartNothingAndReplyWithAFreshReport) {
  for (const char* action : {"restart_pc", "nvidia_driver"}) {
    SCOPED_TRACE(action);
    // A fresh environment for each action, so runs logged for the first are not counted against
    // the second.
    StandinEnv env;
    auto r = dependency_repair(data_dir_of(env), action);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["dependency_state"], "runtime_missing");
    EXPECT_EQ((*r)["wsl_gpu_uuid"], Scenario::default_gpu().uuid);
    EXPECT_TRUE((*r)["runtime_setup"].is_object());
    EXPECT_TRUE(install_runs(env).empty());
    EXPECT_TRUE(env.runs_of("powershell").empty());
  }
}

TEST_F(DependencyRepair, InstallWslLaunchesTheInstallerAndRecordsTheRestart) {
  // WSL not installed, and its status already asks for a restart.
  StandinEnv env(Scenario().wsl_not_installed().restart_pending());
  auto r = dependency_repair(data_dir_of(env), "install_wsl");
  ASSERT_TRUE(r) << r.error();
  // The installer is detached and the reply may arrive before its run is logged, so the comparison
  // has to wait for this.
  ASSERT_TRUE(eventually([&] { return !install_runs(env).empty(); }));
  EXPECT_EQ(install_runs(env), (std::vector<std::vector<std::string>>{{"--install", "--no-distribution"}}));
  EXPECT_TRUE(env.runs_of("powershell").empty());

  // The restart is stored with its reason, and the reply already reflects it: its repair step is
  // now "restart_pc", not another install.
  const json record = stored_record(env);
  EXPECT_EQ(record["restart_required"], true);
  EXPECT_EQ(record["restart_reason"], "WSL install requires restart");
  EXPECT_EQ((*r)["dependency_state"], "restart_required");
  EXPECT_EQ((*r)["status"], "restart_required");
  EXPECT_EQ((*r)["repair"]["id"], "restart_pc");
}

// Here nothing asks for a restart until the installer has run, so the first reply is not checked
// for one. Only a later evaluation can pick it up.
TEST_F(DependencyRepair, RestartTheInstallerAsksForShowsInTheNextReport) {
  StandinEnv env(Scenario().wsl_not_installed());
  auto r = dependency_repair(data_dir_of(env), "install_wsl");
  ASSERT_TRUE(r) << r.error();
  // The stand-in's installer leaves the machine waiting for a restart.
  ASSERT_TRUE(eventually([&] { return env.scenario_now()["wsl"].value("restart_pending", false); }));
  // WSL still counts as not installed, yet the state is "restart_required": a pending restart
  // outranks the missing WSL.
  const json report = dependency_preflight(env.data_dir());
  EXPECT_EQ(report["dependency_state"], "restart_required");
  EXPECT_EQ(report["wsl_installed"], false);
}

// "Debian" forces a change to the record, and that save fails. The repair still replies, names the
// distribution it would use, and leaves the old file as it was, byte for byte.
TEST_F(DependencyRepair, ARecordThatCannotBeSavedIsInTheReport) {
  StandinEnv env;
  const std::string text = json{
      {"schema", "quibb.framehopper-dependency.v1"},
      {"selected_distro", "Debian"},
      {"restart_required", false},
      {"restart_reason", ""}}.dump(2);
  test::write_file(env.data_dir() / "dependency.json", text);
  // A folder with something in it can be neither opened for writing nor replaced by a file, so the
  // temporary file cannot be made.
  fs::create_directories(env.data_dir() / "dependency.tmp" / "in-the-way");
  auto r = dependency_repair(data_dir_of(env), "restart_pc");
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->value("dependency_record_error", ""), "") << r->dump();
  EXPECT_EQ((*r)["selected_distro"], "Ubuntu");
  EXPECT_EQ(test::read_file(env.data_dir() / "dependency.json"), text);
}

// The record is corrected before the installer starts, so the name "Debian" never reaches the
// command line and the stored choice matches what gets installed.
TEST_F(DependencyRepair, InstallUbuntuNormalisesAForeignDistributionFirst) {
  StandinEnv env(Scenario().no_distros());
  test::write_file(env.data_dir() / "dependency.json", json{{"schema", "quibb.framehopper-dependency.v1"},
                                                            {"selected_distro", "Debian"},
                                                            {"restart_required", false},
                                                            {"restart_reason", ""}}
                                                           .dump(2));
  auto r = dependency_repair(data_dir_of(env), "install_ubuntu");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(eventually([&] { return !install_runs(env).empty(); }));
  EXPECT_EQ(install_runs(env), (std::vector<std::vector<std::string>>{{"--install", "-d", "Ubuntu"}}));
  EXPECT_EQ(stored_record(env)["selected_distro"], "Ubuntu");
  EXPECT_EQ(stored_record(env)["restart_required"], false);  // a working WSL asked for none

  // Once the installer has registered Ubuntu, the report shows it.
  ASSERT_TRUE(eventually([&] { return !env.scenario_now()["wsl"]["distros"].empty(); }));
  // The installer works in the background, so this evaluates afresh; the reply above may predate
  // the registration.
  EXPECT_EQ(dependency_preflight(env.data_dir())["wsl_distro_present"], true);
}

TEST_F(DependencyRepair, WslExeThatCannotStartFallsBackToTheElevatedPowerShellLine) {
  // Without a wsl.exe the direct start fails, which is what leads to the PowerShell line.
  StandinEnv env(Scenario().wsl_not_installed(), StandinEnv::Options{.wsl_exe = false});
  // A Windows folder whose name holds quote characters PowerShell honours.
  const fs::path system_root = env.root() / "Sys O'Neil \u2019x";
  put_powershell_in_system32(system_root);
  ScopedEnv sysroot("SYSTEMROOT", system_root.string());

  auto r = dependency_repair(data_dir_of(env), "install_wsl");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(eventually([&] { return !env.runs_of("powershell").empty(); }));
  const auto runs = env.runs_of("powershell");
  ASSERT_EQ(runs.size(), 1u);
  // Inside a single-quoted PowerShell string a quote is written twice, and the curly quote U+2019
  // counts as one too. So "O'Neil" becomes "O''Neil" and the curly quote is doubled likewise;
  // undoubled, either would end the path early.
  const std::string wsl = (env.root() / "Sys O''Neil \u2019\u2019x" / "System32" / "wsl.exe").string();
  EXPECT_EQ(runs[0].args,
            (std::vector<std::string>{"-NoProfile", "-WindowStyle", "Hidden", "-Command",
                                      "Start-Process -FilePath '" + wsl +
                                          "' -ArgumentList '--install','--no-distribution' -Verb RunAs"}));
  EXPECT_TRUE(env.wsl_runs().empty());
  // Starting an installer does not by itself mean a restart: the WSL status asked for none here,
  // so the state stays "wsl_missing".
  EXPECT_EQ((*r)["dependency_state"], "wsl_missing");
}

// The program that asks for elevation has to come from the Windows folder. A "powershell" that
// merely sits on PATH must not be picked up, even when that means the repair fails.
TEST_F(DependencyRepair, APowerShellFoundOnlyOnPathIsNeverStarted) {
  StandinEnv env(Scenario().wsl_not_installed(), StandinEnv::Options{.wsl_exe = false, .powershell = false});
  put_powershell_on_path(env);
  // Two ways to find no PowerShell in the Windows folder: SYSTEMROOT names a folder without one,
  // or is not set at all.
  for (const std::optional<std::string>& root :
       {std::optional<std::string>(env.system_root().string()), std::optional<std::string>()}) {
    ScopedEnv sysroot("SYSTEMROOT", root);  // unset: the relative C:\Windows fallback
    auto r = dependency_repair(data_dir_of(env), "install_wsl");
    EXPECT_FALSE(r) << "a start was reported";
    EXPECT_TRUE(env.runs_of("powershell").empty());
  }
}

TEST_F(DependencyRepair, NeitherWslExeNorPowerShellIsTheStartError) {
  StandinEnv env(Scenario().wsl_not_installed(), StandinEnv::Options{.wsl_exe = false, .powershell = false});
  // PATH is cut down to a folder of the test's own, so no program of the host can step in.
  ScopedEnv path("PATH", (env.root() / "win-bin").string());
  auto r = dependency_repair(data_dir_of(env), "install_wsl");
  ASSERT_FALSE(r);
  // The text comes from the failed start and may vary, so it need only be present and differ from
  // the refusal code.
  EXPECT_FALSE(r.error().empty());
  EXPECT_NE(r.error(), "repair_action_forbidden");
  // An installer that never started must not leave a restart on record.
  EXPECT_EQ(load_dependency_config(env.data_dir())["restart_required"], false);
}

// A failed install is a reply with "repair_failed", not an error. Of the output only one line is
// shown, and it must be the "E:" line, though two lines with a token come before it.
TEST_F(DependencyRepair, InstallPython3FailureShowsASafeDetailLine) {
  // The prefix is taken from the guard's own code, so the made-up token has the form that the
  // guard looks for.
  const std::string prefix(worker_token_prefix());
  StandinEnv env(Scenario().python3_missing().apt_get(
      "update",
      Behaviour::fails(100,
                       "W: authorization: bearer " + prefix + "s3cr3t\n" + "W: echo " + prefix + "s3cr3t\n" +
                           "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 "
                           "(apt-get)\n",
                       "Hit:1 http://archive.ubuntu.com/ubuntu jammy InRelease\n")));
  auto r = dependency_repair(data_dir_of(env), "install_python3");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["repair_failed"], true);
  EXPECT_EQ((*r)["repair_error"], "python3_install_failed");
  EXPECT_EQ((*r)["repair_error_detail"],
            "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)");
  EXPECT_EQ((*r)["python3"], false);
  EXPECT_EQ((*r)["wsl_python3_present"], false);
  EXPECT_EQ((*r)["rows"]["python"], "needs_setup");
  // The whole report is searched, not just the detail line, since the output could surface in
  // another field.
  EXPECT_EQ(r->dump().find(prefix), std::string::npos);
  EXPECT_EQ(r->dump().find("s3cr3t"), std::string::npos);

  // apt-get ran as root, without a shell, in the selected distribution.
  const auto apt = env.runs_of("distro:apt-get");
  // Exactly one run: once "update" has failed, no "install" follows.
  ASSERT_EQ(apt.size(), 1u);
  bool as_root = false;
  for (const auto& args : env.wsl_runs()) {
    // The five arguments "-d Ubuntu -u root --exec" fill places 0 to 4, so the program is at place
    // 5. The size check must come first, as shorter runs have no such place.
    if (args.size() > 5 && args[5] == "env")
      as_root = std::vector<std::string>(args.begin(), args.begin() + 5) ==
                std::vector<std::string>{"-d", "Ubuntu", "-u", "root", "--exec"};
  }
  EXPECT_TRUE(as_root);
}

TEST_F(DependencyRepair, InstallPython3SuccessReportsPythonPresent) {
  StandinEnv env(Scenario().python3_missing());
  auto r = dependency_repair(data_dir_of(env), "install_python3");
  ASSERT_TRUE(r) << r.error();
  // After success the key is absent, not false, so a caller can test for its presence.
  EXPECT_FALSE(r->contains("repair_failed"));
  EXPECT_EQ((*r)["python3"], true);
  EXPECT_EQ((*r)["rows"]["python"], "ready");
  // With Python there, the report moves on to the next thing missing, the runtime.
  EXPECT_EQ((*r)["dependency_state"], "runtime_missing");
}

TEST_F(DependencyRepair, RuntimeSetupAlreadyRunningIsReportedNotRaised) {
  StandinEnv env;
  // Sets the process-wide flag by hand, as a setup running elsewhere would.
  RUNTIME_SETUP_IN_PROGRESS.store(true);
  auto r = dependency_repair(data_dir_of(env), "materialize_runtime");
  // Read first, then cleared, and both before the first ASSERT: a failed ASSERT leaves the test at
  // once, and a flag left set would make later setups in this process be refused.
  const bool still_set = RUNTIME_SETUP_IN_PROGRESS.load();
  RUNTIME_SETUP_IN_PROGRESS.store(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(still_set);  // the refused call leaves the running setup's flag alone
  EXPECT_EQ((*r)["repair_failed"], true);
  EXPECT_EQ((*r)["repair_error"], "setup_in_progress");
  EXPECT_EQ((*r)["repair_error_detail"], "Blender setup failed");
  EXPECT_EQ((*r)["runtime_setup"], runtime_setup_snapshot());
  EXPECT_EQ((*r)["dependency_state"], "runtime_missing");
}

// A runtime setup whose availability off cannot be stored still runs; the repair's
// report says the write failed. (The archive's cache cannot be made here, so the setup
// fails before any download.)
TEST_F(DependencyRepair, RuntimeSetupWhoseOffCannotBeStoredSaysSo) {
  StandinEnv env;
  // A plain file stands where a folder is expected, so no folder can be created below it.
  test::write_file(env.root() / "local-in-the-way", "a file where the cache's folder goes");
  test::ScopedEnv local("LOCALAPPDATA", (env.root() / "local-in-the-way").string());
  const fs::path data = env.data_dir();
  // A folder under the name "availability.json", with something in it, keeps the file from being
  // written.
  fs::create_directories(data / "availability.json" / "in-the-way");
  auto r = dependency_repair([data]() -> Result<fs::path> { return data; }, "materialize_runtime");
  ASSERT_TRUE(r) << r.error();
  // Two failures share one report: the setup's own, and the availability write under a key of its
  // own, so neither hides the other.
  EXPECT_EQ((*r)["repair_failed"], true) << r->dump(2);
  ASSERT_TRUE(r->contains("availability_error")) << r->dump(2);
  EXPECT_FALSE((*r)["availability_error"].get<std::string>().empty());
  // A setup that fails must give the flag back, or no later one could start.
  EXPECT_FALSE(RUNTIME_SETUP_IN_PROGRESS.load());
}

}  // namespace
}  // namespace qfh
