// The UI worker tick in-process (the application handle is the data-directory
// function) against the worker model, the stand-ins and the fake Blender: its
// exits as whole key sets, single flight during a render, the job flag and phase,
// the capability upkeep throttle, and the folders and processes a job leaves.
#include "worker/tick.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <optional>
#include <nlohmann/json.hpp>

#include "availability/availability.h"
#include "base/time_text.h"
#include "core/flags.h"
#include "core/job_phase.h"
#include "core/secret_guard.h"
#include "core/update_state.h"
#include "identity/lifecycle.h"
#include "identity/renewal.h"
#include "job_runtime/runtime.h"
#include "platform/platform.h"
#include "support/folder_snapshot.h"
#include "support/lock_holder.h"
#include "support/onboarding_fixtures.h"
#include "support/pairing_files.h"
#include "support/runtime_fixtures.h"
#include "support/secret_scan.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/worker_model.h"
#include "support/worker_model_credentials.h"
#include "worker/availability_switch.h"
#include "worker/claim.h"
#include "worker/claim_only.h"
#include "worker/job_dirs.h"
#include "worker/job_api.h"
#include "worker/job_lease.h"
#include "worker/render.h"

namespace qfh::worker_tick_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::read_json;
using test::Reply;
using test::Scenario;

const std::string kJobId = "job-ui-00001";
const std::string kClaim{kClaimPath};

std::vector<std::string> keys_of(const json& reply) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  return keys;
}

class WorkerTick : public ::testing::Test {
  public:
  void SetUp() override {
    reset_flags();
    model_.attach(service_);
    auto paired = test::pair_node_with_model(data(), model_);
    ASSERT_TRUE(paired) << paired.error();
    identity_ = *paired;
    identity_["gpu_uuid"] = Scenario::default_gpu().uuid;
    identity_["fqual_ref"] = test::kFixtureFqualRef;
    paired_ = identity_;
    test::seed_runtime(data());
    ready();
  }
  // The qualified, published, available node of SetUp, again.
  void ready() {
    identity_ = paired_;
    fs::remove(data() / "credential-status.json");
    fs::remove(update_state_path(data()));
    test::write_qualified_node(data(), identity_);
    ASSERT_TRUE(store_availability(data(), true));
    service_.clear_record();
  }
  void TearDown() override { reset_flags(); }
  static void reset_flags() {
    AVAILABILITY_ON = false;
    SHUTDOWN_REQUESTED = false;
    RUNTIME_SETUP_IN_PROGRESS = false;
    BENCH_IN_PROGRESS = false;
    JOB_IN_PROGRESS = false;
    LAST_TICK_UNIX = 0;
  }
  fs::path data() const { return env_.data_dir(); }
  AppDataDirFn app() const {
    return [d = data()]() -> Result<fs::path> { return d; };
  }
  TickEdges edges() const {
    TickEdges e;
    e.readiness = test::ready_machine_edges();
    e.gpu = [] { return test::fixture_gpu_info(); };
    e.now = [this] { return now_; };
    return e;
  }
  json job() const { return json{{"job_id", kJobId}, {"selected_gpu_uuid", Scenario::default_gpu().uuid}}; }
  Result<json> tick() { return worker_tick_blocking(app(), edges()); }
  void update_under_way() {
    json state = default_update_state();
    state["phase"] = "downloading";
    ASSERT_TRUE(save_update_state(data(), state));
  }

  test::StandinEnv env_;
  test::ServiceDouble service_;
  test::WorkerModel model_;
  test::ScopedEnv base_{"QUIBB_API_BASE", service_.origin()};
  test::ScopedEnv data_dir_{"QUIBB_FH_DATA_DIR", std::nullopt};
  json identity_;
  json paired_;
  std::uint64_t now_ = now_unix_secs();
};

TEST_F(WorkerTick, ExitsAsWholeKeySets) {
  struct Case {
    std::string label;
    std::function<void(WorkerTick&)> prepare;
    json status;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> gate = {"available", "job_phase", "may_claim", "ok", "onboarding_status", "status"};
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), gate.begin(), gate.end());
    std::sort(extra.begin(), extra.end());
    return extra;
  };
  const std::vector<Case> cases = {
      {"shutting down", [](WorkerTick&) { SHUTDOWN_REQUESTED = true; }, "qualified_unavailable", with({})},
      {"no identity", [](WorkerTick& t) { fs::remove(t.data() / "worker-identity.json"); }, "unpaired", with({})},
      {"re-pair", [](WorkerTick& t) {
         test::write_file(t.data() / "credential-status.json", R"({"state":"credential_revoked"})");
       }, "re_pair_required", with({"fqual_ref", "renew"})},
      {"blocked", [](WorkerTick& t) {
         t.identity_["gpu_uuid"] = Scenario::second_gpu().uuid;
         test::write_state(t.data() / "worker-identity.json", t.identity_);
       }, nullptr, with({"fqual_ref", "gpu_uuid", "live_gpu_uuid"})},
      {"setup running", [](WorkerTick&) { RUNTIME_SETUP_IN_PROGRESS = true; }, "available_idle",
       with({"blender_runtime", "blender_runtime_phrase", "fqual_ref", "runtime_setup"})},
      {"not idle", [](WorkerTick&) { AVAILABILITY_ON = false; }, "qualified_unavailable",
       with({"blender_runtime", "blender_runtime_phrase", "fqual_ref"})},
      {"update holds availability off", [](WorkerTick& t) { t.update_under_way(); }, "qualified_unavailable",
       with({"fqual_ref", "implementation_version", "update_blocks_claim"})},
      {"availability refuses", [](WorkerTick&) { JOB_IN_PROGRESS = true; }, "qualified_unavailable",
       with({"fqual_ref", "job_in_flight", "new_claims"})},
      {"claim refused", [](WorkerTick& t) { t.service_.enqueue("POST", kClaim, Reply::json(401, {{"e", 1}})); },
       "re_pair_required", [] {
         std::vector<std::string> k = {"fqual_ref", "http", "job_phase", "may_claim", "ok", "onboarding_status",
                                       "status"};
         return k;
       }()},
      {"claim 204", [](WorkerTick& t) { t.service_.enqueue("POST", kClaim, Reply::empty(204)); }, "claim_http",
       {"http", "job_phase", "ok", "onboarding_status", "status"}},
      {"no job", [](WorkerTick&) {}, "available_idle", with({"fqual_ref"})},
      {"job run", [](WorkerTick& t) { t.model_.queue_job(t.job(), "BLENDER"); }, "complete",
       {"fqual_ref", "job", "job_phase", "may_claim", "ok", "onboarding_status", "result", "status"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ready();
    c.prepare(*this);
    auto reply = tick();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(keys_of(*reply), c.keys) << reply->dump(2);
    if (!c.status.is_null()) {
      EXPECT_EQ((*reply)["status"], c.status) << reply->dump(2);
    }
    EXPECT_FALSE(JOB_IN_PROGRESS.load() && c.label != "availability refuses");
    EXPECT_FALSE(WORKER_TICK_BUSY.load());
    reset_flags();
  }
}

// The headless tick's exits before and at the claim, as whole key sets: it adds the
// node's identity and version where the UI tick does not.
TEST_F(WorkerTick, HeadlessGateExitsAsWholeKeySets) {
  test::ScopedEnv headless_dir{"QUIBB_FH_DATA_DIR", data().string()};
  struct Case {
    std::string label;
    std::function<void(WorkerTick&)> prepare;
    json status;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> gate = {"available", "may_claim", "ok", "onboarding_status", "status"};
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), gate.begin(), gate.end());
    std::sort(extra.begin(), extra.end());
    return extra;
  };
  const std::vector<Case> cases = {
      {"stored switch off", [](WorkerTick& t) { ASSERT_TRUE(store_availability(t.data(), false)); },
       "qualified_unavailable",
       with({"blender_runtime", "blender_runtime_phrase", "fqual_ref", "gpu_uuid", "implementation_version",
             "worker_id"})},
      {"update holds availability off", [](WorkerTick& t) { t.update_under_way(); }, "qualified_unavailable",
       with({"fqual_ref", "gpu_uuid", "implementation_version", "update_blocks_claim", "worker_id"})},
      {"availability refuses", [](WorkerTick&) { JOB_IN_PROGRESS = true; }, "qualified_unavailable",
       with({"fqual_ref", "job_in_flight", "new_claims"})},
      {"claim refused", [](WorkerTick& t) { t.service_.enqueue("POST", kClaim, Reply::json(403, {{"e", 1}})); },
       "re_pair_required", {"fqual_ref", "http", "may_claim", "ok", "onboarding_status", "status"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ready();
    AVAILABILITY_ON = true;
    c.prepare(*this);
    auto reply = worker_tick_cli(edges());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(keys_of(*reply), c.keys) << reply->dump(2);
    EXPECT_EQ((*reply)["status"], c.status) << reply->dump(2);
    EXPECT_EQ((*reply)["fqual_ref"], identity_["fqual_ref"]) << reply->dump(2);
    if (reply->contains("worker_id")) {
      EXPECT_EQ((*reply)["worker_id"], identity_["worker_id"]);
      EXPECT_EQ((*reply)["implementation_version"], std::string(kWorkerVersion));
    }
    if (c.label == "claim refused") {
      EXPECT_EQ((*reply)["http"], 403);
    } else {
      EXPECT_TRUE(service_.requests_to("POST", kClaim).empty());
    }
    reset_flags();
  }
}

// A claimed job whose id or fencing token carries the token, the bearer header or the
// token prefix is refused at the claim by either tick and by --claim-only: no folder or file is named
// after it, nothing keeps it, it is not run and no report carries it.
TEST_F(WorkerTick, AJobWhoseIdsCarryTheTokenIsRefusedOnEveryRoad) {
  test::ScopedEnv headless_dir{"QUIBB_FH_DATA_DIR", data().string()};
  const std::string token = identity_["token"].get<std::string>();
  const std::string prefix(worker_token_prefix());
  test::Needles needles = test::token_forms(token);
  needles.emplace_back("the token prefix", prefix);
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"the token", token}, {"Bearer <token>", "Bearer " + token}, {"the prefix", prefix + "planted-0001"}};
  const std::vector<std::pair<std::string, std::function<Result<json>()>>> roads = {
      {"ui tick", [&] { return tick(); }},
      {"headless tick", [&] { return worker_tick_cli(edges()); }},
      {"claim only", [&] { return claim_only_cli(data(), edges()); }}};
  for (const auto& [road, run] : roads) {
    for (const char* key : {"job_id", "attempt_id", "lease_id", "fencing_token"}) {
      for (const auto& [form, value] : forms) {
        SCOPED_TRACE(road + ", " + key + " as " + form);
        ready();
        AVAILABILITY_ON = true;
        json job = this->job();
        job[key] = value;
        model_.queue_job(job, "BLENDER");
        auto reply = run();
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ((*reply)["status"], "claim_id_secret") << reply->dump(2);
        EXPECT_EQ((*reply)["ok"], false);
        EXPECT_EQ((*reply)["http"], 200);
        if (road == "claim only") {
          EXPECT_EQ((*reply)["job_id"], nullptr);
          EXPECT_EQ((*reply)["attempt_id"], nullptr);
        } else {
          EXPECT_EQ((*reply)["fqual_ref"], identity_["fqual_ref"]);
          EXPECT_FALSE(reply->contains("job") || reply->contains("result")) << reply->dump(2);
        }
        EXPECT_EQ(service_.requests_to("POST", kClaim).size(), 1u);
        for (const auto& request : service_.requests())
          EXPECT_EQ(request.path.find("/jobs/"), std::string::npos) << request.path;
        std::error_code ec;
        EXPECT_TRUE(!fs::exists(data() / "jobs") || fs::is_empty(data() / "jobs", ec));
        EXPECT_FALSE(fs::exists(data() / "device-evidence"));
        EXPECT_FALSE(JOB_IN_PROGRESS.load());
        EXPECT_EQ(test::needles_in(reply->dump(), needles), std::vector<std::string>());
        EXPECT_EQ(test::data_folder_needles(data(), needles), std::vector<std::string>());
        EXPECT_EQ(test::request_needles(service_.requests(), needles), std::vector<std::string>());
        reset_flags();
      }
    }
  }
}

