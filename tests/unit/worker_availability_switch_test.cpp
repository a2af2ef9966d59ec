// Turning availability on and off: the gates in order with stand-ins for the
// qualification check and the dependency plan, and the public view.
#include "worker/availability_switch.h"

#include <gtest/gtest.h>

#include "availability/availability.h"
#include "core/flags.h"
#include "core/update_state.h"
#include "job_runtime/runtime.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Stand-ins for the qualification check and the dependency plan, counting their calls.
struct GateStandIns {
  // The defaults pass both gates, so a test spoils just the gate it is about.
  QualificationCheck check{.paired = true, .qualified = true, .gpu_changed = false};
  bool plan_ready = true;
  int qualification_calls = 0;
  int plan_calls = 0;
  std::vector<std::string> order;

  // The lambdas hold a pointer to this object, so it has to outlive the gates it returns. In
  // exchange, a later change to check or plan_ready affects gates already handed out, and the
  // counters stay readable in one place.
  AvailabilityGates gates() {
    AvailabilityGates g;
    g.qualification = [this](const fs::path&, const std::optional<json>&) {
      ++qualification_calls;
      order.push_back("qualification");
      return check;
    };
    g.dependency_plan = [this](const fs::path&) {
      ++plan_calls;
      order.push_back("plan");
      DependencySetupPlan plan;
      plan.ready = plan_ready;
      // The plan's own reason differs from the "dependencies_not_ready" that the switch replies
      // with, so a reply that merely passed the plan's reason on would fail the test.
      plan.reason = plan_ready ? "ready" : "wsl_missing";
      return plan;
    };
    return g;
  }
};

// A refusal is a successful Result holding this JSON. The error side of Result is for a store that
// fails or a data directory that cannot be resolved.
json refusal(std::string_view reason, std::string_view detail) {
  return {{"ok", false}, {"available", false}, {"reason", reason}, {"repair_error_detail", detail}};
}

class AvailabilitySwitch : public ::testing::Test {
 protected:
  // The reconcile runs on a throwaway directory and leaves the test's own dir untouched; one test
  // below relies on availability.json not existing there yet. The flags are cleared afterwards so
  // that nothing the reconcile sets carries over.
  void SetUp() override {
    TempDir warm;
    reconcile_availability(warm.path());
    reset_flags();
  }
  void TearDown() override { reset_flags(); }
  // These flags are global to the process. One left raised would make the switch refuse in the
  // next test.
  static void reset_flags() {
    AVAILABILITY_ON = false;
    JOB_IN_PROGRESS = false;
    BENCH_IN_PROGRESS = false;
    RUNTIME_SETUP_IN_PROGRESS = false;
  }
  // Availability on through every gate.
  void turn_on() {
    GateStandIns pass;
    ASSERT_EQ(set_availability_gated(dir.path(), true, pass.gates()),
              json({{"ok", true}, {"available", true}}));
    ASSERT_TRUE(availability_effective(dir.path()));
  }
  TempDir dir;
};

TEST_F(AvailabilitySwitch, AllGatesPassTurnsOnInGateOrder) {
  GateStandIns fake;
  const Result<json> reply = set_availability_gated(dir.path(), true, fake.gates());
  EXPECT_EQ(reply, json({{"ok", true}, {"available", true}}));
  EXPECT_EQ(fake.order, (std::vector<std::string>{"qualification", "plan"}));
  // Availability lives in two places, the stored file and the in-memory flag, and turning it on
  // has to set both.
  EXPECT_TRUE(read_availability_file(dir.path()));
  EXPECT_TRUE(AVAILABILITY_ON.load());
}

// A refused request to turn on is not a no-op: it also switches off what was on before. The call
// counts show where the switch stopped: 0 and 0 for a busy flag, 1 and 0 at the qualification, 1
// and 1 at the plan.
TEST_F(AvailabilitySwitch, EachRefusalStoresOffAndStopsTheLaterGates) {
  const json busy =
      refusal("setup_or_work_in_progress", "Availability stays off during setup, Bench, or an active job.");
  const json mismatch = refusal("qualification_gpu_mismatch",
                                "Run Quibb Benchmark on this GPU before turning availability on.");
  const json not_ready = refusal("dependencies_not_ready", "Prepare this PC before turning availability on.");
  struct Case {
    std::string name;
    std::function<void(GateStandIns&)> setup;
    json want;
    int qualification_calls;
    int plan_calls;
  };
  const std::vector<Case> cases = {
      {"runtime setup", [](GateStandIns&) { RUNTIME_SETUP_IN_PROGRESS = true; }, busy, 0, 0},
      {"benchmark", [](GateStandIns&) { BENCH_IN_PROGRESS = true; }, busy, 0, 0},
      {"render job", [](GateStandIns&) { JOB_IN_PROGRESS = true; }, busy, 0, 0},
      {"busy before a failing qualification",
       [](GateStandIns& g) {
         // Every gate would refuse here, so the busy reply shows which one is asked first.
         BENCH_IN_PROGRESS = true;
         g.check = {};
         g.plan_ready = false;
       },
       busy, 0, 0},
      {"not paired", [](GateStandIns& g) { g.check.paired = false; }, mismatch, 1, 0},
      {"not qualified", [](GateStandIns& g) { g.check.qualified = false; }, mismatch, 1, 0},
      {"qualification before the plan",
       [](GateStandIns& g) {
         g.check = {};
         g.plan_ready = false;
       },
       mismatch, 1, 0},
      {"plan not ready", [](GateStandIns& g) { g.plan_ready = false; }, not_ready, 1, 1},
  };
  for (const auto& c : cases) {
    // Starting from on makes the stored off visible; from off, the two checks at the end would
    // pass even if the refusal stored nothing.
    turn_on();
    GateStandIns fake;
    // The setup has to follow turn_on, because a busy flag raised earlier would make turn_on
    // itself fail.
    c.setup(fake);
    EXPECT_EQ(set_availability_gated(dir.path(), true, fake.gates()), c.want) << c.name;
    EXPECT_EQ(fake.qualification_calls, c.qualification_calls) << c.name;
    EXPECT_EQ(fake.plan_calls, c.plan_calls) << c.name;
    EXPECT_FALSE(read_availability_file(dir.path())) << c.name;
    EXPECT_FALSE(AVAILABILITY_ON.load()) << c.name;
    reset_flags();
  }
}

