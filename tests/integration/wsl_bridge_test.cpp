// The WSL checks against the wsl.exe stand-in: the WSL 2 kernel and the choice of
// distribution.
#include "core/wsl_bridge.h"

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "core/dependency_record.h"
#include "support/standins.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::Behaviour;
using test::Scenario;
using test::StandinEnv;
using Args = std::vector<std::string>;

// Folds a Status into one string, so a single EXPECT_EQ covers success and the error code, and a
// failed test prints the code it got.
std::string outcome(const Status& s) {
  return s ? "ok" : s.error();
}
// Success yields the value itself, so values and error codes share one string space: "Ubuntu" here
// means success and "wsl1" means an error.
std::string outcome(const Result<std::string>& r) {
  return r ? *r : r.error();
}

// Writes the record that select_wsl_distro reads when no override applies. The name goes in
// unchanged, blanks included, so any trimming seen in a test comes from the reader. Call it before
// the selection.
void store_distro(const StandinEnv& env, const std::string& name) {
  test::write_file(env.data_dir() / "dependency.json", json{{"schema", "quibb.framehopper-dependency.v1"},
                                                            {"selected_distro", name},
                                                            {"restart_required", false},
                                                            {"restart_reason", ""}}
                                                           .dump(2));
}

// ---- check_wsl2_kernel ------------------------------------------------------------

TEST(CheckWsl2Kernel, Wsl2KernelPassesWithTheExactCommand) {
  StandinEnv env;
  EXPECT_EQ(outcome(check_wsl2_kernel("Ubuntu")), "ok");
  // Comparing the whole log also proves that one wsl.exe run is enough: no listing comes before
  // the uname call.
  EXPECT_EQ(env.wsl_runs(), (std::vector<Args>{{"-d", "Ubuntu", "--exec", "uname", "-r"}}));
}

TEST(CheckWsl2Kernel, ScenariosGiveTheirCodes) {
  struct Case {
    const char* name;
    Scenario scenario;
    StandinEnv::Options options;
    std::string distro;
    std::string verdict;
  };
  // The code wsl1 is kept for a kernel recognised as WSL 1. In plain_linux_kernel uname succeeds
  // with 6.1.0-18-amd64, yet a release that is neither WSL form counts as wsl_absent, the same as
  // a failed or impossible run.
  const std::vector<Case> cases{
      {"wsl1", Scenario().wsl1_kernel(), {}, "Ubuntu", "wsl1"},
      {"not_listed", Scenario(), {}, "Debian", "wsl_absent"},
      {"not_installed", Scenario().wsl_not_installed(), {}, "Ubuntu", "wsl_absent"},
      {"plain_linux_kernel", Scenario().kernel("Ubuntu", "6.1.0-18-amd64"), {}, "Ubuntu", "wsl_absent"},
      {"uname_fails",
       Scenario().command("uname", Behaviour::fails(1, "uname: boom\n")),
       {},
       "Ubuntu",
       "wsl_absent"},
      {"no_wsl_exe", Scenario(), {.wsl_exe = false}, "Ubuntu", "wsl_absent"},
  };
  for (const auto& c : cases) {
    // A new environment per case keeps one scenario's settings and log from reaching the next.
    StandinEnv env(c.scenario, c.options);
    EXPECT_EQ(outcome(check_wsl2_kernel(c.distro)), c.verdict) << c.name;
  }
}

// ---- select_wsl_distro ------------------------------------------------------------

TEST(SelectWslDistro, DefaultsToUbuntuWithoutADataDirectory) {
  StandinEnv env;
  // An override left in the caller's shell would be taken ahead of the default, so the variable is
  // cleared for this scope.
  test::ScopedEnv no_override("QUIBB_BENCH_WSL_DISTRO", std::nullopt);
  EXPECT_EQ(outcome(select_wsl_distro(std::nullopt)), "Ubuntu");
  EXPECT_EQ(env.wsl_runs(), (std::vector<Args>{{"-d", "Ubuntu", "--exec", "uname", "-r"}}));
}