// The headless tick echoes a claim answered 500 into its reply (the result file): a
// text carrying the credential becomes null, and a body whose two fields hold the
// token together, neither alone, is echoed empty.
TEST_F(WorkerTick, HeadlessClaim500EchoesOnlyWhatCarriesNoCredential) {
  test::ScopedEnv headless_dir{"QUIBB_FH_DATA_DIR", data().string()};
  const std::string token = identity_["token"].get<std::string>();
  std::vector<std::pair<std::string, std::pair<json, json>>> cases = {
      {"harmless", {{{"error", "busy"}, {"retry", 5}}, {{"error", "busy"}, {"retry", 5}}}},
      {"the token in one field", {{{"error", "Bearer " + token}, {"retry", 5}}, {{"error", nullptr}, {"retry", 5}}}},
  };
  for (const auto& [label, body] : test::split_token_bodies(token.substr(worker_token_prefix().size())))
    cases.push_back({label, {body, json::object()}});
  for (const auto& [label, c] : cases) {
    SCOPED_TRACE(label);
    ready();
    AVAILABILITY_ON = true;
    service_.enqueue("POST", kClaim, Reply::json(500, c.first));
    auto reply = worker_tick_cli(edges());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["status"], "claim_http") << reply->dump(2);
    EXPECT_EQ((*reply)["http"], 500);
    EXPECT_EQ((*reply)["body"], c.second) << reply->dump(2);
    reset_flags();
  }
}

TEST_F(WorkerTick, SecondTickDuringARenderIsBusy) {
  env_.set_scenario(Scenario().blender({{"delay_secs", 3}}));
  model_.queue_job(job(), "BLENDER");
  auto first = std::async(std::launch::async, [&] { return tick(); });
  test::wait_until([] { return job_phase_get() == kJobPhaseRendering; });
  ASSERT_EQ(job_phase_get(), kJobPhaseRendering);
  EXPECT_TRUE(JOB_IN_PROGRESS.load());
  auto busy = tick();
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, (json{{"ok", true}, {"may_claim", false}, {"available", false}, {"tick_in_progress", true},
                         {"job_phase", "rendering"}}));
  auto done = first.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["status"], "complete");
  EXPECT_EQ((*done)["job_phase"], "completed");
  EXPECT_FALSE(JOB_IN_PROGRESS.load());
  EXPECT_FALSE(fs::exists(data() / "jobs" / kJobId));
}

TEST_F(WorkerTick, RejectedCompletionEndsFailedAndAThrowClearsTheFlags) {
  model_.queue_job(job(), "BLENDER");
  service_.enqueue("POST", job_api_path(kJobId, "complete"), Reply::json(409, {{"e", 1}}));
  auto rejected = tick();
  ASSERT_TRUE(rejected) << rejected.error();
  EXPECT_EQ((*rejected)["status"], "complete_rejected");
  EXPECT_EQ((*rejected)["job_phase"], "failed");
  EXPECT_FALSE(JOB_IN_PROGRESS.load());
  EXPECT_FALSE(fs::exists(data() / "last-completed-job.json"));
  EXPECT_EQ(read_json(data() / "blender-self-proof-evidence.json")["one_frame_smoke"]["result"], "PASS");

  ready();
  model_.queue_job(job(), "BLENDER");
  TickEdges throwing = edges();
  throwing.job.render.gpu_identity = []() -> std::pair<std::string, std::string> {
    throw std::runtime_error("GPU query fault");
  };
  const std::size_t failures_before = model_.failures().size();
  auto thrown = worker_tick_blocking(app(), throwing);
  ASSERT_TRUE(thrown) << thrown.error();
  EXPECT_EQ((*thrown)["result"], (json{{"reason", "job_run_aborted"}, {"status", "failed"}}));
  EXPECT_EQ((*thrown)["job_phase"], "failed");
  EXPECT_FALSE(JOB_IN_PROGRESS.load());
  EXPECT_FALSE(WORKER_TICK_BUSY.load());
  EXPECT_FALSE(fs::exists(data() / "jobs" / kJobId));
  const auto failures = model_.failures();
  ASSERT_EQ(failures.size(), failures_before + 1);
  EXPECT_EQ(failures.back().body, (json{{"failure_code", "workload_failed"}, {"failure_reason", "job_run_aborted"}}));
  auto next = tick();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)["status"], "available_idle");
  EXPECT_EQ((*next)["job_phase"], "failed");
}

