// The readiness inputs gathered from a data directory and the stand-ins, and the
// one readiness code they classify to.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "availability/availability.h"
#include "base/time_text.h"
#include "capability/publish.h"
#include "capability/readiness_inputs.h"
#include "capability/selfproof.h"
#include "core/flags.h"
#include "core/job_env.h"
#include "identity/lifecycle.h"
#include "support/onboarding_fixtures.h"
#include "support/pairing_files.h"
#include "support/runtime_fixtures.h"
#include "support/standins.h"
#include "support/test_env.h"

namespace qfh::readiness_inputs_test {
namespace {

namespace fs = std::filesystem;
using test::Scenario;
using test::StandinEnv;

const std::string kGpu = Scenario::default_gpu().uuid;
constexpr std::uint64_t kNow = 1'800'000'000;
// Twice the minimum, 3,221,225,472 bytes, so the disk check passes unless a test lowers the
// figure.
constexpr std::uint64_t kRoomy = 2 * kReadinessMinFreeBytes;

// The availability and shutdown flags are global to the process, so they are cleared before and
// after each test to keep one test's state out of the next.
class ReadinessGather : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process's first reconcile is spent here, so later ones keep the file.
    test::TempDir warm;
    reconcile_availability(warm.path());
    reset_flags();
  }
  void TearDown() override { reset_flags(); }
  // AVAILABILITY_RECONCILED is left out on purpose of this reset: clearing it would make the next
  // gather a first reconcile again, which SetUp has just used up.
  static void reset_flags() {
    AVAILABILITY_ON = false;
    SHUTDOWN_REQUESTED = false;
  }
  test::ScopedEnv no_distro_{"QUIBB_BENCH_WSL_DISTRO", std::nullopt};
};

// Edges that record the order in which they are reached.
struct Recorder {
  // The list grows over every gather made with the same recorder, so a test that compares the
  // order uses a new recorder for each gather.
  std::vector<std::string> calls;
  DependencySetupPlan plan = test::ready_dependency_plan();
  std::string runtime = "runtime_ready";
  GpuInfo gpu = test::fixture_gpu_info();
  // A Result, so that it can carry a failed query as well as a number of bytes.
  Result<std::uint64_t> free = kRoomy;
  std::uint64_t now = kNow;

  // The callbacks hold a pointer to this recorder, so it must outlive the edges and stay in place.
  // They read the fields when called, so a field changed after edges() still takes effect.
  ReadinessEdges edges() {
    ReadinessEdges e;
    e.dependency_plan = [this](const fs::path&) {
      calls.push_back("plan");
      return plan;
    };
    e.runtime_code = [this](const fs::path&) {
      calls.push_back("runtime");
      return runtime;
    };
    e.gpu = [this] {
      calls.push_back("gpu");
      return gpu;
    };
    e.free_bytes = [this](const fs::path&) {
      calls.push_back("disk");
      return free;
    };
    e.now_unix = [this] {
      calls.push_back("now");
      return now;
    };
    return e;
  }
};

// A qualified, published node with availability on in this process.
void ready_node(const fs::path& data_dir, std::uint64_t now = now_unix_secs()) {
  // The files must agree with each other: the publication is built from the same identity, and the
  // evidence describes the same default GPU. A mismatch would end in another code than
  // available_idle.
  const json identity = test::fixture_identity();
  test::write_state(data_dir / "worker-identity.json", identity);
  test::write_state(self_proof_evidence_path(data_dir), test::fixture_evidence());
  // The publication is stamped with age 0 at the given time. Tests that gather with a Recorder
  // pass kNow, because its clock stands there; the default suits edges that read the real clock.
  test::write_state(capability_publication_path(data_dir), test::fixture_publication(identity, 0, now));
  // Storing the setting also turns on AVAILABILITY_ON in this process, which the readiness check
  // needs besides the file. A failed assertion here leaves only this helper, not the calling test.
  ASSERT_TRUE(store_availability(data_dir, true));
}

