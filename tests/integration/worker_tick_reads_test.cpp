// What one worker tick reads: against the worker model, the stand-ins and the fake
// Blender with the production readers and deciders, each state file a tick needs is
// opened once, and the identity only where it must be looked at again under its lock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "availability/availability.h"
#include "core/child_process.h"
#include "core/dependency_record.h"
#include "core/flags.h"
#include "core/state_read_tally.h"
#include "support/ready_node.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/worker_model.h"
#include "worker/claim.h"
#include "worker/tick.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::Scenario;

const std::string kJobId = "job-reads-0001";

struct Opens {
  std::size_t dependency = 0;
  std::size_t availability = 0;
  std::size_t identity = 0;
  std::size_t evidence = 0;
  std::size_t gpu_queries = 0;  // nvidia-smi runs in Windows
};

class WorkerTickReads : public ::testing::Test {
  public:
  void SetUp() override {
    reset_flags();
    model_.attach(service_);
    auto ready = test::prepare_ready_node(data(), model_);
    ASSERT_TRUE(ready) << ready.error();
    // The record as a node that has been evaluated before keeps it (a missing one is
    // written, never opened).
    test::write_state(data() / "dependency.json", default_dependency_config());
    service_.clear_record();
  }
  void TearDown() override {
    reset_flags();
    EXPECT_TRUE(test::wait_until_none([&] { return env_.live_processes(); }).empty());
  }
  static void reset_flags() {
    AVAILABILITY_ON = false;
    AVAILABILITY_RECONCILED = false;
    JOB_IN_PROGRESS = false;
    LAST_TICK_UNIX = 0;
  }
  fs::path data() const { return env_.data_dir(); }
  AppDataDirFn app() const {
    return [d = data()]() -> Result<fs::path> { return d; };
  }
  void queue_job() {
    model_.queue_job(json{{"job_id", kJobId}, {"selected_gpu_uuid", Scenario::default_gpu().uuid}},
                     "BLENDER-v401 fixture scene");
  }
  // The records opened and the GPU queries run during `tick`, whose reply is checked for `status`.
  Opens opens_during(const std::function<Result<json>()>& tick, const std::string& status) {
    env_.clear_log();
    StateReadTally tally;
    auto reply = tick();
    EXPECT_TRUE(reply) << (reply ? "" : reply.error());
    if (reply) {
      EXPECT_EQ((*reply)["status"], status) << reply->dump(2);
    }
    return Opens{tally.opens(data() / "dependency.json"), tally.opens(data() / "availability.json"),
                 tally.opens(data() / "worker-identity.json"),
                 tally.opens(data() / "blender-self-proof-evidence.json"), env_.runs_of("nvidia-smi").size()};
  }
  test::StandinEnv env_;
  test::ServiceDouble service_;
  test::WorkerModel model_;
  test::ScopedEnv base_{"QUIBB_API_BASE", service_.origin()};
  test::ScopedEnv data_dir_{"QUIBB_FH_DATA_DIR", env_.data_dir().string()};
};

// The readiness steps read the dependency record's distribution before the probes
// and its restart flag after them, the availability switch once, and the GPU
// evidence once; the claim gate then reads the switch again for itself, right
// before the claim. nvidia-smi in Windows is asked once, and every later step of
// the tick (the job's device check included) goes on with its answer.
// The identity is read once by the GPU sync that starts the tick (a locked rewrite,
// whose result the tick goes on with) and then only under the lock again where an
// answer of the service is recorded against the stored token: the claim's, and in
// the UI tick the capability publication's (a process's first eligible tick publishes). The
// headless job runs on the identity it is given, and reads it once more, under the lock,
// where its last-job record is written (only while that identity is still the stored
// one); the UI job's own requests still read it for themselves.
TEST_F(WorkerTickReads, EachRecordOnceATick) {
  struct Case {
    std::string label;
    bool ui;
    bool job;
    std::string status;
    std::optional<std::size_t> identity;
  };
  const std::size_t sync = 1, claim_answer = 1, publication_answer = 1, last_job_record = 1;
  const std::vector<Case> cases = {
      {"headless idle", false, false, "available_idle", sync + claim_answer},
      {"headless job", false, true, "complete", sync + claim_answer + last_job_record},
      {"ui idle", true, false, "available_idle", sync + publication_answer + claim_answer},
      {"ui job", true, true, "complete", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reset_flags();
    test::store_availability(data(), true);
    if (c.ui) AVAILABILITY_ON = true;  // turned on in this process, as the desktop does
    if (c.job) queue_job();
    service_.clear_record();
    const Opens seen = opens_during(
        [&] { return c.ui ? worker_tick_blocking(app()) : worker_tick_cli(); }, c.status);
    const std::size_t readiness_steps = 1, claim_gate = 1;
    EXPECT_EQ(seen.dependency, 2u);  // the distribution before the probes, the restart flag after them
    EXPECT_EQ(seen.availability, readiness_steps + claim_gate);
    EXPECT_EQ(seen.evidence, 1u);
    EXPECT_EQ(seen.gpu_queries, 1u);
    if (c.identity) {
      EXPECT_EQ(seen.identity, *c.identity);
    }
  }
}

// A GPU query that never answers is ended at its bound, and its failure is the
// tick's answer for every later step: nothing asks nvidia-smi again, the readiness
// finds no GPU and the tick stops at the blocked reply without a claim.
TEST_F(WorkerTickReads, AHungGpuQueryIsTheTicksAnswerForEveryStep) {
  env_.set_scenario(Scenario().nvidia_smi(test::Behaviour::hangs()));
  cap_child_limits_for_tests(std::chrono::seconds(2));
  struct Restore {
    ~Restore() { cap_child_limits_for_tests(std::nullopt); }
  } restore;
  for (const bool ui : {false, true}) {
    SCOPED_TRACE(ui ? "ui" : "headless");
    reset_flags();
    test::store_availability(data(), true);
    if (ui) AVAILABILITY_ON = true;
    queue_job();
    service_.clear_record();
    env_.clear_log();
    auto reply = ui ? worker_tick_blocking(app()) : worker_tick_cli();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["status"], "blocked_dependency") << reply->dump(2);
    EXPECT_EQ((*reply)["live_gpu_uuid"], "") << reply->dump(2);
    EXPECT_EQ(env_.runs_of("nvidia-smi").size(), 1u);
    EXPECT_TRUE(service_.requests_to("POST", kClaimPath).empty());
    EXPECT_TRUE(test::wait_until_none([&] { return env_.live_processes(); }).empty());
  }
}

}  // namespace
}  // namespace qfh