TEST_F(WorkerTick, CapabilityUpkeepThrottle) {
  struct Case {
    std::uint64_t age;
    std::size_t second_tick_reports;
  } cases[] = {{200, 0}, {300, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    LAST_TICK_UNIX = 0;
    now_ = now_unix_secs();
    test::write_state(capability_publication_path(data()), test::fixture_publication(identity_, c.age, now_));
    const std::size_t before = model_.capability_reports().size();
    ASSERT_TRUE(tick());
    EXPECT_EQ(model_.capability_reports().size(), before + 1) << "the first tick of a process publishes";
    test::write_state(capability_publication_path(data()), test::fixture_publication(identity_, c.age, now_ + 15));
    now_ += 15;
    ASSERT_TRUE(tick());
    EXPECT_EQ(model_.capability_reports().size(), before + 1 + c.second_tick_reports);
    AVAILABILITY_ON = true;
  }
}

}  // namespace
}  // namespace qfh::worker_tick_test

namespace qfh::worker_tick_test {
namespace {

// The owner turns availability on while a UI tick runs. The tick reads the stored
// switch where its readiness evaluation comes to it, after the dependency plan: a
// switch turned on during the plan's evaluation counts in this tick; one turned on
// after that read shows in the next tick.
TEST_F(WorkerTick, AvailabilityTurnedOnDuringATick) {
  struct Case {
    std::string label;
    bool during_plan;  // else during the disk query, after the switch was read
    bool claims;
    std::string status;
  } cases[] = {
      {"during the dependency plan", true, true, "available_idle"},
      {"after the switch was read", false, false, "qualified_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reset_flags();
    ready();
    ASSERT_TRUE(store_availability(data(), false));
    bool turned = false;
    const auto turn_on = [&] {
      if (turned) return;
      turned = true;
      ASSERT_TRUE(store_availability(data(), true));  // as the window's switch does
    };
    TickEdges e = edges();
    if (c.during_plan) {
      e.readiness.dependency_plan = [&](const fs::path&) {
        turn_on();
        return test::ready_dependency_plan();
      };
    } else {
      e.readiness.free_bytes = [&](const fs::path&) -> Result<std::uint64_t> {
        turn_on();
        return 4 * kReadinessMinFreeBytes;
      };
    }
    auto reply = worker_tick_blocking(app(), e);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(turned);
    EXPECT_EQ((*reply)["status"], c.status) << reply->dump(2);
    EXPECT_EQ((*reply)["may_claim"], c.claims) << reply->dump(2);
    EXPECT_EQ(service_.requests_to("POST", kClaim).size(), c.claims ? 1u : 0u);

    auto next = tick();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ((*next)["status"], "available_idle") << next->dump(2);
    EXPECT_EQ((*next)["may_claim"], true) << next->dump(2);
  }
}

// Availability turned off while a UI tick runs, after its readiness evaluation read
// the stored switch: the claim gate reads the switch itself, so no claim goes out,
// whoever turned it off (the window, another process writing the file, or "Remove
// this PC", whose first step writes it off while its revoke is still under way).
TEST_F(WorkerTick, AvailabilityTurnedOffDuringATickSendsNoClaim) {
  std::future<Result<json>> removal;
  struct Case {
    std::string label;
    std::function<void(WorkerTick&)> turn_off;
  };
  const std::vector<Case> cases = {
      {"the window's switch",
       [](WorkerTick& t) { ASSERT_TRUE(availability_set_blocking(t.app(), false)); }},
      {"another process's write", [](WorkerTick& t) { ASSERT_TRUE(write_availability(t.data(), false)); }},
      {"Remove this PC",
       [&removal](WorkerTick& t) {
         Reply unanswered = Reply::empty(200);
         unanswered.hang = true;  // the revoke waits out its time-out
         t.service_.enqueue("POST", std::string(kRevokePath), unanswered);
         removal = std::async(std::launch::async, [d = t.data()] { return remove_this_pc(d); });
         ASSERT_TRUE(test::wait_until([&] { return !read_availability_file(t.data()); }));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reset_flags();
    ready();
    // A tick 15 s after the last one, on a fresh publication: nothing to republish.
    LAST_TICK_UNIX = now_ - 15;
    model_.queue_job(job(), "BLENDER");
    bool turned = false;
    TickEdges e = edges();
    e.readiness.free_bytes = [&](const fs::path&) -> Result<std::uint64_t> {
      if (!turned) {
        turned = true;
        c.turn_off(*this);
      }
      return 4 * kReadinessMinFreeBytes;
    };
    auto reply = worker_tick_blocking(app(), e);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(turned);
    EXPECT_EQ((*reply)["status"], "qualified_unavailable") << reply->dump(2);
    EXPECT_EQ((*reply)["may_claim"], false) << reply->dump(2);
    EXPECT_TRUE(service_.requests_to("POST", kClaim).empty());
  }
  ASSERT_TRUE(removal.valid());
  const Result<json> removed = removal.get();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["status"], "remove_pending_remote_revoke") << removed->dump(2);
}

TEST_F(WorkerTick, BothDriversReportARenderTimeout) {
  env_.set_scenario(Scenario().linux_side_outlives_wsl().blender({{"hang", true}}));
  TickEdges e = edges();
  e.job.render.limit = std::chrono::seconds(2);
  model_.queue_job(job(), "BLENDER");
  auto ui = worker_tick_blocking(app(), e);
  ASSERT_TRUE(ui) << ui.error();
  EXPECT_EQ((*ui)["result"], (json{{"status", "JOB_EXECUTION_TIMEOUT"}}));
  EXPECT_EQ((*ui)["job_phase"], "failed");

  const json headless_job{{"job_id", "job-cli-00001"}, {"lease_id", "l-1"}};
  model_.queue_job(headless_job, "BLENDER");
  // The headless driver on a job the model has handed out.
  service_.enqueue("GET", job_api_path("job-cli-00001", "input"), Reply::text(200, "BLENDER"));
  const json result = run_claimed_job_cli(read_json(data() / "worker-identity.json"), headless_job,
                                          data() / "jobs" / "job-cli-00001", data(), e.job);
  EXPECT_EQ(result["status"], "JOB_EXECUTION_TIMEOUT");
  EXPECT_EQ(result["reason"], "JOB_EXECUTION_TIMEOUT");
  EXPECT_TRUE(result["runtime_ms"].is_number_unsigned());
  EXPECT_EQ(result["backend"], "CUDA");

  const auto failures = model_.failures();
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& f : failures)
    EXPECT_EQ(f.body, (json{{"failure_code", "JOB_EXECUTION_TIMEOUT"}, {"failure_reason", "JOB_EXECUTION_TIMEOUT"}}));
  EXPECT_FALSE(fs::exists(data() / "jobs" / kJobId));
  EXPECT_FALSE(fs::exists(data() / "jobs" / "job-cli-00001"));
  EXPECT_TRUE(test::wait_until_none([&] { return env_.live_processes(); }).empty());
}

TEST_F(WorkerTick, ClaimOnlyWithAvailabilityOnClaimsAndRunsNothing) {
  model_.queue_job(job(), "BLENDER");
  auto reply = claim_only_cli(data(), edges());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["status"], "claimed");
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["job_id"], kJobId);
  EXPECT_EQ((*reply)["qualification_id"], nullptr);
  EXPECT_EQ(service_.requests_to("POST", kClaim).size(), 1u);
  EXPECT_TRUE(service_.requests_to("GET", job_api_path(kJobId, "input")).empty());
  EXPECT_FALSE(JOB_IN_PROGRESS.load());