TEST_F(ReadinessGather, AvailableIdleOnlyWhenEveryInputAllowsIt) {
  struct Case {
    const char* name;
    Scenario scenario;
    // Changes the ready node: its data directory, the identity passed, the current uuid, the edges.
    std::function<void(const fs::path&, std::optional<json>&, std::string&, ReadinessEdges&)> change;
    const char* code;
  };
  const auto none = [](const fs::path&, std::optional<json>&, std::string&, ReadinessEdges&) {};
  // Some cases also fix precedence. With WSL missing and a restart pending the answer is
  // restart_required, while WSL missing alone gives blocked_dependency.
  const std::vector<Case> cases = {
      {"every input allows it", Scenario(), none, "available_idle"},
      {"no identity", Scenario(),
       [](const fs::path&, std::optional<json>& id, std::string&, ReadinessEdges&) { id.reset(); },
       "unpaired"},
      {"no identity, a pairing code pending", Scenario(),
       [](const fs::path& d, std::optional<json>& id, std::string&, ReadinessEdges&) {
         // The identity has to go as well, because a pending file next to an identity is ignored.
         id.reset();
         test::write_file(d / "pairing-pending.json", R"({"pairing_code":"ABCD-1234"})");
       },
       "pairing_pending"},
      {"credential revoked", Scenario(),
       [](const fs::path& d, std::optional<json>&, std::string&, ReadinessEdges&) {
         test::write_file(d / "credential-status.json", R"({"state":"credential_revoked"})");
       },
       "re_pair_required"},
      {"restart pending", Scenario().wsl_not_installed().restart_pending(), none, "restart_required"},
      {"WSL missing", Scenario().wsl_not_installed(), none, "blocked_dependency"},
      {"no GPU", Scenario().no_gpu(),
       [](const fs::path&, std::optional<json>&, std::string& uuid, ReadinessEdges&) { uuid.clear(); },
       "blocked_dependency"},
      {"a blank current uuid", Scenario(),
       [](const fs::path&, std::optional<json>&, std::string& uuid, ReadinessEdges&) { uuid = "  "; },
       "blocked_dependency"},
      {"the identity names another GPU", Scenario(),
       [](const fs::path& d, std::optional<json>& id, std::string&, ReadinessEdges&) {
         id = test::fixture_identity(Scenario::second_gpu().uuid);
         // The file is rewritten together with the argument, so that the two copies of the
         // identity do not disagree and the GPU is the only difference.
         test::write_state(d / "worker-identity.json", *id);
       },
       "gpu_identity_changed_requalification_required"},
      {"the evidence names another model", Scenario(),
       [](const fs::path& d, std::optional<json>&, std::string&, ReadinessEdges&) {
         test::StandinGpu other = Scenario::second_gpu();
         // The second GPU's evidence is given the current uuid, so the uuid comparison passes and
         // only the model name can cause the result.
         other.uuid = kGpu;
         test::write_state(self_proof_evidence_path(d), test::fixture_evidence(other));
       },
       "gpu_identity_changed_requalification_required"},
      {"no qualification bound", Scenario(),
       [](const fs::path& d, std::optional<json>& id, std::string&, ReadinessEdges&) {
         // The empty second argument leaves the qualification reference blank; the GPU still
         // matches.
         id = test::fixture_identity(kGpu, "");
         test::write_state(d / "worker-identity.json", *id);
       },
       "paired_unqualified"},
      {"never published", Scenario(),
       [](const fs::path& d, std::optional<json>&, std::string&, ReadinessEdges&) {
         fs::remove(capability_publication_path(d));
       },
       "qualified_capability_unpublished"},
      {"published for another worker", Scenario(),
       [](const fs::path& d, std::optional<json>&, std::string&, ReadinessEdges&) {
         json other = test::fixture_identity();
         // Only the worker id differs, so a publication counts just for the worker it was made
         // for, even when it is recent and names the right GPU.
         other["worker_id"] = "wrk-other";
         test::write_state(capability_publication_path(d), test::fixture_publication(other));
       },
       "qualified_capability_unpublished"},
      {"the last proof render failed", Scenario(),
       [](const fs::path& d, std::optional<json>&, std::string&, ReadinessEdges&) {
         test::write_state(self_proof_evidence_path(d),
                           test::fixture_evidence(Scenario::default_gpu(), "FAIL"));
       },
       "qualified_capability_unpublished"},
      {"published 721 seconds ago", Scenario(),
       [](const fs::path& d, std::optional<json>& id, std::string&, ReadinessEdges&) {
         // The real clock is used here, and time passing during the test only makes the record
         // older, so 721 stays past the limit. The exact limit of 720 is tested with a fixed clock
         // in PublicationFreshness.
         test::write_state(capability_publication_path(d), test::fixture_publication(*id, 721));
       },
       "capability_stale"},
      {"availability written off", Scenario(),
       [](const fs::path& d, std::optional<json>&, std::string&, ReadinessEdges&) {
         // The stored setting and the process flag must both be on. This case switches off the
         // stored one, and the next clears the flag.
         ASSERT_TRUE(write_availability(d, false));
       },
       "qualified_unavailable"},
      {"availability not turned on in this process", Scenario(),
       [](const fs::path&, std::optional<json>&, std::string&, ReadinessEdges&) { AVAILABILITY_ON = false; },
       "qualified_unavailable"},
      {"shutting down", Scenario(),
       [](const fs::path&, std::optional<json>&, std::string&, ReadinessEdges&) {
         SHUTDOWN_REQUESTED = true;
       },
       "qualified_unavailable"},
      {"too little free space", Scenario(),
       [](const fs::path&, std::optional<json>&, std::string&, ReadinessEdges& e) {
         // One byte under the minimum is already too little, since the minimum itself is accepted.
         e.free_bytes = [](const fs::path&) -> Result<std::uint64_t> { return kReadinessMinFreeBytes - 1; };
       },
       "insufficient_disk"},
      {"the free-space query fails", Scenario(),
       [](const fs::path&, std::optional<json>&, std::string&, ReadinessEdges& e) {
         // An unknown amount of space is treated like too little, so a failed query never lets the
         // node report itself available.
         e.free_bytes = [](const fs::path&) -> Result<std::uint64_t> { return fail("disk_query_failed"); };
       },
       "insufficient_disk"},
      {"no runtime", Scenario(),
       [](const fs::path& d, std::optional<json>&, std::string&, ReadinessEdges&) {
         fs::remove_all(d / "runtime");
       },
       "runtime_missing"},
      {"a damaged runtime", Scenario(),
       [](const fs::path& d, std::optional<json>&, std::string&, ReadinessEdges&) {
         // The good runtime seeded by the loop is removed first, so the damaged one is not mixed
         // with its files.
         fs::remove_all(d / "runtime");
         test::seed_runtime(d, "wrong_version");
       },
       "runtime_invalid"},
  };
  for (const auto& c : cases) {
    StandinEnv env(c.scenario);
    const fs::path data = env.data_dir();
    test::seed_runtime(data);
    ready_node(data);
    std::optional<json> identity = test::fixture_identity();
    std::string uuid = kGpu;
    ReadinessEdges edges;
    // A fixed figure keeps the result independent of the disk the test runs on. It is set before
    // the change, so the disk cases can override it.
    edges.free_bytes = [](const fs::path&) -> Result<std::uint64_t> { return kRoomy; };
    c.change(data, identity, uuid, edges);
    EXPECT_EQ(capability_readiness_reason(data, identity, uuid, edges), c.code) << c.name;
    EXPECT_TRUE(env.refusals().empty()) << c.name;
    // A case may have set SHUTDOWN_REQUESTED, and ready_node turns only availability back on, so
    // without this reset the flag would carry over into the following cases.
    reset_flags();
  }
}