// An empty gate function counts as a refusal with that gate's usual reason. It is neither skipped
// nor called, since calling an empty std::function throws.
TEST_F(AvailabilitySwitch, AGateThatCannotBeEvaluatedNeverPasses) {
  GateStandIns fake;
  AvailabilityGates without_qualification = fake.gates();
  without_qualification.qualification = nullptr;
  turn_on();
  EXPECT_EQ(set_availability_gated(dir.path(), true, without_qualification)->at("reason"),
            "qualification_gpu_mismatch");
  EXPECT_FALSE(AVAILABILITY_ON.load());
  EXPECT_EQ(fake.plan_calls, 0);

  AvailabilityGates without_plan = fake.gates();
  without_plan.dependency_plan = nullptr;
  // The qualification passes this time, so the request gets as far as the missing plan.
  EXPECT_EQ(set_availability_gated(dir.path(), true, without_plan)->at("reason"), "dependencies_not_ready");

  // The production gates hold both checks; an unpaired data directory is refused
  // at the qualification, and no claim is allowed.
  EXPECT_TRUE(default_availability_gates().qualification);
  EXPECT_TRUE(default_availability_gates().dependency_plan);
  EXPECT_EQ(set_availability_gated(dir.path(), true)->at("reason"), "qualification_gpu_mismatch");
  EXPECT_FALSE(read_availability_file(dir.path()));
  // Storing "on" directly goes round the switch. The claim is still refused because
  // availability_allows_claim asks the qualification again and does not rely on the stored value.
  ASSERT_TRUE(store_availability(dir.path(), true));
  EXPECT_FALSE(availability_allows_claim(dir.path()));
}

// Turning off stops new claims and leaves the running job alone: job_in_flight reports the flag as
// it stands, and the flag is still up afterwards.
TEST_F(AvailabilitySwitch, TurningOffReportsARunningJobWithoutStoppingIt) {
  turn_on();
  JOB_IN_PROGRESS = true;
  EXPECT_EQ(set_availability_gated(dir.path(), false, GateStandIns().gates()), json({{"ok", true},
                                                                                  {"available", false},
                                                                                  {"new_claims", false},
                                                                                  {"job_interrupted", false},
                                                                                  {"job_in_flight", true}}));
  EXPECT_TRUE(JOB_IN_PROGRESS.load());
  EXPECT_FALSE(read_availability_file(dir.path()));
  EXPECT_FALSE(AVAILABILITY_ON.load());
  JOB_IN_PROGRESS = false;
  EXPECT_EQ(set_availability_gated(dir.path(), false, GateStandIns().gates())->at("job_in_flight"), false);
}

TEST_F(AvailabilitySwitch, AFailedStoreIsTheErrorText) {
  write_file(dir / "file", "x");
  // The path names a plain file, so nothing can be stored beneath it. Both directions must report
  // that as an error, since a reply of "off" would claim something that was not saved.
  const fs::path bad = dir / "file";
  GateStandIns fake;
  for (bool requested : {true, false}) {
    const Result<json> reply = set_availability_gated(bad, requested, fake.gates());
    ASSERT_FALSE(reply) << requested;
    EXPECT_FALSE(reply.error().empty());
  }
  // A busy refusal has to store "off" as well, so the failed store takes the place of the refusal:
  // the caller gets an error, not the busy JSON.
  BENCH_IN_PROGRESS = true;
  EXPECT_FALSE(set_availability_gated(bad, true, fake.gates()));
  EXPECT_FALSE(AVAILABILITY_ON.load());
}

