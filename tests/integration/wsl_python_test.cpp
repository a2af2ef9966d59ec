// python3 in the distribution through the stand-ins: the check, and the install
// with its failures.
#include "core/wsl_python.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/standins.h"

namespace qfh::wsl_python_test {
namespace {

using test::Behaviour;
using test::Scenario;
using test::StandinEnv;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Used for the stand-alone check and as the last run of an install, which ends by checking again.
const Args kCheck{"-d", "Ubuntu", "--exec", "python3", "--version"};
// The variables go through env because --exec starts a program without a shell to read
// assignments. They keep package configuration and needrestart from waiting for an answer nobody
// can give, and the lock option makes apt-get wait up to 120 seconds for a lock held by another
// process.
const Args kUpdate{"-d",
                   "Ubuntu",
                   "-u",
                   "root",
                   "--exec",
                   "env",
                   "DEBIAN_FRONTEND=noninteractive",
                   "NEEDRESTART_MODE=a",
                   "apt-get",
                   "-y",
                   "-o",
                   "DPkg::Lock::Timeout=120",
                   "update",
                   "-qq"};
// The options stand in a different order from kUpdate: here -y follows install. The tests compare
// whole vectors, so a reordered command fails even if apt-get would treat it alike.
const Args kInstall{"-d",
                    "Ubuntu",
                    "-u",
                    "root",
                    "--exec",
                    "env",
                    "DEBIAN_FRONTEND=noninteractive",
                    "NEEDRESTART_MODE=a",
                    "apt-get",
                    "-o",
                    "DPkg::Lock::Timeout=120",
                    "install",
                    "-y",
                    "python3"};

std::string outcome(const Status& s) {
  return s ? "ok" : s.error();
}

// Joins the code and the detail with a bar, so one comparison covers both halves of a failure.
std::string outcome(const std::expected<void, InstallFailure>& r) {
  return r ? "ok" : r.error().code + " | " + r.error().detail;
}

TEST(CheckWslPython3, PresentPython3PassesWithTheExactCommand) {
  StandinEnv env;
  EXPECT_EQ(outcome(check_wsl_python3("Ubuntu")), "ok");
  EXPECT_EQ(env.wsl_runs(), std::vector<Args>{kCheck});
}

TEST(CheckWslPython3, ScenariosThatGiveMissing) {
  struct Case {
    const char* name;
    Scenario scenario;
    StandinEnv::Options options;
  };
  // In check_fails the output names a good version, 3.10.12, but the exit code 1 outweighs it. In
  // python_2 it is the version text that rules the interpreter out.
  const std::vector<Case> cases{
      {"python3_missing", Scenario().python3_missing(), {}},
      {"python_2", Scenario().python3_version("Python 2.7.18"), {}},
      {"check_fails", Scenario().command("python3", Behaviour::fails(1, "Python 3.10.12\n")), {}},
      {"not_installed", Scenario().wsl_not_installed(), {}},
      {"no_wsl_exe", Scenario(), {.wsl_exe = false}},
  };
  for (const auto& c : cases) {
    StandinEnv env(c.scenario, c.options);
    EXPECT_EQ(outcome(check_wsl_python3("Ubuntu")), "python3_missing") << c.name;
  }
}

TEST(CheckWslPython3, VersionOnStandardErrorPasses) {
  // The first argument is standard output, left empty here, so the version can come just from
  // standard error, where older Python releases print it.
  StandinEnv env(Scenario().command("python3", Behaviour::answers("", "Python 3.8.10\n")));
  EXPECT_EQ(outcome(check_wsl_python3("Ubuntu")), "ok");
}

TEST(CheckWslPython3, OnlyUbuntuIsAcceptedAndTheNameIsPassedUntrimmed) {
  StandinEnv env;
  EXPECT_EQ(outcome(check_wsl_python3("Debian")), "distro_not_canonical");
  // Debian is turned down before any process starts. The name " ubuntu " passes that same test, so
  // it ignores case and outer blanks, although the name is then used as given.
  EXPECT_TRUE(env.runs().empty());
  // wsl.exe gets the name with its blanks; the stand-in, like wsl.exe, knows no such distribution.
  EXPECT_EQ(outcome(check_wsl_python3(" ubuntu ")), "python3_missing");
  EXPECT_EQ(env.wsl_runs(), (std::vector<Args>{{"-d", " ubuntu ", "--exec", "python3", "--version"}}));
}

TEST(InstallPython3, UpdateInstallAndCheckRunInOrderAsRoot) {
  StandinEnv env(Scenario().python3_missing());
  EXPECT_EQ(outcome(check_wsl_python3("Ubuntu")), "python3_missing");
  // Drops the run made by the check above, so the list below holds the install's own runs.
  env.clear_log();

  EXPECT_EQ(outcome(install_python3_in_wsl("Ubuntu")), "ok");
  EXPECT_EQ(env.wsl_runs(), (std::vector<Args>{kUpdate, kInstall, kCheck}));
  // This log shows what apt-get received inside the distribution, after env took the two
  // assignments off the front.
  const auto apt = env.runs_of("distro:apt-get");
  ASSERT_EQ(apt.size(), 2u);
  EXPECT_EQ(apt[0].args, (Args{"-y", "-o", "DPkg::Lock::Timeout=120", "update", "-qq"}));
  EXPECT_EQ(apt[1].args, (Args{"-o", "DPkg::Lock::Timeout=120", "install", "-y", "python3"}));
  EXPECT_EQ(outcome(check_wsl_python3("Ubuntu")), "ok");
}

TEST(InstallPython3, LockedUpdateShowsTheStandardErrorLineAndStops) {
  // The line is longer than the detail may be: 84 characters of message plus 200 of filler make
  // 284, and the cut at 240 leaves 156 of the filler.
  const std::string lock =
      "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get) " +
      std::string(200, 'x');
  // Standard error starts with an empty line, which must be skipped to reach the lock message. The
  // progress text on standard output must not be picked instead.
  StandinEnv env(Scenario().python3_missing().apt_get(
      "update",
      Behaviour::fails(100, "\r\n" + lock + "\r\nE: Unable to lock directory /var/lib/apt/lists/\r\n",
                       "Reading package lists...\nBuilding dependency tree...\n")));
  auto result = install_python3_in_wsl("Ubuntu");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "python3_install_failed");
  EXPECT_EQ(result.error().detail, lock.substr(0, 240));
  // The install is not tried after a failed update.
  EXPECT_EQ(env.wsl_runs(), std::vector<Args>{kUpdate});
}

TEST(InstallPython3, FailedInstallWithOnlyCredentialLinesGivesTheFallback) {
  // Both streams hold text, but their lines carry credentials, so none may reach the detail. The
  // second one has outer blanks and a lower-case bearer, so an exact match on the first form would
  // not be enough.
  StandinEnv env(Scenario().python3_missing().apt_get(
      "install", Behaviour::fails(100, "Authorization: Bearer abc\n", "  bearer xyz  \n")));
  EXPECT_EQ(outcome(install_python3_in_wsl("Ubuntu")), "python3_install_failed | apt-get failed");
  EXPECT_EQ(env.wsl_runs(), (std::vector<Args>{kUpdate, kInstall}));
}

TEST(InstallPython3, SilentFailureGivesTheFallback) {
  StandinEnv env(Scenario().apt_get("update", Behaviour::fails(1)));
  EXPECT_EQ(outcome(install_python3_in_wsl("Ubuntu")), "python3_install_failed | apt-get failed");
}

TEST(InstallPython3, Python3StillMissingAfterASuccessfulInstall) {
  // apt-get reports success here, yet python3 does not appear. The closing check decides the
  // result, and its code differs from the one for a failed apt-get.
  StandinEnv env(Scenario().python3_missing().apt_install_provides_nothing());
  EXPECT_EQ(outcome(install_python3_in_wsl("Ubuntu")),
            "python3_missing | Python is not executable in Ubuntu after install.");
  EXPECT_EQ(env.wsl_runs(), (std::vector<Args>{kUpdate, kInstall, kCheck}));
}

TEST(InstallPython3, ForeignDistroRunsNothing) {
  StandinEnv env;
  EXPECT_EQ(outcome(install_python3_in_wsl("Debian")),
            "distro_not_canonical | Python must be installed in Ubuntu.");
  // The name is tested before the first step, so not even the package lists of another
  // distribution are updated.
  EXPECT_TRUE(env.runs().empty());
}

TEST(InstallPython3, WslExeThatCannotStartGivesTheSystemMessage) {
  StandinEnv env(Scenario(), {.wsl_exe = false});
  // When the process cannot start there is no apt-get output to quote, so the detail is the
  // system's own error text under the same code as a failed step.
  EXPECT_EQ(outcome(install_python3_in_wsl("Ubuntu")), "python3_install_failed | No such file or directory");
}

TEST(RunPythonInstallStep, HangingStepTimesOutAndLeavesNoProcess) {
  constexpr int kTimeoutSecs = 3;
  StandinEnv env(Scenario().apt_get("install", Behaviour::hangs()));
  const Args prefix{"-d", "Ubuntu", "-u", "root", "--exec"};
  test::BoundWitness witness{std::chrono::seconds(kTimeoutSecs)};
  const auto start = Clock::now();
  // The step blocks until its time-out, so it runs on another thread while this one looks at the
  // live processes. The lambda holds references to prefix, and the future of std::async waits in
  // its destructor, so prefix outlives the step even if the test returns early.
  auto running = std::async(std::launch::async, [&] {
    return run_python_install_step(prefix, {"apt-get", "install", "-y", "python3"}, kTimeoutSecs);
  });
  // A time-out long enough to see the step running even when the stand-in starts slowly.
  test::wait_until([&] {
    // The second condition ends the wait if the step returns early, for instance because it could
    // not start.
    return !env.runs_of("distro:apt-get").empty() || running.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  // Without this check, the empty list at the end could also mean that no process had ever
  // started.
  EXPECT_FALSE(env.live_processes().empty()) << "the hanging step is seen while it runs";

  auto result = running.get();
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "python3_install_timeout");
  EXPECT_EQ(result.error().detail, "Python setup timed out.");
  EXPECT_GE(elapsed, std::chrono::seconds(kTimeoutSecs));
  // The lower bound shows that the step was given its full 3 seconds, the upper one that it was
  // stopped and did not run to its own end.
  EXPECT_LT(elapsed, std::chrono::seconds(kTimeoutSecs) + witness.slack());  // the step hangs 300 s
  EXPECT_EQ(env.runs_of("distro:apt-get").size(), 1u) << "the step was running when it was killed";
  // A killed process may take a moment to disappear, so the list is polled instead of read once.
  auto left = test::wait_until_none([&] { return env.live_processes(); });
  EXPECT_TRUE(left.empty()) << left.size() << " stand-in process(es) still alive";
}

// Exit code 100 is a value here, not an error: this function fails when a step does not finish,
// and judging the code is left to the caller. The two streams come back separately, which
// install_python3_in_wsl needs to choose its detail line.
TEST(RunPythonInstallStep, FinishedStepIsReturnedWhateverItsCode) {
  StandinEnv env(Scenario().apt_get("update", Behaviour::answers("progress\n", "W: warning\n", 100)));
  auto result = run_python_install_step({"-d", "Ubuntu", "-u", "root", "--exec"}, {"apt-get", "update"}, 30);
  ASSERT_TRUE(result) << result.error().code;
  EXPECT_EQ(result->code, 100);
  EXPECT_EQ(result->out, "progress\n");
  EXPECT_EQ(result->err, "W: warning\n");
}

}  // namespace
}  // namespace qfh::wsl_python_test