TEST_F(ReadinessGather, APendingRemoteRevokeAnswersBeforeAnythingRunsOrIsWritten) {
  // The answer must not depend on whether an identity is still there, so both states are tried.
  for (bool with_identity : {true, false}) {
    StandinEnv env;
    const fs::path data = env.data_dir();
    ready_node(data);
    ASSERT_TRUE(write_remove_pending_remote_revoke(data, test::kFixtureWorkerId, "cred-93d0"));
    // With the file gone, its return would show that a reconcile took place. The list of names is
    // taken after this, once the setup has finished writing.
    fs::remove(data / "availability.json");
    const std::vector<std::string> files = test::sorted_names(data);
    env.clear_log();
    AVAILABILITY_RECONCILED = false;  // a first reconcile would write availability.json

    Recorder recorder;
    const std::optional<json> identity =
        with_identity ? std::optional<json>(test::fixture_identity()) : std::nullopt;
    EXPECT_EQ(capability_readiness_reason(data, identity, kGpu), "remove_pending_remote_revoke");
    EXPECT_EQ(capability_readiness_reason(data, identity, kGpu, recorder.edges()),
              "remove_pending_remote_revoke");
    // The gather itself returns nothing while a remote revoke is pending, so callers must test the
    // result before reading it.
    EXPECT_FALSE(gather_readiness_inputs(data, identity, kGpu));
    EXPECT_TRUE(env.runs().empty()) << with_identity;
    EXPECT_TRUE(recorder.calls.empty()) << with_identity;
    EXPECT_EQ(test::sorted_names(data), files) << with_identity;
    EXPECT_FALSE(AVAILABILITY_RECONCILED.load());
    // Put back by hand, because reset_flags leaves this flag alone.
    AVAILABILITY_RECONCILED = true;
  }
}