TEST(SelectWslDistro, OverrideIsTrimmedAndReportsItsOwnKernelCode) {
  StandinEnv env(Scenario().distro("Legacy One", 1));
  {
    // The inner blocks end each override before the next one is set, while env and its log live on
    // through the three calls. The blank inside "Legacy One" shows that trimming touches just the
    // ends.
    test::ScopedEnv override_name("QUIBB_BENCH_WSL_DISTRO", "  Legacy One  ");
    EXPECT_EQ(outcome(select_wsl_distro(env.data_dir())), "wsl1");
  }
  {
    test::ScopedEnv override_name("QUIBB_BENCH_WSL_DISTRO", "\tUbuntu ");
    EXPECT_EQ(outcome(select_wsl_distro(env.data_dir())), "Ubuntu");
  }
  {
    test::ScopedEnv override_name("QUIBB_BENCH_WSL_DISTRO", "Missing");
    EXPECT_EQ(outcome(select_wsl_distro(env.data_dir())), "wsl_absent");
  }
  // One run per call: after the override "Missing" fails there is no second try with Ubuntu,
  // although Ubuntu is available. "Legacy One" stays a single argument.
  EXPECT_EQ(env.wsl_runs(), (std::vector<Args>{{"-d", "Legacy One", "--exec", "uname", "-r"},
                                               {"-d", "Ubuntu", "--exec", "uname", "-r"},
                                               {"-d", "Missing", "--exec", "uname", "-r"}}));
}

TEST(SelectWslDistro, BlankOverrideFallsBackToTheRecordedDistro) {
  StandinEnv env;
  // The record is matched against Ubuntu without regard to case or outer blanks, but the recorded
  // spelling is what comes back: " UBUNTU " gives "UBUNTU", not "Ubuntu".
  store_distro(env, " UBUNTU ");
  test::ScopedEnv override_name("QUIBB_BENCH_WSL_DISTRO", "   ");
  EXPECT_EQ(outcome(select_wsl_distro(env.data_dir())), "UBUNTU");
  EXPECT_EQ(env.wsl_runs(), (std::vector<Args>{{"-d", "UBUNTU", "--exec", "uname", "-r"}}));
}

// The kernel that check_wsl2_kernel reports as wsl1 turns into wsl_absent when no override named
// the distribution. The specific code is passed on just for a distribution the user chose by
// override.
TEST(SelectWslDistro, RecordedDistroOnWsl1IsAbsentNotWsl1) {
  StandinEnv env(Scenario().wsl1_kernel());
  test::ScopedEnv no_override("QUIBB_BENCH_WSL_DISTRO", std::nullopt);
  EXPECT_EQ(outcome(select_wsl_distro(env.data_dir())), "wsl_absent");
}

TEST(SelectWslDistro, ForeignRecordedDistroBecomesUbuntu) {
  // Debian is registered here as version 2, so it is not turned down for being missing or for its
  // WSL version. The log confirms that it is not even probed.
  StandinEnv env(Scenario().distro("Debian", 2, true));
  store_distro(env, "Debian");
  test::ScopedEnv no_override("QUIBB_BENCH_WSL_DISTRO", std::nullopt);
  EXPECT_EQ(outcome(select_wsl_distro(env.data_dir())), "Ubuntu");
  EXPECT_EQ(env.wsl_runs(), (std::vector<Args>{{"-d", "Ubuntu", "--exec", "uname", "-r"}}));
}

TEST(SelectWslDistro, MissingWslExeIsAbsent) {
  StandinEnv env(Scenario(), {.wsl_exe = false});
  test::ScopedEnv no_override("QUIBB_BENCH_WSL_DISTRO", std::nullopt);
  EXPECT_EQ(outcome(select_wsl_distro(std::nullopt)), "wsl_absent");
}