  auto idle = claim_only_cli(data(), edges());
  ASSERT_TRUE(idle);
  EXPECT_EQ((*idle)["status"], "available_idle");
}

// The claim-only mode goes on when the identity's GPU sync cannot be written, and
// names the failure in its reply.
TEST_F(WorkerTick, ClaimOnlyNamesAGpuSyncThatCannotBeWritten) {
  json unqualified = identity_;
  unqualified.erase("fqual_ref");  // only an unqualified identity follows the GPU
  test::write_state(data() / "worker-identity.json", unqualified);
  fs::create_directories(data() / "worker-identity.json.new" / "in-the-way");  // the rewrite's temporary
  auto reply = claim_only_cli(data(), edges());
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->contains("gpu_uuid_error")) << reply->dump();
  EXPECT_FALSE((*reply)["gpu_uuid_error"].get<std::string>().empty());
  EXPECT_EQ(read_json(data() / "worker-identity.json"), unqualified);
  fs::remove_all(data() / "worker-identity.json.new");
}

// A claim answer read two ways (a key named twice, a fencing token beyond 64 bits)
// is no claim: nothing is run and no job request goes out.
TEST_F(WorkerTick, AmbiguousClaimAnswersRunNothing) {
  const std::string job = R"({"job_id":"job-ui-00001","attempt_id":"att-1","lease_id":"lease-1")";
  struct Case {
    std::string label, body;
  } cases[] = {
      {"job null, then a job", R"({"job":null,"job":)" + job + "}}"},
      {"job id twice", R"({"job":)" + job + R"(,"job_id":"job-ui-00002"}})"},
      {"fencing token beyond 64 bits", R"({"job":)" + job + R"(,"fencing_token":123456789012345678901234567890}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ready();
    service_.enqueue("POST", kClaim, Reply::text(200, c.body, "application/json"));
    auto reply = tick();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["status"], "available_idle") << reply->dump(2);
    EXPECT_FALSE(reply->contains("result")) << reply->dump(2);
    for (const auto& request : service_.requests())
      EXPECT_FALSE(request.path.starts_with("/node/v1/worker/jobs/")) << request.request_line;
    reset_flags();
  }
}

// A refused claim whose credential status cannot be stored still ends the tick as a
// refusal, in the window's tick and the headless one: the reply names the failed write.
TEST_F(WorkerTick, ClaimRefusalWhoseStatusCannotBeStoredSaysSo) {
  test::ScopedEnv headless_dir{"QUIBB_FH_DATA_DIR", data().string()};
  for (const bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless" : "UI");
    AVAILABILITY_ON = true;
    service_.enqueue("POST", kClaim, Reply::json(401, {{"e", 1}}));
    fs::create_directories(data() / "credential-status.json" / "in-the-way");  // the status cannot replace it
    auto reply = headless ? worker_tick_cli(edges()) : tick();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["status"], "re_pair_required") << reply->dump();
    ASSERT_TRUE(reply->contains("credential_status_error")) << reply->dump();
    EXPECT_FALSE((*reply)["credential_status_error"].get<std::string>().empty());
    fs::remove_all(data() / "credential-status.json");
    AVAILABILITY_ON = false;
  }
}

// A refused claim whose body is too long to read fails the tick, and the refusal
// still marks the credential.
TEST_F(WorkerTick, ClaimRefusalOverTheCapStillMarksTheCredential) {
  service_.enqueue("POST", kClaim, Reply::json(401, {{"pad", std::string(2 * 1024 * 1024, 'x')}}));
  auto reply = tick();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "response_body_too_large");
  EXPECT_EQ(test::read_json(data() / "credential-status.json")["state"], "credential_revoked");
}

}  // namespace
}  // namespace qfh::worker_tick_test

namespace qfh::worker_tick_test {
namespace {

// Job folders under "jobs" (the lock files of the folder itself are no job).
std::vector<std::string> job_folders(const fs::path& data_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir / "jobs", ec))
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  return names;
}

struct ThrowAt {
  std::string step;
  std::function<void(JobEdges&)> arm;
};

std::vector<ThrowAt> throw_points() {
  const auto at = [](std::string step) {
    return [step](JobEdges& e) {
      e.render.at_step = [step](std::string_view now) {
        if (now == step) throw std::bad_alloc();
      };
    };
  };
  return {
      {"claim", [](JobEdges& e) {
         e.free_bytes = [](const fs::path&) -> Result<std::uint64_t> { throw std::runtime_error("statvfs fault"); };
       }},
      {"input", at("input")},
      {"render", at("render")},
      {"device check", [](JobEdges& e) {
         e.render.gpu_identity = []() -> std::pair<std::string, std::string> {
           throw std::runtime_error("GPU query fault");
         };
       }},
      {"packing", at("packing")},
      {"upload", at("upload")},
  };
}

// A throw at any step of either driver ends the job as a failed one: reported once
// under its lease with the generic code, its folder gone, the flags clear, and the
// next tick idle.
TEST_F(WorkerTick, AThrowAtAnyStepEndsTheJobFailedInBothDrivers) {
  test::ScopedEnv headless_dir{"QUIBB_FH_DATA_DIR", data().string()};
  const json aborted{{"reason", "job_run_aborted"}, {"status", "failed"}};
  const json report{{"failure_code", "workload_failed"}, {"failure_reason", "job_run_aborted"}};
  for (const bool headless : {false, true}) {
    for (const ThrowAt& point : throw_points()) {
      SCOPED_TRACE(std::string(headless ? "headless, " : "UI, ") + point.step);
      ready();
      AVAILABILITY_ON = true;
      const std::size_t failures_before = model_.failures().size();
      const std::size_t completions_before = model_.completions().size();
      model_.queue_job(job(), "BLENDER");
      TickEdges throwing = edges();
      point.arm(throwing.job);
      auto reply = headless ? worker_tick_cli(throwing) : worker_tick_blocking(app(), throwing);
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ((*reply)["status"], "failed") << reply->dump(2);
      EXPECT_EQ((*reply)["result"], aborted);
      if (!headless) {
        EXPECT_EQ((*reply)["job_phase"], "failed");
        EXPECT_EQ(job_phase_get(), "failed");
      }
      EXPECT_FALSE(JOB_IN_PROGRESS.load());
      EXPECT_FALSE(WORKER_TICK_BUSY.load());
      EXPECT_TRUE(job_folders(data()).empty());
      const auto failures = model_.failures();
      ASSERT_EQ(failures.size(), failures_before + 1);
      EXPECT_EQ(failures.back().job_id, kJobId);
      EXPECT_EQ(failures.back().body, report);
      const json leased = model_.jobs().back().job;
      EXPECT_EQ(failures.back().request.header("x-quibb-lease-id").value_or(""), leased["lease_id"].get<std::string>());
      EXPECT_EQ(failures.back().request.header("x-quibb-attempt-id").value_or(""), leased["attempt_id"].get<std::string>());
      EXPECT_EQ(failures.back().request.header("x-quibb-fencing-token").value_or(""), leased["fencing_token"].dump());
      EXPECT_EQ(model_.completions().size(), completions_before);

      auto next = headless ? worker_tick_cli(edges()) : worker_tick_blocking(app(), edges());
      ASSERT_TRUE(next) << next.error();
      EXPECT_EQ((*next)["status"], "available_idle") << next->dump(2);
      EXPECT_EQ(model_.failures().size(), failures_before + 1);
      reset_flags();
    }
  }
}

const std::string kGoneJob = "job-gone-0001";
const std::string kGoneFail = job_api_path(kGoneJob, "fail");

json gone_job() {
  return json{{"job_id", kGoneJob}, {"attempt_id", "att-gone"}, {"lease_id", "lease-gone"}, {"fencing_token", 41}};
}

// The folder of a run that is gone: made and locked as a run makes it, its lease
// kept, the lock then released (the process ended).
void strand(const fs::path& data_dir, const json& job) {
  auto lock = open_job_folder(data_dir, job["job_id"].get<std::string>());
  ASSERT_TRUE(lock) << lock.error();
  ASSERT_TRUE(keep_job_lease(data_dir / "jobs" / job["job_id"].get<std::string>(), job));
  test::write_file(data_dir / "jobs" / job["job_id"].get<std::string>() / "job.blend", "BLENDER");
}

