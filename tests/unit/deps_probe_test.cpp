// The dependency evaluation over fake probes: order, what runs when, the
// restart flag and the writes it triggers in "dependency.json".
#include "deps/probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dependency_record.h"
#include "support/test_env.h"

namespace qfh::deps_probe_test {
namespace {

namespace fs = std::filesystem;

// Evaluates the dependency state against a temporary directory, with recording lambdas standing in
// for the machine, then checks the returned flags, the sequence of probe calls and what
// dependency.json holds afterwards. A test alters the fields of a FakeMachine, hands over its
// probes() and compares the result. The lambdas read that same object, so a field changed between
// two evaluations takes effect in the second. Tests about the stored record write it before the
// evaluation and read it back through stored().
constexpr const char* kProbeGpu = "GPU-5f2b6c7e-8a1d-4c3b-9e0f-1a2b3c4d5e6f";
// A listing that counts as present: the name is exactly Ubuntu and the version column says 2. The
// tests for an unlisted distribution vary the name, the version or the presence of rows.
constexpr const char* kListWsl2 = "  NAME      STATE           VERSION\n* Ubuntu    Stopped         2\n";

// Fake probes that record which ran, in order, and with which distribution.
struct FakeMachine {
  // The initial values describe a healthy machine, so a test sets just the fields in which its
  // machine differs.
  std::string windows_gpu = kProbeGpu;
  // The three parts are the listing text, whether WSL is installed, and whether its output had
  // restart wording.
  WslStatus wsl{kListWsl2, true, false};
  bool python = true;
  Result<std::string> wsl_gpu = std::string(kProbeGpu);
  std::string runtime = "runtime_ready";
  std::vector<std::string> calls;
  // Runs inside the wsl_status probe, so a record written here lands after the evaluation has
  // begun and before it ends. Empty by default, hence the check before the call.
  std::function<void()> during_wsl_status;  // what another process does meanwhile

