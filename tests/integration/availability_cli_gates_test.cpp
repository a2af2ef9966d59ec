// The availability switch with its production gates, in-process: the busy flags
// refuse before any gate is evaluated, the real qualification check and dependency
// plan decide the rest, and the claim test reads the same qualification.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "availability/availability.h"
#include "capability/selfproof.h"
#include "core/flags.h"
#include "job_runtime/runtime.h"
#include "support/onboarding_fixtures.h"
#include "support/pairing_files.h"
#include "support/runtime_fixtures.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "worker/availability_switch.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::StandinEnv;

// The whole answer is compared, so the three busy flags must give identical wording and none may
// name itself as the cause.
const json kBusy = {{"ok", false},
                    {"available", false},
                    {"reason", "setup_or_work_in_progress"},
                    {"repair_error_detail", "Availability stays off during setup, Bench, or an active job."}};

class AvailabilityGatesInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TempDir warm;
    // This call gets a throwaway folder, so data_ is not involved, and the reset after it clears
    // whatever flag values it leaves.
    reconcile_availability(warm.path());
    reset_flags();
    test::write_qualified_node(data_);
    test::seed_runtime(data_);
  }
  void TearDown() override { reset_flags(); }
  // The flags are process-wide and outlive the fixture, so they are cleared both before and after
  // each test.
  static void reset_flags() {
    AVAILABILITY_ON = false;
    JOB_IN_PROGRESS = false;
    BENCH_IN_PROGRESS = false;
    RUNTIME_SETUP_IN_PROGRESS = false;
  }
  // Needs all busy flags clear and a qualified node. A failed ASSERT here leaves just this helper,
  // and the calling test carries on.
  void turn_on() {
    ASSERT_EQ(cli_set_availability(true, data_), json({{"ok", true}, {"available", true}}));
    ASSERT_TRUE(read_availability_file(data_));
    ASSERT_TRUE(AVAILABILITY_ON.load());
  }
  test::ScopedEnv no_distro_{"QUIBB_BENCH_WSL_DISTRO", std::nullopt};
  // env_ must be declared before data_, which takes its path from it.
  StandinEnv env_;
  fs::path data_ = env_.data_dir();
};

TEST_F(AvailabilityGatesInProcess, SetupBenchmarkOrJobRefusesBeforeAnyGateRuns) {
  for (std::atomic<bool>* flag : {&RUNTIME_SETUP_IN_PROGRESS, &BENCH_IN_PROGRESS, &JOB_IN_PROGRESS}) {
    turn_on();
    env_.clear_log();
    flag->store(true);
    EXPECT_EQ(cli_set_availability(true, data_), kBusy);
    // A refusal does more than leave things unchanged: availability was on, and both the file and
    // the flag are now off.
    EXPECT_FALSE(read_availability_file(data_));
    EXPECT_FALSE(AVAILABILITY_ON.load());
    EXPECT_TRUE(env_.runs().empty());  // neither nvidia-smi nor wsl.exe ran
    // Without this the next pass would be refused inside turn_on.
    flag->store(false);
  }
}

TEST_F(AvailabilityGatesInProcess, TheRealQualificationAndPlanDecide) {
  turn_on();
  EXPECT_TRUE(availability_allows_claim(data_));

  // A failed proof render voids the qualification.
  const json passing = test::read_json(self_proof_evidence_path(data_));
  test::write_state(self_proof_evidence_path(data_),
                    test::fixture_evidence(test::Scenario::default_gpu(), "FAIL"));
  env_.clear_log();
  EXPECT_EQ(cli_set_availability(true, data_)->at("reason"), "qualification_gpu_mismatch");
  EXPECT_FALSE(read_availability_file(data_));
  EXPECT_FALSE(AVAILABILITY_ON.load());
  // nvidia-smi ran but wsl.exe did not, so the qualification is decided before the dependency plan
  // reaches for WSL.
  EXPECT_TRUE(env_.runs_of("wsl.exe").empty());
  EXPECT_FALSE(env_.runs_of("nvidia-smi").empty());

  // Qualified again, but the runtime is gone: the plan is not ready.
  test::write_state(self_proof_evidence_path(data_), passing);
  // Succeeding here proves the restored evidence qualifies again, which leaves the removed runtime
  // as the cause of the next refusal.
  turn_on();
  fs::remove_all(data_ / "runtime");
  EXPECT_EQ(cli_set_availability(true, data_)->at("reason"), "dependencies_not_ready");
  EXPECT_FALSE(read_availability_file(data_));
  EXPECT_FALSE(AVAILABILITY_ON.load());
}

TEST_F(AvailabilityGatesInProcess, OffAlwaysStoresOffAndTheClaimTestFollows) {
  turn_on();
  JOB_IN_PROGRESS = true;
  // Availability is still on at this point; the running job alone blocks a new claim.
  EXPECT_FALSE(availability_allows_claim(data_));
  // Unlike switching on, switching off is accepted during a job. It reports the job as in flight
  // and leaves its flag set.
  EXPECT_EQ(cli_set_availability(false, data_), json({{"ok", true},
                                                      {"available", false},
                                                      {"new_claims", false},
                                                      {"job_interrupted", false},
                                                      {"job_in_flight", true}}));
  EXPECT_FALSE(read_availability_file(data_));
  EXPECT_TRUE(JOB_IN_PROGRESS.load());
  JOB_IN_PROGRESS = false;
  // With the job flag cleared, the stored off state is what denies the claim.
  EXPECT_FALSE(availability_allows_claim(data_));

  turn_on();
  // The qualification check sees the GPU swapped: no claim.
  env_.set_scenario(test::Scenario().windows_gpus({test::Scenario::second_gpu()}));
  // The switch was not called again after the swap, so the claim test itself checks the present
  // GPU rather than trusting the stored on state.
  EXPECT_FALSE(availability_allows_claim(data_));
}

}  // namespace
}  // namespace qfh