// With the service unreachable at the first tick (a PC that restarts before its
// network is up), the folder stays for the next one, its lease kept and unmarked.
TEST_F(WorkerTick, AFolderWhoseRunIsGoneIsReportedOnceAndRemovedByEitherTick) {
  test::ScopedEnv headless_dir{"QUIBB_FH_DATA_DIR", data().string()};
  for (const bool headless : {false, true})
    for (const bool unreachable_first : {false, true}) {
      SCOPED_TRACE(std::string(headless ? "headless" : "UI") + (unreachable_first ? ", service unreachable first" : ""));
      ready();
      AVAILABILITY_ON = true;
      strand(data(), gone_job());
      fs::create_directories(data() / "jobs" / "job-old-00001" / "out");  // an older node's leftover, no lease
      const auto tick_once = [&] { return headless ? worker_tick_cli(edges()) : worker_tick_blocking(app(), edges()); };
      if (unreachable_first) {
        {
          test::ScopedEnv refused("QUIBB_API_BASE", "http://127.0.0.1:1");
          (void)tick_once();
        }
        // The leftover without a lease has nothing to report: it goes.
        EXPECT_EQ(job_folders(data()), std::vector<std::string>{kGoneJob});
        EXPECT_TRUE(fs::is_regular_file(data() / "jobs" / kGoneJob / "lease.json"));
        EXPECT_FALSE(fs::exists(data() / "jobs" / kGoneJob / "reported.json"));
        EXPECT_TRUE(service_.requests_to("POST", kGoneFail).empty());
      }
      auto reply = tick_once();
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ((*reply)["status"], "available_idle") << reply->dump(2);
      EXPECT_TRUE(job_folders(data()).empty());
      const auto reports = service_.requests_to("POST", kGoneFail);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(json::parse(reports[0].body),
                (json{{"failure_code", "workload_failed"}, {"failure_reason", "job_run_abandoned"}}));
      EXPECT_EQ(reports[0].header("x-quibb-attempt-id"), "att-gone");
      EXPECT_EQ(reports[0].header("x-quibb-lease-id"), "lease-gone");
      EXPECT_EQ(reports[0].header("x-quibb-fencing-token"), "41");
      EXPECT_EQ(reports[0].header("authorization"), "Bearer " + identity_["token"].get<std::string>());
      EXPECT_TRUE(service_.requests_to("POST", job_api_path("job-old-00001", "fail")).empty());

      ASSERT_TRUE(tick_once());
      EXPECT_EQ(service_.requests_to("POST", kGoneFail).size(), 1u);
      reset_flags();
    }
}

// A process a render started, known by its start too: once it is gone, its pid may
// be another process's.
struct Followed {
  pid_t pid = -1;
  pid_t pgid = -1;
  std::uint64_t start = 0;
};

// The process whose pid the fake Blender wrote to the file, once the file is there.
std::optional<Followed> follow(const fs::path& pid_file) {
  if (!test::wait_until([&] { return fs::exists(pid_file); })) return std::nullopt;
  const pid_t pid = std::stoi(test::read_file(pid_file));
  const auto stat = platform::process_stat(pid);
  if (!stat || stat->zombie) return std::nullopt;
  return Followed{pid, stat->pgid, stat->start_ticks};
}

bool runs(const Followed& f) {
  const auto stat = platform::process_stat(f.pid);
  return stat && !stat->zombie && stat->start_ticks == f.start;
}

// What the node left of them, ended here (only the processes followed), and reaped
// where they ended as this process's children.
void end_followed(const std::vector<Followed>& followed) {
  for (const Followed& f : followed) (void)platform::kill_group_member(f.pid, f.pgid, f.start);
  EXPECT_TRUE(test::wait_until([&] { return std::none_of(followed.begin(), followed.end(), runs); }));
  for (const Followed& f : followed) platform::reap_group(f.pgid);
}

// What the fake Blender leaves running when told to: a process in the render's group
// that does not name the blend file, and a daemon double-forked into a session of its
// own, each writing its pid to a file of its own. Whatever of them the node did not
// end is ended when this goes.
struct Leftovers {
  fs::path in_group;
  fs::path daemon;
  std::vector<Followed> followed;
  Leftovers(const fs::path& root, const std::string& name)
      : in_group(root / (name + "-leftover.pid")), daemon(root / (name + "-daemon.pid")) {}
  ~Leftovers() { end_followed(followed); }
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;
  json blender() const { return {{"leftover_pid_file", in_group.string()}, {"daemon_pid_file", daemon.string()}}; }
  // Both, once they run.
  void follow_both() {
    for (const fs::path& file : {in_group, daemon})
      if (auto f = follow(file)) followed.push_back(*f);
  }
};

// `road` once with the window's tick and once with the headless one, each on the
// qualified, available node of SetUp: road(name, tick).
template <class Road>
void on_both_ticks(WorkerTick& t, Road&& road) {
  test::ScopedEnv headless_dir{"QUIBB_FH_DATA_DIR", t.data().string()};
  for (const bool headless : {false, true}) {
    const std::string name = headless ? "headless" : "ui";
    SCOPED_TRACE(name);
    t.ready();
    AVAILABILITY_ON = true;
    road(name, [&t, headless] { return headless ? worker_tick_cli(t.edges()) : worker_tick_blocking(t.app(), t.edges()); });
    WorkerTick::reset_flags();
  }
}

bool child_subreaper() {
  int on = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &on, 0, 0, 0) == 0 && on != 0;
}

// A render that leaves a process in its group that does not name the blend file and
// a daemon that double-forked into a session of its own: neither outlives the job,
// on either tick. The node is the subreaper only while the render runs, and no
// orphan it adopted stays a zombie under it.
TEST_F(WorkerTick, NoProcessARenderStartedOutlivesTheJob) {
  on_both_ticks(*this, [&](const std::string& road, const auto& tick_once) {
    Leftovers left(env_.root(), road);
    const fs::path release = env_.root() / (road + "-release");
    json blender = left.blender();
    blender["until_file"] = release.string();
    env_.set_scenario(Scenario().blender(blender));
    model_.queue_job(json{{"job_id", "job-procs-" + road}, {"selected_gpu_uuid", Scenario::default_gpu().uuid}},
                     "BLENDER");
    auto tick = std::async(std::launch::async, tick_once);
    left.follow_both();
    EXPECT_EQ(left.followed.size(), 2u);
    EXPECT_TRUE(child_subreaper()) << "while the render runs";
    test::write_file(release, "go");
    const Result<json> reply = tick.get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["status"], "complete") << reply->dump(2);

    for (const Followed& f : left.followed) EXPECT_FALSE(runs(f)) << "pid " << f.pid << " outlived the job";
    EXPECT_TRUE(test::zombie_children().empty());
    EXPECT_FALSE(child_subreaper());
  });
}

// A job whose render's record cannot be written (its temporary or its name taken by a
// folder from the claim on, as a full disk fails the write): what the render left in
// its group and in a session of its own is ended at the job's end all the same, on
// either tick, and the record is named in the job's result.
TEST_F(WorkerTick, WhatARenderLeftEndsWhenItsRecordCannotBeWritten) {
  for (const std::string obstacle : {"group.tmp", "group.json"}) {
    SCOPED_TRACE(obstacle + " taken");
    on_both_ticks(*this, [&](const std::string& road, const auto& tick_once) {
      const std::string name = road + "-unkept-" + obstacle.substr(obstacle.find('.') + 1);
      const std::string job_id = "job-" + name;
      Leftovers left(env_.root(), name);
      const fs::path release = env_.root() / (name + "-release");
      json blender = left.blender();
      blender["until_file"] = release.string();
      env_.set_scenario(Scenario().blender(blender));
      service_.set_request_observer([&](const test::RecordedRequest& request) {
        if (request.path == kClaim) fs::create_directories(data() / "jobs" / job_id / obstacle / "in-the-way");
      });
      model_.queue_job(json{{"job_id", job_id}, {"selected_gpu_uuid", Scenario::default_gpu().uuid}}, "BLENDER");
      auto tick = std::async(std::launch::async, tick_once);
      left.follow_both();
      EXPECT_EQ(left.followed.size(), 2u);
      test::write_file(release, "go");
      const Result<json> reply = tick.get();
      service_.set_request_observer({});
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ((*reply)["status"], "complete") << reply->dump(2);
      EXPECT_EQ(keys_of((*reply)["result"]["record_errors"]), std::vector<std::string>{"group.json"})
          << reply->dump(2);

      for (const Followed& f : left.followed) EXPECT_FALSE(runs(f)) << "pid " << f.pid << " outlived the job";
      EXPECT_TRUE(test::zombie_children().empty());
      EXPECT_TRUE(job_folders(data()).empty());
    });
  }
}