  // The lambdas capture this, so the FakeMachine must outlive the returned probes and stay where
  // it is. Their calls are appended to one list, which is not reset between two evaluations.
  DependencyProbes probes() {
    DependencyProbes p;
    p.windows_gpu_uuid = [this] {
      calls.push_back("windows_gpu");
      return windows_gpu;
    };
    p.wsl_status = [this] {
      calls.push_back("wsl_status");
      if (during_wsl_status) during_wsl_status();
      return wsl;
    };
    p.python3_present = [this](const std::string& distro) {
      // The distribution name becomes part of the entry, so comparing the list also proves which
      // distribution was asked.
      calls.push_back("python3:" + distro);
      return python;
    };
    p.wsl_gpu_uuid = [this](const std::string& distro) {
      calls.push_back("wsl_gpu:" + distro);
      return wsl_gpu;
    };
    p.runtime_state = [this](const fs::path&) {
      calls.push_back("runtime");
      return runtime;
    };
    return p;
  }
};

json stored(const fs::path& dir) {
  // json::parse throws on text that is not JSON, so a damaged record fails the test instead of
  // comparing as an empty value.
  return json::parse(test::read_file(dir / "dependency.json"));
}

TEST(DependencyEvaluation, HealthyMachineProbesInOrder) {
  test::TempDir dir;
  FakeMachine m;
  const DependencyState s = evaluate_dependency_state(dir.path(), m.probes());
  // Comparing the whole list also catches a probe that ran twice or one too many.
  EXPECT_EQ(m.calls, (std::vector<std::string>{"windows_gpu", "wsl_status", "python3:Ubuntu",
                                               "wsl_gpu:Ubuntu", "runtime"}));
  EXPECT_EQ(s.gpu_uuid, kProbeGpu);
  EXPECT_EQ(s.wsl_gpu_uuid, kProbeGpu);
  EXPECT_EQ(s.wsl_distro, "Ubuntu");
  EXPECT_EQ(s.runtime_state, "runtime_ready");
  EXPECT_TRUE(s.windows_supported && s.wsl_installed && s.wsl_distro_present && s.wsl_python3_present &&
              s.nvidia_windows_present && s.nvidia_wsl_visible);
  EXPECT_FALSE(s.restart_required);
  // The first evaluation creates the record with its defaults.
  EXPECT_EQ(stored(dir.path()), default_dependency_config());
}

TEST(DependencyEvaluation, NothingRunsInsideADistributionThatIsNotListedAsWsl2) {
  struct Case {
    const char* name;
    WslStatus wsl;
  };
  // The first row keeps a good listing, so the installed flag alone must stop the probes. The
  // others are installed but list version 1, another name, a longer name that merely starts with
  // Ubuntu, or no rows.
  const std::vector<Case> cases{
      {"not_installed", {kListWsl2, false, false}},
      {"wsl1", {"  NAME      STATE           VERSION\n* Ubuntu    Stopped         1\n", true, false}},
      {"other_distro", {"  NAME      STATE           VERSION\n* Debian    Stopped         2\n", true, false}},
      {"suffixed_name",
       {"  NAME      STATE           VERSION\n* Ubuntu 22.04 LTS    Stopped    2\n", true, false}},
      {"empty_list", {"", true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    FakeMachine m;
    m.wsl = c.wsl;
    const DependencyState s = evaluate_dependency_state(dir.path(), m.probes());
    // The runtime probe does not depend on the distribution and still runs. The fake Python and
    // GPU answers are healthy here, so the false flags below come from not asking.
    EXPECT_EQ(m.calls, (std::vector<std::string>{"windows_gpu", "wsl_status", "runtime"}));
    EXPECT_FALSE(s.wsl_distro_present);
    EXPECT_FALSE(s.wsl_python3_present);
    EXPECT_FALSE(s.nvidia_wsl_visible);
    EXPECT_EQ(s.wsl_gpu_uuid, "");
  }
}

TEST(DependencyEvaluation, FailedProbesBecomeFalseFlagsAndEmptyTexts) {
  test::TempDir dir;
  FakeMachine m;
  m.windows_gpu = "";
  m.python = false;
  m.wsl_gpu = fail("gpu_passthrough_absent");
  m.runtime = "runtime_materialization_required";
  const DependencyState s = evaluate_dependency_state(dir.path(), m.probes());
  // The distribution is still listed, so the false Python and GPU flags come from probes that ran
  // and failed, not from skipped ones.
  EXPECT_TRUE(s.wsl_distro_present);
  EXPECT_FALSE(s.wsl_python3_present);
  EXPECT_FALSE(s.nvidia_windows_present);
  EXPECT_FALSE(s.nvidia_wsl_visible);
  EXPECT_EQ(s.gpu_uuid, "");
  EXPECT_EQ(s.wsl_gpu_uuid, "");
  EXPECT_EQ(s.runtime_state, "runtime_materialization_required");
}

TEST(DependencyEvaluation, StoredRestartHoldsUntilWslAnswers) {
  test::TempDir dir;
  ASSERT_TRUE(record_restart_required(dir.path(), true, "WSL install requires restart"));

  FakeMachine m;
  // No WSL and no restart wording: the stored flag is the sole source of the restart reported
  // next.
  m.wsl = WslStatus{"", false, false};
  EXPECT_TRUE(evaluate_dependency_state(dir.path(), m.probes()).restart_required);
  EXPECT_EQ(stored(dir.path())["restart_required"], true);

  // WSL answers (after the restart): the stored flag is cleared in the same evaluation.
  m.wsl = WslStatus{kListWsl2, true, true};
  // The restart wording flag is true here as well, so a WSL that answers outweighs both the
  // wording and the stored flag.
  EXPECT_FALSE(evaluate_dependency_state(dir.path(), m.probes()).restart_required);
  EXPECT_EQ(stored(dir.path())["restart_required"], false);
  EXPECT_EQ(stored(dir.path())["restart_reason"], "");
}

// The stored restart flag counts as it stands once the probes are done: a repair
// that records (or ends) a pending restart while the probes run shows in this
// evaluation, not one evaluation late.
TEST(DependencyEvaluation, RestartChangedDuringTheProbesCountsAtOnce) {
  struct Case {
    const char* label;
    bool stored_before;
    bool stored_during;
  } cases[] = {{"recorded during the probes", false, true}, {"ended during the probes", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    ASSERT_TRUE(record_restart_required(dir.path(), c.stored_before, "WSL install requires restart"));
    FakeMachine m;
    // WSL stays absent and without restart wording, which leaves the record to decide. With false
    // stored before and true written by the hook, the result must be true; the second row is the
    // reverse.
    m.wsl = WslStatus{"", false, false};
    m.during_wsl_status = [&] {
      // A failing ASSERT returns from this lambda alone, not from the test, and it compiles
      // because the lambda returns void.
      ASSERT_TRUE(record_restart_required(dir.path(), c.stored_during, "WSL install requires restart"));
    };
    EXPECT_EQ(evaluate_dependency_state(dir.path(), m.probes()).restart_required, c.stored_during);
  }
}

TEST(DependencyEvaluation, RestartWordingWithoutWslIsARestart) {
  test::TempDir dir;
  FakeMachine m;
  m.wsl = WslStatus{"", false, true};
  EXPECT_TRUE(evaluate_dependency_state(dir.path(), m.probes()).restart_required);
  // Wording alone is not stored.
  EXPECT_EQ(stored(dir.path())["restart_required"], false);
}

TEST(DependencyEvaluation, ForeignDistributionIsReplacedBeforeAnyProbe) {
  test::TempDir dir;
  json record = default_dependency_config();
  // Differs from the accepted name by more than the surrounding blanks, so trimming alone would
  // not make it Ubuntu.
  record["selected_distro"] = "  Debian ";
  test::write_file(dir / "dependency.json", record.dump(2));
  FakeMachine m;
  const DependencyState s = evaluate_dependency_state(dir.path(), m.probes());
  EXPECT_EQ(s.wsl_distro, "Ubuntu");
  EXPECT_EQ(stored(dir.path())["selected_distro"], "Ubuntu");
  // Index 2 is the call after windows_gpu and wsl_status, the first one that carries a
  // distribution name.
  EXPECT_EQ(m.calls[2], "python3:Ubuntu");
}

// Both saves an evaluation may make (the record settled before the probes, the
// restart cleared after them): one that fails does not stop the evaluation and is
// in the state's write errors.
TEST(DependencyEvaluation, AFailedRecordSaveIsReportedAndTheEvaluationGoesOn) {
  struct Case {
    const char* name;
    json before;
    bool restart_after;  // what the evaluation says once WSL answered
  };
  json foreign = default_dependency_config();
  foreign["selected_distro"] = "Debian";
  json pending = default_dependency_config();
  pending["restart_required"] = true;
  pending["restart_reason"] = "WSL install requires restart";
  // The two records need different saves: a foreign distribution is settled before the probes, a
  // pending restart is cleared after them.
  for (const Case& c : {Case{"settle", foreign, false}, Case{"clear", pending, false}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_file(dir / "dependency.json", c.before.dump(2));
    FakeMachine ok;
    // Without an obstacle the same record gives no write errors, so the errors further down are
    // due to the blocked save.
    EXPECT_TRUE(evaluate_dependency_state(dir.path(), ok.probes()).went_on.empty());

    // The run above corrected the file, so the starting record has to be put back.
    test::write_file(dir / "dependency.json", c.before.dump(2));
    // A directory with an entry in it cannot be opened as a file under that name, which makes the
    // save fail while dependency.json itself stays readable.
    fs::create_directories(dir / "dependency.tmp" / "in-the-way");
    FakeMachine m;
    const DependencyState s = evaluate_dependency_state(dir.path(), m.probes());
    EXPECT_FALSE(s.went_on.under(kDependencyRecordError));
    EXPECT_EQ(s.wsl_distro, "Ubuntu");
    EXPECT_EQ(s.restart_required, c.restart_after);
    EXPECT_EQ(m.calls.size(), 5u);
    // The file still holds the old record while the state above already has the corrected values:
    // the evaluation goes by the record in memory, not by what reached the disk.
    EXPECT_EQ(stored(dir.path()), c.before);
  }
}

}  // namespace
}  // namespace qfh::deps_probe_test