// ---- to_wsl_path ------------------------------------------------------------------

TEST(ToWslPath, DrivePathThroughWslpathWithForwardSlashes) {
  StandinEnv env;
  // The backslashes are turned before the call: C:\Users\Ann\x.blend reaches wslpath as
  // C:/Users/Ann/x.blend.
  EXPECT_EQ(outcome(to_wsl_path("Ubuntu", "C:\\Users\\Ann\\x.blend")), "/mnt/c/Users/Ann/x.blend");
  EXPECT_EQ(env.wsl_runs(),
            (std::vector<Args>{{"-d", "Ubuntu", "--exec", "wslpath", "-u", "C:/Users/Ann/x.blend"}}));
}

TEST(ToWslPath, ShellCharactersInAPathReachTheDistributionIntact) {
  StandinEnv env;
  // A shell would expand $HOME, run the backticked id, split at the blanks and trip over the quote
  // and parentheses. Any such step would change the argument and break the comparisons below.
  const fs::path folder = env.root() / "Ann's $HOME `id` (x)";
  const fs::path file = folder / "scene file.blend";
  test::write_file(file, "blend bytes");

  // A path that is already in Linux form comes back unchanged, which lets the same string serve
  // for the cat run.
  EXPECT_EQ(outcome(to_wsl_path("Ubuntu", file.string())), file.string());
  // A real program inside the distribution gets the same argument by argv.
  auto cat = run_wsl_with_timeout(wsl_exec_args("Ubuntu", {"cat", file.string()}), 10);
  ASSERT_TRUE(cat) << cat.error();
  EXPECT_EQ(cat->code, 0) << cat->err;
  EXPECT_EQ(cat->out, "blend bytes");

  const auto runs = env.wsl_runs();
  // ASSERT rather than EXPECT, because the two lines below index into runs.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (Args{"-d", "Ubuntu", "--exec", "wslpath", "-u", file.string()}));
  EXPECT_EQ(runs[1], (Args{"-d", "Ubuntu", "--exec", "cat", file.string()}));
  EXPECT_TRUE(env.refusals().empty());
}

TEST(ToWslPath, TheSameLineThroughTheShellFormIsRefused) {
  // Control for the test above: "--" would hand the line to a shell.
  StandinEnv env;
  const fs::path file = env.root() / "a $b" / "c";
  test::write_file(file, "x");
  auto cat = run_wsl_with_timeout({"-d", "Ubuntu", "--", "cat", file.string()}, 10);
  // The run itself must succeed as a Result. The refusal shows up as a non-zero exit code, which
  // is different from wsl.exe failing to start.
  ASSERT_TRUE(cat) << cat.error();
  EXPECT_NE(cat->code, 0);
  EXPECT_EQ(env.refusals().size(), 1u);
}

TEST(ToWslPath, FallsBackToTheMountFormWhenWslpathGivesNoAnswer) {
  StandinEnv env;
  // Debian is unknown to this environment, so wslpath cannot answer and the path is built from its
  // drive letter, lowered: D:\work\a.blend gives /mnt/d/work/a.blend. The relative path below has
  // no drive letter to build from and ends in an error.
  EXPECT_EQ(outcome(to_wsl_path("Debian", "D:\\work\\a.blend")), "/mnt/d/work/a.blend");
  EXPECT_EQ(outcome(to_wsl_path("Debian", "relative\\a.blend")), "wsl_path_invalid");
  StandinEnv not_installed(Scenario().wsl_not_installed());
  EXPECT_EQ(outcome(to_wsl_path("Ubuntu", "E:\\")), "/mnt/e");
}

TEST(ToWslPath, MissingWslExeIsAbsent) {
  StandinEnv env(Scenario(), {.wsl_exe = false});
  EXPECT_EQ(outcome(to_wsl_path("Ubuntu", "C:\\x")), "wsl_absent");
}