// What the render of a run that is gone left running (a process in its group that
// does not name the blend file, a daemon in a session of its own) ends at the next
// tick, the window's or the headless one, before the job is reported.
TEST_F(WorkerTick, WhatAGoneRunsRenderLeftEndsAtEitherTick) {
  // What the folder kept: the render's group, or only the mark kept before the start
  // (the node ended while the group was being kept).
  for (const bool group_kept : {true, false}) {
    SCOPED_TRACE(group_kept ? "group kept" : "mark alone");
    on_both_ticks(*this, [&](const std::string& road, const auto& tick_once) {
      Leftovers left(env_.root(), road + "-gone" + (group_kept ? "" : "-mark"));
      env_.set_scenario(Scenario().blender(left.blender()));
      strand(data(), gone_job());
      // The run's render, as it ran before its node went: its mark (and group) kept.
      const fs::path folder = data() / "jobs" / kGoneJob;
      fs::create_directories(folder / "out");
      JobProcesses processes = new_job_processes(kGoneJob);
      ASSERT_TRUE(keep_job_processes(folder, processes));
      auto rendered = run_blender_job_in_wsl(
          "Ubuntu", data() / "runtime/blender-4.1.1-linux-x64/blender", folder / "job.blend",
          folder / "out" / "frame_####", kRenderLimit,
          [&](pid_t group, const std::string& marker) {
            if (group_kept) {
              EXPECT_TRUE(keep_job_group(folder, processes, group, marker));
            }
          },
          processes.env_mark);
      ASSERT_TRUE(rendered) << rendered.error();
      left.follow_both();
      ASSERT_EQ(left.followed.size(), 2u);

      auto reply = tick_once();
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ((*reply)["status"], "available_idle") << reply->dump(2);
      for (const Followed& f : left.followed) EXPECT_FALSE(runs(f)) << "pid " << f.pid << " outlived the next tick";
      EXPECT_TRUE(job_folders(data()).empty());
      EXPECT_EQ(service_.requests_to("POST", kGoneFail).size(), 1u);
    });
  }
}

TEST_F(WorkerTick, ALiveRunsFolderIsNeverTouched) {
  test::ScopedEnv headless_dir{"QUIBB_FH_DATA_DIR", data().string()};
  auto live = open_job_folder(data(), kGoneJob);  // the run, alive in this process
  ASSERT_TRUE(live) << live.error();
  ASSERT_TRUE(keep_job_lease(data() / "jobs" / kGoneJob, gone_job()));
  const fs::path blend = data() / "jobs" / kGoneJob / "job.blend";
  test::write_file(blend, "BLENDER");
  // An age past the sweep's does not make it a leftover either.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(7);
  fs::last_write_time(data() / "jobs" / kGoneJob, old);
  model_.queue_job(job(), "BLENDER");
  for (const bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless" : "UI");
    AVAILABILITY_ON = true;
    auto reply = headless ? worker_tick_cli(edges()) : worker_tick_blocking(app(), edges());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(test::read_file(blend), "BLENDER");
    EXPECT_TRUE(service_.requests_to("POST", kGoneFail).empty());
    reset_flags();
  }
  EXPECT_EQ(sweep_job_dirs(data(), std::chrono::seconds(0)), 0u);
  EXPECT_TRUE(fs::exists(blend));

  // A job handed out again under that id while the live run holds its folder fails
  // without touching it.
  model_.queue_job(gone_job(), "BLENDER");
  AVAILABILITY_ON = true;
  auto again = worker_tick_blocking(app(), edges());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["result"], (json{{"reason", "job_folder_busy"}, {"status", "failed"}}));
  EXPECT_EQ(test::read_file(blend), "BLENDER");
  const auto reports = service_.requests_to("POST", kGoneFail);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(json::parse(reports[0].body),
            (json{{"failure_code", "workload_failed"}, {"failure_reason", "job_folder_busy"}}));

  live = Result<JobRunLock>(JobRunLock());  // the run ends without cleaning up
  ASSERT_TRUE(worker_tick_blocking(app(), edges()));
  EXPECT_TRUE(job_folders(data()).empty());
  EXPECT_EQ(service_.requests_to("POST", kGoneFail).size(), 2u);
}


// ---- faults of the locks and of the job's records ----------------------------------

const std::string kRenew{kRenewPath};

// The ticks a road takes: the window's (the command body), the headless one.
Result<json> tick_on(WorkerTick& t, bool headless, const TickEdges& edges) {
  return headless ? worker_tick_cli(edges) : worker_tick_blocking(t.app(), edges);
}

// A renewal its own lock keeps from running keeps the current credential: both ticks
// go on to the claim and run the job, and name the lock's code as `credential_error`;
// an unusable lock is the credential status too. Due in a day or with no expiry stored.
TEST_F(WorkerTick, ARenewalItsLockKeepsFromRunningLeavesBothTicksWorking) {
  test::ScopedEnv headless_dir{"QUIBB_FH_DATA_DIR", data().string()};
  const fs::path lock = data() / "credential-renew.lock";
  struct Row {
    const char* name;
    bool headless;
    bool held;    // held by another process; else a FIFO stands at the name
    bool expiry;  // due in a day; else no expiry stored
  };
  const std::vector<Row> rows = {
      {"UI, fifo", false, false, true},
      {"UI, fifo, no expiry", false, false, false},
      {"UI, held", false, true, true},
      {"headless, fifo", true, false, true},
      {"headless, fifo, no expiry", true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ready();
    AVAILABILITY_ON = true;
    if (row.expiry)
      identity_["expires_at"] = utc_text_from_unix(now_unix_secs() + 86'400);
    else
      identity_.erase("expires_at");
    test::write_state(data() / "worker-identity.json", identity_);
    fs::remove_all(lock);
    std::optional<test::LockHolder> holder;
    if (row.held) {
      holder.emplace(lock);
      ASSERT_TRUE(holder->held());
    } else {
      ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    }
    const std::string code = row.held ? "renewal_lock_busy" : "renewal_lock_unusable";
    const std::size_t completed = model_.completions().size();
    model_.queue_job(job(), "BLENDER");

    auto reply = tick_on(*this, row.headless, edges());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["status"], "complete") << reply->dump(2);
    EXPECT_EQ((*reply)["may_claim"], true);
    EXPECT_EQ((*reply)["credential_error"], code) << reply->dump(2);
    EXPECT_EQ(model_.completions().size(), completed + 1);
    EXPECT_TRUE(service_.requests_to("POST", kRenew).empty());
    EXPECT_EQ(read_json(data() / "worker-identity.json")["token"], identity_["token"]);
    if (row.held) {
      EXPECT_FALSE(fs::exists(data() / "credential-status.json"));
    } else {
      EXPECT_EQ(read_json(data() / "credential-status.json")["state"], code);
    }
    holder.reset();
    fs::remove_all(lock);
    reset_flags();
  }
}

// A renewal that could not store or harden what it found says so in both ticks'
// replies, whichever of its records it was, and the tick goes on.
TEST_F(WorkerTick, ARenewalRecordThatCannotBeWrittenIsNamedInBothTicks) {
  test::ScopedEnv headless_dir{"QUIBB_FH_DATA_DIR", data().string()};
  const fs::path lock = data() / "credential-renew.lock";
  struct Row {
    const char* name;
    const char* key;          // the reply's name for the failed record
    json renew;               // the service's renewal
    const char* blocked;      // the record's file, a folder in the way; none for the hardening
    bool lock_unusable;       // a FIFO stands at the renewal lock's name
    json value;               // the error, where it is known; else any text
  };
  const std::vector<Row> rows = {
      {"the status of an unusable lock", "credential_status_error", "ok", "credential-status.json", true, nullptr},
      {"the back-off of a failed renewal", "renew_state_error", "error_500", "credential-renew-state.json", false,
       nullptr},
      {"the hardening of a renewed credential", "hardening_error", "ok", nullptr, false, "acl_policy_invalid"},
  };
  for (const bool headless : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(headless ? "headless: " : "UI: ") + row.name);
      ready();
      AVAILABILITY_ON = true;
      identity_["expires_at"] = utc_text_from_unix(now_unix_secs() + 86'400);  // due
      test::write_state(data() / "worker-identity.json", identity_);
      ASSERT_TRUE(test::set_credential_faults(service_.origin(), json{{"renew", row.renew}}));
      fs::remove_all(lock);
      if (row.lock_unusable) {
        ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
      }
      if (row.blocked) fs::create_directories(data() / row.blocked / "in-the-way");
      std::optional<test::ScopedEnv> refused_grant;
      if (!row.blocked) refused_grant.emplace("USERNAME", "Everyone");  // a grant the policy refuses

      auto reply = tick_on(*this, headless, edges());
      refused_grant.reset();
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ((*reply)["ok"], true) << reply->dump(2);
      EXPECT_EQ((*reply)["status"], "available_idle") << reply->dump(2);
      const json error = reply->value(row.key, json());
      if (row.value.is_null()) {
        EXPECT_TRUE(error.is_string() && !error.get<std::string>().empty()) << reply->dump(2);
      } else {
        EXPECT_EQ(error, row.value) << reply->dump(2);
      }
      EXPECT_EQ(service_.requests_to("POST", kRenew).size(), row.lock_unusable ? 0u : 1u);
      if (row.lock_unusable) {
        EXPECT_EQ((*reply)["credential_error"], "renewal_lock_unusable") << reply->dump(2);
      }
      if (row.blocked) {
        EXPECT_EQ(read_json(data() / "worker-identity.json")["token"], identity_["token"]);
        fs::remove_all(data() / row.blocked);
      } else {
        EXPECT_NE(read_json(data() / "worker-identity.json")["token"], identity_["token"]);  // renewed, kept
        paired_ = read_json(data() / "worker-identity.json");  // the service's credential in force now
      }
      fs::remove_all(lock);
      reset_flags();
    }
  }
  ASSERT_TRUE(test::set_credential_faults(service_.origin(), json{{"renew", "ok"}}));
}