TEST_F(AvailabilitySwitch, BlockingBodiesResolveTheDataDirectory) {
  test::ScopedEnv data("QUIBB_FH_DATA_DIR", (dir / "data").string());
  GateStandIns fake;
  // This resolver fails when called, so the success below shows that the environment variable
  // takes precedence over it. Once the variable is cleared, the same function's error text comes
  // back unchanged.
  const AppDataDirFn unused = []() -> Result<fs::path> { return fail("no shell folder"); };
  EXPECT_EQ(availability_set_blocking(unused, true, fake.gates()), json({{"ok", true}, {"available", true}}));
  EXPECT_TRUE(read_availability_file(dir / "data"));
  EXPECT_EQ(cli_set_availability(false, dir / "data", fake.gates())->at("available"), false);

  test::ScopedEnv unset("QUIBB_FH_DATA_DIR", std::nullopt);
  EXPECT_EQ(availability_set_blocking(unused, true, fake.gates()), fail(std::string("no shell folder")));
}

TEST_F(AvailabilitySwitch, PublicViewAnswersOffDuringARuntimeSetupWithoutReading) {
  // With the variable set, the resolver would be passed over and the count below would prove
  // nothing.
  test::ScopedEnv unset("QUIBB_FH_DATA_DIR", std::nullopt);
  int resolved = 0;
  const AppDataDirFn shell = [&]() -> Result<fs::path> {
    ++resolved;
    return dir.path();
  };
  EXPECT_EQ(availability_public_view(shell), json({{"available", false}}));
  turn_on();
  EXPECT_EQ(availability_public_view(shell), json({{"available", true}}));
  // The count is taken before the flag goes up. If it is unchanged afterwards, the view answered
  // before it even resolved the directory.
  const int before = resolved;
  RUNTIME_SETUP_IN_PROGRESS = true;
  EXPECT_EQ(availability_public_view(shell), json({{"available", false}}));
  EXPECT_EQ(resolved, before);
  RUNTIME_SETUP_IN_PROGRESS = false;
  // A directory that cannot be resolved is an error and not "available": false, so the two stay
  // distinct for the caller.
  const AppDataDirFn broken = []() -> Result<fs::path> { return fail("appdata_missing"); };
  EXPECT_EQ(availability_public_view(broken), fail(std::string("appdata_missing")));
}

TEST_F(AvailabilitySwitch, ClaimNeedsNoJobEffectiveAvailabilityAndQualification) {
  GateStandIns fake;
  EXPECT_FALSE(availability_allows_claim(dir.path(), fake.gates()));  // off
  turn_on();
  EXPECT_TRUE(availability_allows_claim(dir.path(), fake.gates()));
  fake.check.qualified = false;
  EXPECT_FALSE(availability_allows_claim(dir.path(), fake.gates()));
  fake.check.qualified = true;

  // A running job settles the answer first, so the qualification count must not move.
  const int calls = fake.qualification_calls;
  JOB_IN_PROGRESS = true;
  EXPECT_FALSE(availability_allows_claim(dir.path(), fake.gates()));
  EXPECT_EQ(fake.qualification_calls, calls);  // answered before anything is read
  JOB_IN_PROGRESS = false;

  // write_availability changes the file and not the flag. A claim needs both, so a file that says
  // off is enough to refuse while the flag still says on.
  ASSERT_TRUE(write_availability(dir.path(), false));  // written off elsewhere; the flag stays up
  EXPECT_TRUE(AVAILABILITY_ON.load());
  EXPECT_FALSE(availability_allows_claim(dir.path(), fake.gates()));
}

// The return value tells whether an update forced availability off. The file is changed and the
// in-memory flag is left up, so the effective answer turns to off through the file alone.
TEST_F(AvailabilitySwitch, UpdateInProgressForcesOffAndLeavesTheFlag) {
  WriteErrors went_on;
  EXPECT_FALSE(force_availability_off_during_update(dir.path(), went_on));  // no update state
  EXPECT_FALSE(fs::exists(dir / "availability.json"));             // nothing written

  turn_on();
  // A saved state with default values does not count as an update, so the stored "on" survives.
  json state = default_update_state();
  ASSERT_TRUE(save_update_state(dir.path(), state));
  EXPECT_FALSE(force_availability_off_during_update(dir.path(), went_on));
  EXPECT_TRUE(read_availability_file(dir.path()));

  state["phase"] = "downloading";
  ASSERT_TRUE(save_update_state(dir.path(), state));
  EXPECT_TRUE(force_availability_off_during_update(dir.path(), went_on));
  EXPECT_FALSE(read_availability_file(dir.path()));
  EXPECT_TRUE(AVAILABILITY_ON.load());
  EXPECT_FALSE(availability_effective(dir.path()));

  // An idle phase is not enough on its own: a running version below the supported minimum forces
  // availability off too. The file is written back to on first, since the previous step left it
  // off.
  state["phase"] = "idle";
  state["minimum_supported_version"] = "0.1.15";  // the running version 0.1.14 is below it
  ASSERT_TRUE(save_update_state(dir.path(), state));
  ASSERT_TRUE(write_availability(dir.path(), true));
  EXPECT_TRUE(force_availability_off_during_update(dir.path(), went_on));
  EXPECT_FALSE(read_availability_file(dir.path()));
}

}  // namespace
}  // namespace qfh
