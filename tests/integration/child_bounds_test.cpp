// Hostile children through every call site of the timed runner: each ends within
// its bound with its step's code, and the node's memory stays flat.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/child_process.h"
#include "core/gpu.h"
#include "core/wsl_bridge.h"
#include "gpu_bench/bootstrap.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "updater/signature.h"
#include "worker/render.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::Behaviour;
using test::Scenario;

constexpr std::int64_t kRssSlackKib = 64 * 1024;

// The process's peak resident size in KiB since the last reset_peak_rss.
std::int64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  return -1;
}

void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

Behaviour mode(const std::string& name) {
  Behaviour b;
  b.mode = name;
  return b;
}

struct Hostile {
  const char* name;
  Behaviour behaviour;
  milliseconds limit;  // each step's bound for the row
};

const std::vector<Hostile>& hostiles() {
  static const std::vector<Hostile> rows = {
      {"hangs", Behaviour::hangs(), milliseconds(2000)},
      {"grandchild_holds_the_pipes", mode("orphan"), milliseconds(2000)},
      {"prints_1_GiB", mode("floods"), milliseconds(60000)},
      {"prints_for_ever", mode("floods_forever"), milliseconds(2000)},
  };
  return rows;
}

// One call site: how the scenario makes its child hostile, the call, and whether
// its answer is the step's failure. `ok_answer` tells whether a child that ended by
// itself may give a (bounded) answer instead, as a render or a bench step does.
struct Site {
  const char* name;
  std::function<Scenario(const Behaviour&)> scenario;
  std::function<std::string(test::StandinEnv&, milliseconds limit)> call;  // the outcome as a text
  std::string code;
  bool ok_answer_when_it_ends = false;
  // What an empty answer of a child that ended by itself gives, when not `code`.
  std::string empty_answer_code = {};
  // Slack for the well-behaved steps the call also takes (a second each).
  milliseconds other_steps{0};
  // The cap bounds those steps too, and each starts a stand-in (seconds on a loaded
  // machine): the row's bound is at least this.
  milliseconds least_limit{0};
};

std::string outcome_of(const Result<ProcessOutput>& run, std::size_t cap) {
  if (!run) return run.error();
  if (run->out.size() > cap + 64 * 4096 || run->err.size() > cap + 64 * 4096) return "kept too much";
  return "ended";
}