// A due renewal answered with a credential id that carries the new token: both ticks
// keep the current credential and go on; the new token is in no file and no reply.
TEST_F(WorkerTick, ARenewedCredentialIdCarryingTheTokenKeepsTheCurrentCredentialInBothTicks) {
  test::ScopedEnv headless_dir{"QUIBB_FH_DATA_DIR", data().string()};
  const std::string renewed = std::string(worker_token_prefix()) + "Rt7s3t9W3m9a1b2c3d4e5f6g7h8i9jKLMN";
  for (const bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless" : "UI");
    ready();
    AVAILABILITY_ON = true;
    identity_["expires_at"] = utc_text_from_unix(now_unix_secs() + 86'400);
    test::write_state(data() / "worker-identity.json", identity_);
    fs::remove(data() / "credential-renew-state.json");
    service_.enqueue("POST", kRenew,
                     Reply::json(200, {{"credential",
                                        {{"token", renewed}, {"credential_id", "cred-" + renewed.substr(20)}}}}));

    auto reply = tick_on(*this, headless, edges());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(service_.requests_to("POST", kRenew).size(), 1u);
    EXPECT_EQ((*reply)["status"], "available_idle") << reply->dump(2);
    const json stored = read_json(data() / "worker-identity.json");
    EXPECT_EQ(stored["token"], identity_["token"]);
    EXPECT_EQ(stored["credential_id"], identity_["credential_id"]);
    EXPECT_EQ(read_json(data() / "credential-renew-state.json")["last_error"], "renew_credential_secret");
    EXPECT_EQ(test::token_forms_in(reply->dump(), renewed), std::vector<std::string>());
    EXPECT_EQ(test::data_folder_needles(data(), test::token_forms(renewed)), std::vector<std::string>());
    reset_flags();
  }
}

// "state-files.lock" held by another process: each tick, and the claim-only mode,
// ends with "state_lock_busy" at its first write, before its claim, though a job
// waits: nothing sent, nothing written.
TEST_F(WorkerTick, AHeldStateLockEndsEveryRoadBeforeItsClaim) {
  test::ScopedEnv headless_dir{"QUIBB_FH_DATA_DIR", data().string()};
  model_.queue_job(job(), "BLENDER");
  for (const char* road : {"UI", "headless", "claim-only"}) {
    SCOPED_TRACE(road);
    AVAILABILITY_ON = true;
    service_.clear_record();
    Result<json> reply;
    {
      test::LockHolder holder(data() / "state-files.lock");
      ASSERT_TRUE(holder.held());
      const auto before = test::folder_snapshot(data());
      const std::string r = road;
      reply = r == "claim-only" ? claim_only_cli(data(), edges()) : tick_on(*this, r == "headless", edges());
      EXPECT_EQ(test::folder_snapshot(data()), before);
    }
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["status"], "state_lock_busy") << reply->dump(2);
    EXPECT_EQ((*reply)["ok"], false);
    EXPECT_EQ((*reply)["may_claim"], false);
    EXPECT_EQ(service_.request_count(), 0u) << "nothing is sent";
    reset_flags();
  }
  AVAILABILITY_ON = true;
  auto released = tick();
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ((*released)["status"], "complete") << released->dump(2);
}

// "jobs/state-files.lock" held by another process from before the tick: the reclaim's
// wait for it ends busy, and so does every road there, before its claim: no claim is
// sent, the job stays queued, "state_lock_busy" after one wait; the claim-only
// mode, which keeps no job folder, never waits for that lock and claims as it does.
TEST_F(WorkerTick, AHeldJobsFolderLockEndsEachTickBeforeItsClaim) {
  test::ScopedEnv headless_dir{"QUIBB_FH_DATA_DIR", data().string()};
  fs::create_directories(data() / "jobs");
  model_.queue_job(job(), "BLENDER");
  for (const bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless" : "UI");
    ready();
    AVAILABILITY_ON = true;
    Result<json> reply;
    std::chrono::steady_clock::duration took{};
    {
      test::LockHolder holder(data() / "jobs" / "state-files.lock");
      ASSERT_TRUE(holder.held());
      test::BoundWitness witness(kStateLockWait);
      const auto start = std::chrono::steady_clock::now();
      reply = tick_on(*this, headless, edges());
      took = std::chrono::steady_clock::now() - start;
      // One wait, not one per gate: a tick that waited twice overruns the bound.
      EXPECT_LT(took, kStateLockWait + witness.slack())
          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["status"], "state_lock_busy") << reply->dump(2);
    EXPECT_EQ((*reply)["ok"], false);
    EXPECT_EQ((*reply)["may_claim"], false);
    EXPECT_TRUE(service_.requests_to("POST", kClaim).empty()) << "no claim is sent";
    EXPECT_TRUE(model_.failures().empty());
    EXPECT_GE(took, kStateLockWait) << "the reclaim waited for the lock";
    reset_flags();
  }
  {
    test::LockHolder holder(data() / "jobs" / "state-files.lock");
    ASSERT_TRUE(holder.held());
    AVAILABILITY_ON = true;
    service_.clear_record();
    auto reply = claim_only_cli(data(), edges());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["status"], "claimed") << reply->dump(2);
    EXPECT_EQ(service_.requests_to("POST", kClaim).size(), 1u);
    EXPECT_FALSE(fs::exists(data() / "jobs" / kJobId));
    reset_flags();
  }
}