TEST_F(ReadinessGather, SideEffectsRunInTheirFixedOrder) {
  test::TempDir dir;
  ready_node(dir.path(), kNow);
  Recorder with;
  ASSERT_TRUE(gather_readiness_inputs(dir.path(), test::fixture_identity(), kGpu, with.edges()));
  // Dependencies, runtime, publication age, credential expiry, disk, then the GPU model.
  EXPECT_EQ(with.calls, (std::vector<std::string>{"plan", "runtime", "now", "now", "disk", "gpu"}));

  // Without an identity: no publication, credential or GPU model is looked at.
  Recorder without;
  ASSERT_TRUE(gather_readiness_inputs(dir.path(), std::nullopt, kGpu, without.edges()));
  // The clock is not read at all here: both readings belong to the publication age and the
  // credential expiry, which need an identity.
  EXPECT_EQ(without.calls, (std::vector<std::string>{"plan", "runtime", "disk"}));

  // The backfill asks the GPU after the runtime check and before the credential.
  fs::remove(self_proof_evidence_path(dir.path()));
  // Removing the evidence is what triggers the backfill, and this record of a completed render is
  // its source. The details sit under "result" here; EvidenceGpuIsTakenFromBeforeTheBackfill has
  // them at the top level, and both forms are accepted.
  test::write_file(dir / "worker-tick.json",
                   R"({"ok": true, "result": {"status": "complete", "backend": "CUDA",
      "blender": "Blender 4.1.1", "runtime_ms": 42000, "rendered_file_count": 1}})");
  Recorder backfill;
  ASSERT_TRUE(gather_readiness_inputs(dir.path(), test::fixture_identity(), kGpu, backfill.edges()));
  // The early "gpu" call is the backfill's own; the last one, for the current model, still follows
  // as before.
  EXPECT_EQ(backfill.calls,
            (std::vector<std::string>{"plan", "runtime", "gpu", "now", "now", "disk", "gpu"}));
}

TEST_F(ReadinessGather, EvidenceGpuIsTakenFromBeforeTheBackfill) {
  test::TempDir dir;
  ready_node(dir.path(), kNow);
  fs::remove(self_proof_evidence_path(dir.path()));
  test::write_file(dir / "worker-tick.json", R"({"status": "complete", "backend": "CUDA",
      "blender": "Blender 4.1.1", "runtime_ms": 42000, "rendered_file_count": 1})");
  Recorder r;
  // The evidence's GPU fields are read before the backfill writes the file, so this first gather
  // compares an empty uuid with kGpu and reports a changed GPU.
  const auto first = gather_readiness_inputs(dir.path(), test::fixture_identity(), kGpu, r.edges());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->self_proof_ok);  // the backfilled evidence proves the GPU
  EXPECT_EQ(first->evidence_gpu_uuid, "");
  EXPECT_EQ(first->evidence_gpu_model, "");
  EXPECT_EQ(classify_readiness(*first), "gpu_identity_changed_requalification_required");
  ASSERT_TRUE(fs::exists(self_proof_evidence_path(dir.path())));

  // Nothing is changed between the two gathers. The second finds the file that the first wrote, so
  // the same node now comes out as available_idle.
  const auto second = gather_readiness_inputs(dir.path(), test::fixture_identity(), kGpu, r.edges());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->evidence_gpu_uuid, kGpu);
  EXPECT_EQ(second->evidence_gpu_model, Scenario::default_gpu().name);
  EXPECT_EQ(classify_readiness(*second), "available_idle");
}