std::vector<Site> sites() {
  return {
      {"windows_nvidia_smi", [](const Behaviour& b) { return Scenario().nvidia_smi(b); },
       [](test::StandinEnv&, milliseconds) { return query_windows_gpu().uuid.empty() ? "no gpu" : "gpu"; }, "no gpu"},
      {"gpus_public", [](const Behaviour& b) { return Scenario().nvidia_smi(b); },
       [](test::StandinEnv&, milliseconds) { return gpus_public_blocking()["gpus"].dump(); }, "[]"},
      {"wsl_nvidia_smi", [](const Behaviour& b) { return Scenario().wsl_nvidia_smi(b); },
       [](test::StandinEnv&, milliseconds) {
         auto r = query_wsl_gpu("Ubuntu");
         return r ? "gpu" : r.error();
       },
       std::string(kGpuPassthroughAbsent)},
      {"wsl_list", [](const Behaviour& b) { return Scenario().wsl_list(b); },
       [](test::StandinEnv&, milliseconds) {
         return probe_wsl_status().list_text.find("Ubuntu") != std::string::npos ? "listed" : "no list";
       },
       "no list"},
      {"wsl_status", [](const Behaviour& b) { return Scenario().wsl_status(b); },
       [](test::StandinEnv&, milliseconds) {
         const WslStatus s = probe_wsl_status();
         // The list still answers; the status run only adds its text.
         return s.list_text.find("Ubuntu") != std::string::npos ? "listed" : "no list";
       },
       "listed"},
      {"wsl_kernel", [](const Behaviour& b) { return Scenario().command("uname", b); },
       [](test::StandinEnv&, milliseconds) {
         auto r = check_wsl2_kernel("Ubuntu");
         return r ? "wsl2" : r.error();
       },
       "wsl_absent"},
      {"wslpath_to_linux", [](const Behaviour& b) { return Scenario().command("wslpath", b); },
       [](test::StandinEnv& env, milliseconds) {
         auto r = to_wsl_path("Ubuntu", (env.root() / "x.blend").string());
         return r ? "converted" : r.error();
       },
       "wsl_absent", false, "wsl_path_invalid"},
      {"bench_script", [](const Behaviour& b) { return Scenario().command("env", b); },
       [](test::StandinEnv& env, milliseconds) {
         const std::string root = env.root().string();
         auto r = run_bench_script_in_wsl("Ubuntu", root, root + "/a.tar.xz", root + "/bootstrap.sh", "bundle", "");
         return outcome_of(r, kChildKeepBytes);
       },
       std::string(kBenchScriptTimeout), true},
      {"bench_bundle_path", [](const Behaviour& b) { return Scenario().command("wslpath", b); },
       [](test::StandinEnv& env, milliseconds) -> std::string {
         auto r = bench_windows_path("Ubuntu", (env.root() / "b.submission.tar.zst").string());
         if (!r) return r.error();
         return *r ? "converted" : "no path";
       },
       "wsl_absent", false, "no path"},
      {"blender_render", [](const Behaviour& b) { return Scenario().command("env", b); },
       [](test::StandinEnv& env, milliseconds limit) -> std::string {
         const fs::path root = env.root();
         auto r = run_blender_job_in_wsl("Ubuntu", root / "runtime" / "blender", root / "job.blend",
                                         root / "out" / "frame_####", limit);
         if (!r) return r.error();
         return r->log.size() <= 2 * kRenderKeepBytes + 64 * 4096 + 1 ? "ended" : "kept too much";
       },
       // Four path conversions before the render and the pkill after a time-out.
       std::string(kJobExecutionTimeout), true, {}, milliseconds(5000), milliseconds(10000)},
      {"signature_query", [](const Behaviour& b) { return Scenario().powershell(b); },
       [](test::StandinEnv& env, milliseconds) -> std::string {
         test::write_file(env.root() / "setup.exe", "MZ");
         auto r = query_authenticode_signature(env.root() / "setup.exe");
         return r ? "signed" : r.error();
       },
       std::string(kSignatureInvalid)},
  };
}

class ChildBounds : public ::testing::Test {
 protected:
  void TearDown() override {
    cap_child_limits_for_tests(std::nullopt);
    // Grandchildren that left the group on purpose.
    for (pid_t pid : env_.live_processes()) ::kill(pid, SIGKILL);
  }
  test::StandinEnv env_;
};

TEST_F(ChildBounds, EveryCallSiteEndsHostileChildrenWithinItsBoundAndKeepsMemoryFlat) {
  for (const Site& site : sites()) {
    for (const Hostile& row : hostiles()) {
      SCOPED_TRACE(std::string(site.name) + " / " + row.name);
      env_.set_scenario(site.scenario(row.behaviour));
      const milliseconds limit = std::max(row.limit, site.least_limit);
      cap_child_limits_for_tests(limit);
      reset_peak_rss();
      const std::int64_t idle = peak_rss_kib();
      test::BoundWitness witness(limit + site.other_steps);
      const auto start = Clock::now();
      const std::string outcome = site.call(env_, limit);
      const auto took = Clock::now() - start;
      const std::int64_t peak = peak_rss_kib();

      // Bounded: the hostile children hang for 300 s, hold the pipes for 60 s or print
      // for ever; the 1 GiB flood is cut by its 60-second bound or by the output cap.
      EXPECT_LT(took, limit + site.other_steps + witness.slack_for(took));
      EXPECT_LE(peak - idle, kRssSlackKib) << "peak RSS rose by " << (peak - idle) << " KiB";
      const bool ended_by_itself = std::string(row.name) != "hangs" && std::string(row.name) != "prints_for_ever";
      const bool empty_answer = std::string(row.name) == "grandchild_holds_the_pipes";
      if (site.ok_answer_when_it_ends && ended_by_itself)
        EXPECT_EQ(outcome, "ended");
      else if (empty_answer && !site.empty_answer_code.empty())
        EXPECT_EQ(outcome, site.empty_answer_code);
      else
        EXPECT_EQ(outcome, site.code);
      for (pid_t pid : env_.live_processes()) ::kill(pid, SIGKILL);
    }
  }
}