// ---- probe_wsl_status -------------------------------------------------------------

TEST(ProbeWslStatus, HealthyInstallation) {
  StandinEnv env;
  const WslStatus status = probe_wsl_status();
  EXPECT_TRUE(status.installed);
  EXPECT_FALSE(status.restart_wording);
  // The two leading blanks of the header survive, so the text is handed on untrimmed to
  // distro_listed_as_wsl2.
  EXPECT_TRUE(status.list_text.starts_with("  NAME")) << status.list_text;
  EXPECT_TRUE(status.list_text.ends_with("\r\n\n")) << "stdout, a line break, empty stderr";
  EXPECT_TRUE(distro_listed_as_wsl2(status.list_text, "Ubuntu"));
  EXPECT_EQ(env.wsl_runs(), (std::vector<Args>{{"-l", "-v"}, {"--status"}}));
}

TEST(ProbeWslStatus, ScenariosShowAsFlags) {
  struct Case {
    const char* name;
    Scenario scenario;
    bool installed;
    bool restart;
    std::string list_contains;
  };
  // installed turns false just for the not-installed wording; a failing list or an empty one still
  // counts as installed. The message of list_fails goes to standard error and is found in
  // list_text because both streams are joined there.
  const std::vector<Case> cases{
      {"not_installed", Scenario().wsl_not_installed(), false, false, "is not installed"},
      {"restart_pending", Scenario().restart_pending(), true, true, "Ubuntu"},
      {"byte_order_mark", Scenario().utf16_bom(), true, false, "* Ubuntu"},
      {"wsl1_distro", Scenario().wsl1_kernel(), true, false, "Ubuntu"},
      {"no_distributions", Scenario().no_distros(), true, false, "no installed distributions"},
      {"list_fails", Scenario().wsl_list(Behaviour::fails(255, "Catastrophic failure\r\n")), true, false,
       "Catastrophic failure"},
  };
  for (const auto& c : cases) {
    StandinEnv env(c.scenario);
    const WslStatus status = probe_wsl_status();
    EXPECT_EQ(status.installed, c.installed) << c.name;
    EXPECT_EQ(status.restart_wording, c.restart) << c.name;
    EXPECT_NE(status.list_text.find(c.list_contains), std::string::npos)
        << c.name << ": " << status.list_text;
    // These three bytes are the UTF-8 form of a byte order mark. Left in, they would sit in front
    // of the header line of the list.
    EXPECT_EQ(status.list_text.find("\xEF\xBB\xBF"), std::string::npos) << c.name;
  }
}

TEST(ProbeWslStatus, Wsl1DistroIsNotListedAsWsl2) {
  StandinEnv env(Scenario().wsl1_kernel());
  // Ubuntu does appear in this list, so a search for the name alone would wrongly succeed; the
  // version has to decide.
  EXPECT_FALSE(distro_listed_as_wsl2(probe_wsl_status().list_text, "Ubuntu"));
}

TEST(ProbeWslStatus, WithoutWslExeNothingRuns) {
  StandinEnv env(Scenario(), {.wsl_exe = false});
  const WslStatus status = probe_wsl_status();
  EXPECT_EQ(status.list_text, "");
  EXPECT_FALSE(status.installed);
  EXPECT_FALSE(status.restart_wording);
  EXPECT_TRUE(env.runs().empty());
}

TEST(ProbeWslStatus, WslExeThatCannotStartGivesEmptyFlags) {
  StandinEnv env(Scenario(), {.wsl_exe = false});
  // The file exists where wsl.exe is expected but cannot be executed, so the failure comes at the
  // start of the process and not at the lookup. The result is the same as for a missing file.
  test::write_file(env.wsl_exe(), "not a program");
  const WslStatus status = probe_wsl_status();
  EXPECT_EQ(status.list_text, "");
  EXPECT_FALSE(status.installed);
}

}  // namespace
}  // namespace qfh