TEST_F(ReadinessGather, PublicationFreshness) {
  test::TempDir dir;
  ready_node(dir.path(), kNow);
  const json identity = test::fixture_identity();
  struct Case {
    const char* name;
    json publication;
    bool published;
    bool fresh;
  };
  json zero_time = test::fixture_publication(identity, 0, kNow);
  // A published_unix of 0 counts as no time, so reported_at is used instead: kNow - 100 gives an
  // age of 100 seconds, within the limit of 720.
  zero_time["published_unix"] = 0;
  zero_time["reported_at"] = utc_text_from_unix(kNow - 100);
  json not_published = test::fixture_publication(identity, 0, kNow);
  not_published["capability_published"] = false;
  json text_flag = not_published;
  // Only a real boolean true counts as published; the text "true" does not.
  text_flag["capability_published"] = "true";
  json no_time = test::fixture_publication(identity, 0, kNow);
  // With both times removed the age is unknown. The record still counts as published, but not as
  // fresh.
  no_time.erase("published_unix");
  no_time.erase("reported_at");
  // The limit is inclusive: 720 seconds is fresh and 721 is not. A time 5000 seconds ahead is
  // fresh too, so the age must not be a plain unsigned difference, which would wrap to a huge
  // number.
  const std::vector<Case> cases = {
      {"720 seconds old", test::fixture_publication(identity, 720, kNow), true, true},
      {"721 seconds old", test::fixture_publication(identity, 721, kNow), true, false},
      {"in the future", test::fixture_publication(identity, 0, kNow + 5000), true, true},
      {"reported_at when published_unix is 0", zero_time, true, true},
      {"no time at all", no_time, true, false},
      {"capability_published false", not_published, false, false},
      {"capability_published as a text", text_flag, false, false},
      {"a record that is no object", json::array({1}), false, false},
  };
  for (const auto& c : cases) {
    test::write_state(capability_publication_path(dir.path()), c.publication);
    Recorder r;
    const auto in = gather_readiness_inputs(dir.path(), identity, kGpu, r.edges());
    ASSERT_TRUE(in) << c.name;
    EXPECT_EQ(in->capability_published, c.published) << c.name;
    EXPECT_EQ(in->capability_fresh, c.fresh) << c.name;
  }
  // A file that cannot be parsed acts like one that is absent: no published flag, an empty worker
  // id and the code for an unpublished capability.
  test::write_file(capability_publication_path(dir.path()), "{not json");
  Recorder r;
  const auto broken = gather_readiness_inputs(dir.path(), identity, kGpu, r.edges());
  EXPECT_FALSE(broken->capability_published);
  EXPECT_EQ(broken->published_worker_id, "");
  EXPECT_EQ(classify_readiness(*broken), "qualified_capability_unpublished");
}