// A render whose log floods before the device probe's line still shows that line.
TEST_F(ChildBounds, TheDeviceProbeLineSurvivesTheOutputCap) {
  const std::string probe = "QUIBB_CYCLES_DEVICE {\"compute_device_type\":\"CUDA\"}";
  Behaviour b = mode("floods");
  b.out = probe + "\nafter\n";
  nlohmann::json j = b.to_json();
  j["flood_bytes"] = kRenderKeepBytes + kChildKeepBytes;
  Scenario scenario = Scenario().command("env", b);
  nlohmann::json s = scenario.to_json();
  s["commands"]["env"] = j;
  test::write_file(env_.scenario_dir() / "scenario.json", s.dump());
  const fs::path root = env_.root();
  auto r = run_blender_job_in_wsl("Ubuntu", root / "runtime" / "blender", root / "job.blend",
                                  root / "out" / "frame_####", std::chrono::seconds(60));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_LE(r->log.size(), kRenderKeepBytes + 4096);
  const auto at = r->log.find(probe + "\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GE(at, kRenderKeepBytes) << "the line is kept after the head";
  EXPECT_EQ(r->log.find("after"), std::string::npos) << "only marker lines are kept past the head";
}

// The same for the bench bundle's "PASS:" line.
TEST_F(ChildBounds, TheBundleLineSurvivesTheOutputCap) {
  const std::string pass = "PASS: /home/user/kit/work-fh-20260101T000000000Z/x.submission.tar.zst";
  Behaviour b = mode("floods");
  b.out = pass + "\n";
  nlohmann::json s = Scenario().to_json();
  nlohmann::json j = b.to_json();
  j["flood_bytes"] = 4 * kChildKeepBytes;
  s["commands"]["env"] = j;
  test::write_file(env_.scenario_dir() / "scenario.json", s.dump());
  const std::string root = env_.root().string();
  auto r = run_bench_script_in_wsl("Ubuntu", root, root + "/a.tar.xz", root + "/bootstrap.sh", "bundle", "stamp");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out_dropped, 3 * kChildKeepBytes + pass.size() + 1);
  EXPECT_EQ(find_submission_bundle_path(r->out + "\n" + r->err),
            std::optional<std::string>("/home/user/kit/work-fh-20260101T000000000Z/x.submission.tar.zst"));
}

// ---- the node's death ends its children ------------------------------------------

// Run by ChildBounds.ChildrenDieWithTheProcessThatRunsThem in a process of its own:
// a timed wsl.exe run that never ends.
TEST(ChildBoundsHelper, RunsATimedChildUntilKilled) {
  if (!platform::env_utf8("QFH_TEST_TIMED_CHILD_HELPER")) GTEST_SKIP() << "a helper of another test";
  (void)run_wsl_with_timeout(wsl_exec_args("Ubuntu", {"sleep", "300"}), 300);
}