// "jobs/state-files.lock" taken by another process once the claim is under way: the job
// it hands out cannot have its folder, run lock and lease, so it is not run: it is
// reported failed at once under its lease, and no folder is left. Both ticks.
TEST_F(WorkerTick, AJobWhoseFolderCannotBeKeptIsReportedFailedAndNotRun) {
  test::ScopedEnv headless_dir{"QUIBB_FH_DATA_DIR", data().string()};
  fs::create_directories(data() / "jobs");
  for (const bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless" : "UI");
    ready();
    AVAILABILITY_ON = true;
    const std::size_t failed = model_.failures().size();
    const std::size_t completed = model_.completions().size();
    model_.queue_job(job(), "BLENDER");
    std::optional<test::LockHolder> holder;
    service_.set_request_observer([&](const test::RecordedRequest& request) {
      if (request.path == kClaim && !holder) holder.emplace(data() / "jobs" / "state-files.lock");
    });
    Result<json> reply = tick_on(*this, headless, edges());
    service_.set_request_observer({});
    ASSERT_TRUE(holder && holder->held());
    holder.reset();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["status"], "failed") << reply->dump(2);
    EXPECT_EQ((*reply)["result"], (json{{"reason", "state_lock_busy"}, {"status", "failed"}}));
    EXPECT_TRUE(service_.requests_to("GET", job_api_path(kJobId, "input")).empty());
    EXPECT_EQ(model_.completions().size(), completed);
    const auto failures = model_.failures();
    ASSERT_EQ(failures.size(), failed + 1);
    EXPECT_EQ(failures.back().job_id, kJobId);
    EXPECT_EQ(failures.back().body, (json{{"failure_code", "workload_failed"}, {"failure_reason", "state_lock_busy"}}));
    const json leased = model_.jobs().back().job;
    EXPECT_EQ(failures.back().request.header("x-quibb-lease-id").value_or(""), leased["lease_id"].get<std::string>());
    EXPECT_TRUE(job_folders(data()).empty());
    reset_flags();
  }
}

// The identity removed while its job runs (the wipe, alone or followed by a pairing
// as another worker, between the completion's answer and the job's end): the job
// completes, but the record of it is not written for the identity that follows.
// Both ticks.
TEST_F(WorkerTick, AJobWhoseIdentityWasRemovedWhileItRanLeavesNoLastJob) {
  test::ScopedEnv headless_dir{"QUIBB_FH_DATA_DIR", data().string()};
  const std::string complete = job_api_path(kJobId, "complete");
  for (const bool headless : {false, true}) {
    for (const bool paired_again : {false, true}) {
      SCOPED_TRACE(std::string(headless ? "headless" : "UI") + (paired_again ? ", paired again" : ", wiped"));
      ready();
      AVAILABILITY_ON = true;
      model_.queue_job(job(), "BLENDER");
      json next = paired_;
      next["worker_id"] = "worker-that-followed";
      service_.set_request_observer([&](const test::RecordedRequest& request) {
        if (request.method != "POST" || request.path != complete) return;
        ASSERT_TRUE(clear_local_identity(data()));
        if (paired_again) test::write_state(data() / "worker-identity.json", next);
      });
      auto reply = tick_on(*this, headless, edges());
      service_.set_request_observer({});
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ((*reply)["status"], "complete") << reply->dump(2);
      EXPECT_FALSE(fs::exists(data() / "last-completed-job.json"));
      reset_flags();
    }
  }
  // The identity kept, its job is recorded.
  ready();
  AVAILABILITY_ON = true;
  model_.queue_job(job(), "BLENDER");
  auto kept = tick();
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)["status"], "complete") << kept->dump(2);
  EXPECT_EQ(read_json(data() / "last-completed-job.json")["job_id"], kJobId);
}

// A record of the job that cannot be written (the device evidence, the render's group,
// the reported mark, "last-completed-job.json") is named in the job's result with the write's error; the
// job itself completes. Both drivers.
TEST_F(WorkerTick, AJobRecordThatCannotBeWrittenIsInTheTicksReply) {
  test::ScopedEnv headless_dir{"QUIBB_FH_DATA_DIR", data().string()};
  for (const bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless" : "UI");
    ready();
    AVAILABILITY_ON = true;
    fs::remove_all(data() / "device-evidence");
    test::write_file(data() / "device-evidence", "not a folder");
    fs::remove_all(data() / "last-completed-job.json");
    fs::create_directories(data() / "last-completed-job.json" / "in-the-way");
    TickEdges with_faults = edges();
    // Before the render starts, the group record's name is taken by a folder; once the
    // upload begins, the reported mark's.
    with_faults.job.render.at_step = [&](std::string_view step) {
      if (step == "render") {
        fs::remove(data() / "jobs" / kJobId / "group.json");  // the record of the mark alone
        fs::create_directories(data() / "jobs" / kJobId / "group.json" / "in-the-way");
      }
      if (step == "upload") fs::create_directories(data() / "jobs" / kJobId / "reported.json" / "in-the-way");
    };
    model_.queue_job(job(), "BLENDER");
    auto reply = tick_on(*this, headless, with_faults);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["status"], "complete") << reply->dump(2);
    const json& errors = (*reply)["result"]["record_errors"];
    ASSERT_TRUE(errors.is_object()) << reply->dump(2);
    EXPECT_EQ(keys_of(errors), (std::vector<std::string>{"device-evidence", "group.json", "last-completed-job.json",
                                                         "reported.json"}));
    for (const auto& [record, error] : errors.items()) {
      EXPECT_TRUE(error.is_string() && !error.get<std::string>().empty()) << record;
    }
    EXPECT_TRUE(job_folders(data()).empty());
    fs::remove_all(data() / "device-evidence");
    fs::remove_all(data() / "last-completed-job.json");
    reset_flags();
  }
}

// A job's self-proof evidence that cannot be written is named in the job's result; the
// job ends as it would have and the evidence stored before stays. Both drivers, a job
// that completes and one whose Blender fails.
TEST_F(WorkerTick, AJobsEvidenceThatCannotBeWrittenIsInTheTicksReply) {
  test::ScopedEnv headless_dir{"QUIBB_FH_DATA_DIR", data().string()};
  for (const bool headless : {false, true}) {
    for (const bool blender_fails : {false, true}) {
      SCOPED_TRACE(std::string(headless ? "headless" : "UI") + (blender_fails ? ", Blender fails" : ", completes"));
      ready();
      AVAILABILITY_ON = true;
      env_.set_scenario(blender_fails ? Scenario().blender({{"exit_code", 3}}) : Scenario());
      const std::string before = test::read_file(data() / "blender-self-proof-evidence.json");
      fs::create_directories(data() / "blender-self-proof-evidence.tmp" / "in-the-way");  // the write's temporary
      model_.queue_job(job(), "BLENDER");
      auto reply = tick_on(*this, headless, edges());
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ((*reply)["status"], blender_fails ? "failed" : "complete") << reply->dump(2);
      const json& errors = (*reply)["result"]["record_errors"];
      ASSERT_TRUE(errors.is_object()) << reply->dump(2);
      EXPECT_EQ(keys_of(errors), std::vector<std::string>{"blender-self-proof-evidence.json"});
      EXPECT_FALSE(errors["blender-self-proof-evidence.json"].get<std::string>().empty());
      EXPECT_EQ(test::read_file(data() / "blender-self-proof-evidence.json"), before);
      fs::remove_all(data() / "blender-self-proof-evidence.tmp");
      reset_flags();
    }
  }
  env_.set_scenario(Scenario());
}

// An update holds availability off, but the off cannot be stored: the update's reply
// says so (the next tick tries again). Both ticks.
TEST_F(WorkerTick, AnUpdatesOffThatCannotBeStoredIsInTheReply) {
  test::ScopedEnv headless_dir{"QUIBB_FH_DATA_DIR", data().string()};
  for (const bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless" : "UI");
    ready();
    AVAILABILITY_ON = true;
    update_under_way();
    fs::create_directories(data() / "availability.tmp" / "in-the-way");  // the write's temporary
    auto reply = tick_on(*this, headless, edges());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["update_blocks_claim"], true) << reply->dump(2);
    ASSERT_TRUE((*reply).contains("availability_error")) << reply->dump(2);
    EXPECT_FALSE((*reply)["availability_error"].get<std::string>().empty());
    EXPECT_TRUE(service_.requests_to("POST", kClaim).empty());
    fs::remove_all(data() / "availability.tmp");
    reset_flags();
  }
}

}  // namespace
}  // namespace qfh::worker_tick_test