TEST_F(ReadinessGather, FlagsAndTextsOfOneSnapshot) {
  test::TempDir dir;
  ready_node(dir.path(), kNow);
  test::write_file(dir / "pairing-pending.json", "{}");
  Recorder r;
  // The blanks around the name, and the one before the uuid below, check that the snapshot keeps
  // both texts as given; any trimming has to happen when they are compared.
  r.gpu.name = "  NVIDIA GeForce RTX 4090 ";
  r.plan.reason = "nvidia_wsl_missing";
  r.plan.ready = false;
  r.runtime = "runtime_missing";
  const auto in = gather_readiness_inputs(dir.path(), test::fixture_identity(), " " + kGpu, r.edges());
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->paired);
  EXPECT_FALSE(in->pairing_pending);  // an identity outweighs the pending file
  EXPECT_TRUE(in->credential_ok);
  EXPECT_TRUE(in->gpu_present);
  EXPECT_TRUE(in->available);
  EXPECT_TRUE(in->not_shutting_down);
  EXPECT_FALSE(in->dependencies_ready);
  EXPECT_EQ(in->dependency_code, "blocked_dependency");
  EXPECT_EQ(in->runtime_code, "runtime_missing");
  EXPECT_EQ(in->fqual_ref, test::kFixtureFqualRef);
  EXPECT_EQ(in->identity_worker_id, test::kFixtureWorkerId);
  EXPECT_EQ(in->published_worker_id, test::kFixtureWorkerId);
  EXPECT_EQ(in->identity_gpu_uuid, kGpu);
  EXPECT_EQ(in->published_gpu_uuid, kGpu);
  EXPECT_EQ(in->current_gpu_uuid, " " + kGpu);  // unchanged
  EXPECT_EQ(in->current_gpu_model, "  NVIDIA GeForce RTX 4090 ");

  // Four reasons pass through unchanged, and the others tried here, the empty one included, become
  // blocked_dependency. plan.ready is still false from above, so "ready" in the first row shows
  // that the code follows the reason and not that flag.
  const std::vector<std::pair<std::string, std::string>> reasons = {
      {"ready", "ready"},
      {"restart_required", "restart_required"},
      {"runtime_invalid", "runtime_invalid"},
      {"runtime_missing", "runtime_missing"},
      {"wsl_missing", "blocked_dependency"},
      {"python_missing", "blocked_dependency"},
      {"", "blocked_dependency"},
  };
  for (const auto& [reason, code] : reasons) {
    r.plan.reason = reason;
    EXPECT_EQ(gather_readiness_inputs(dir.path(), std::nullopt, kGpu, r.edges())->dependency_code, code)
        << reason;
  }

  // Without an identity the pending file counts; the GPU flag is the plan's alone.
  r.plan.nvidia_windows_present = true;
  // Missing identity affects the flags differently: the credential counts as fine because there is
  // none to fail, while availability is off even though the stored setting and the process flag
  // are both on.
  const auto unpaired = gather_readiness_inputs(dir.path(), std::nullopt, "", r.edges());
  EXPECT_TRUE(unpaired->pairing_pending);
  EXPECT_TRUE(unpaired->gpu_present);
  EXPECT_TRUE(unpaired->credential_ok);
  EXPECT_FALSE(unpaired->available);
  EXPECT_FALSE(unpaired->self_proof_ok);
  EXPECT_EQ(unpaired->fqual_ref, "");
  EXPECT_EQ(unpaired->current_gpu_model, "");
  // The last reason tried was empty and the runtime is still missing, so a pending pairing
  // outranks both a blocked dependency and a missing runtime.
  EXPECT_EQ(classify_readiness(*unpaired), "pairing_pending");
}

TEST_F(ReadinessGather, DiskThresholdAndTheRealQuery) {
  test::TempDir dir;
  ready_node(dir.path(), kNow);
  for (const auto& [bytes, ok] : std::vector<std::pair<std::uint64_t, bool>>{
           {kReadinessMinFreeBytes, true}, {kReadinessMinFreeBytes - 1, false}, {0, false}}) {
    Recorder r;
    r.free = bytes;
    EXPECT_EQ(gather_readiness_inputs(dir.path(), test::fixture_identity(), kGpu, r.edges())->disk_ok, ok)
        << bytes;
  }
  // Pins the constant to 1.5 times 2^30 bytes, so a change to the limit has to be made here as
  // well.
  EXPECT_EQ(kReadinessMinFreeBytes, 1'610'612'736u);

  Recorder r;
  ReadinessEdges real_disk = r.edges();
  // An empty edge falls back to the built-in query, which is how the default edges reach the real
  // disk.
  real_disk.free_bytes = nullptr;
  const auto free = disk_free_bytes(dir.path());
  ASSERT_TRUE(free);
  // Only the side of the limit is compared, not the number of bytes, because free space can move
  // between the two queries.
  EXPECT_EQ(gather_readiness_inputs(dir.path(), std::nullopt, kGpu, real_disk)->disk_ok,
            *free >= kReadinessMinFreeBytes);
}

TEST_F(ReadinessGather, AnExpiredCredentialIsRecordedAsItIsChecked) {
  test::TempDir dir;
  ready_node(dir.path(), kNow);
  json identity = test::fixture_identity();
  // One second before kNow, so the credential has just expired by the recorder's clock.
  identity["expires_at"] = utc_text_from_unix(kNow - 1);
  test::write_state(dir / "worker-identity.json", identity);
  Recorder r;
  EXPECT_EQ(capability_readiness_reason(dir.path(), identity, kGpu, r.edges()), "re_pair_required");
  // Asking for the reason also writes this file: the gather stores the expired state while
  // checking it, so reading readiness is not free of side effects.
  EXPECT_EQ(test::read_json(dir / "credential-status.json")["state"], "re_pair_required");
}

}  // namespace
}  // namespace qfh::readiness_inputs_test