TEST_F(ChildBounds, ChildrenDieWithTheProcessThatRunsThem) {
  struct Case {
    const char* name;
    Scenario scenario;
    std::size_t at_least;  // processes of the sandbox once the child runs
  };
  const Case cases[] = {
      // wsl.exe waits on its own sleeping child in its group.
      {"grandchild_in_the_group", Scenario().every_run(Behaviour::hangs()), 2},
      // The Linux side runs in a session of its own, beside a watcher.
      {"linux_side_outside_the_group", Scenario().linux_side_outlives_wsl(), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set_scenario(c.scenario);
    platform::SpawnOptions helper;
    helper.program = fs::read_symlink("/proc/self/exe");
    helper.args = {"--gtest_filter=ChildBoundsHelper.RunsATimedChildUntilKilled"};
    helper.capture_output = false;
    helper.extra_env = {"QFH_TEST_TIMED_CHILD_HELPER=1"};
    auto node = platform::spawn(helper);
    ASSERT_TRUE(node) << node.error();
    // Judged on the reading the wait ended on: a stand-in's short-lived helper can
    // come and go between two readings.
    std::vector<pid_t> running;
    (void)test::wait_until([&] {
      running = env_.live_processes();
      return running.size() >= c.at_least + 1;
    });
    ASSERT_GE(running.size(), c.at_least + 1) << "the helper and its children run";

    ::kill(node->pid(), SIGKILL);
    (void)node->wait();
    // A child ends in well under a second; the slack is for a loaded machine, where the
    // stand-ins' own start-up (a Python import) can take seconds. A survivor sleeps 300 s.
    const auto left = test::wait_until_none([&] { return env_.live_processes(); });
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) outlived the process that ran them";
    for (pid_t pid : left) ::kill(pid, SIGKILL);
  }
}

// ---- programs of the working folder ------------------------------------------------

class WorkingFolderPrograms : public ::testing::Test {
 protected:
  WorkingFolderPrograms() : previous_(fs::current_path()) { fs::current_path(dir_.path()); }
  ~WorkingFolderPrograms() override { fs::current_path(previous_); }

  // An executable at the relative path that leaves a mark when it runs.
  void plant(const fs::path& relative) {
    fs::create_directories((dir_ / relative).parent_path());
    test::write_file(dir_ / relative, "#!/bin/sh\necho ran >> '" + (dir_ / "ran").string() + "'\necho '{\"status\":\"Valid\"}'\n");
    fs::permissions(dir_ / relative, fs::perms::owner_all);
  }
  bool something_ran() const { return fs::exists(dir_ / "ran"); }

  test::TempDir dir_;
  fs::path previous_;
};

TEST_F(WorkingFolderPrograms, PlantedWslAndPowerShellAreNeverRun) {
  test::ScopedEnv root("SYSTEMROOT", std::nullopt);
  plant(fs::path("C:\\Windows") / "System32" / "wsl.exe");
  plant(fs::path("C:\\Windows") / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe");
  test::write_file(dir_ / "setup.exe", "MZ");

  EXPECT_FALSE(probe_wsl_status().installed);
  EXPECT_EQ(check_wsl2_kernel("Ubuntu").error(), "wsl_absent");
  EXPECT_EQ(query_wsl_gpu("Ubuntu").error(), kGpuPassthroughAbsent);
  auto timed = run_wsl_with_timeout({"-l", "-v"}, 5);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), platform::kProgramPathNotAbsolute);
  EXPECT_EQ(query_authenticode_signature(dir_ / "setup.exe").error(), kSignatureInvalid);
  EXPECT_FALSE(running_build_signed());
  EXPECT_FALSE(something_ran());
}

TEST_F(WorkingFolderPrograms, ABareNameIsNeverFoundInTheWorkingFolder) {
  plant("nvidia-smi");
  // Empty and relative PATH folders both name the working folder.
  for (const std::string& path : {std::string(":/bin"), std::string(".:/bin"), std::string("/bin::")}) {
    SCOPED_TRACE(path);
    test::ScopedEnv env("PATH", path);
    EXPECT_TRUE(query_windows_gpu().uuid.empty());
    platform::SpawnOptions options;
    options.program = "nvidia-smi";
    auto run = run_with_timeout(options, 5);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "No such file or directory");
  }
  EXPECT_FALSE(something_ran());
}

}  // namespace
}  // namespace qfh
