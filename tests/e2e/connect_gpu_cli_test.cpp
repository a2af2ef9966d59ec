// --connect-gpu with the real binary over fixture data directories, the GPU seen
// through the nvidia-smi and wsl.exe stand-ins.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capability/onboarding.h"
#include "core/secret_guard.h"
#include "identity/lifecycle.h"
#include "support/node_process.h"
#include "support/onboarding_fixtures.h"
#include "support/pairing_files.h"
#include "support/standins.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Scenario;
using test::StandinEnv;

// The view of an unpaired PC with the stand-ins' default GPU.
json unpaired_view() {
  const test::StandinGpu gpu = Scenario::default_gpu();
  // The whole reply, so a case names only what differs from it. The test compares complete
  // objects, so a key added to the reply or dropped from it fails every case. usd_earned is null,
  // not zero or an empty string, while there are no earnings to show.
  return json{{"gpu_uuid", gpu.uuid},
              {"gpu_model", gpu.name},
              {"vram", gpu.memory_total},
              {"driver", gpu.driver_version},
              {"execution_backend", "CUDA"},
              {"paired", false},
              {"account_display", ""},
              {"benchmark_verified", false},
              {"qualification_match", false},
              {"qualification_foreign", false},
              {"available", false},
              {"may_claim", false},
              {"onboarding_status", "unpaired"},
              {"job_phase", "idle"},
              {"job_in_flight", false},
              {"last_job_id", ""},
              {"receipt_id", ""},
              {"receipt_verified", false},
              {"usd_earned", nullptr}};
}

// The result file's text after one --connect-gpu run.
std::string connect_gpu(StandinEnv& env) {
  const fs::path out = env.root() / "connect.json";
  // The path is the same for every run in one environment, so a reply left by an earlier run has
  // to go first. Otherwise it could pass for this run's answer.
  fs::remove(out);
  const test::RunResult r = test::run_node({.args = {"--connect-gpu", out.string()},
                                            .env = test::node_env(env, env.data_dir()),
                                            .cwd = env.root()});
  EXPECT_EQ(r.code, 0) << r.err;
  // The reply goes to the file alone. These checks are EXPECT because ASSERT needs a void
  // function, so a failed run is reported but not stopped here.
  EXPECT_EQ(r.out, "");
  return test::read_file(out);
}

TEST(ConnectGpuCli, FixtureDataDirectories) {
  const test::StandinGpu other = Scenario::second_gpu();
  struct Case {
    const char* name;
    Scenario scenario;
    std::function<void(const fs::path& data_dir)> prepare;
    json changes;  // keys that differ from the unpaired view
  };
  // The GPU changed case lists no driver, so it holds only while both fixture GPUs have the same
  // driver_version. It leaves benchmark_verified and qualification_match false, since a
  // qualification stored for another GPU does not count for this one.
  const std::vector<Case> cases = {
      {"unpaired", Scenario(), [](const fs::path&) {}, json::object()},
      {"pending code",
       Scenario(),
       [](const fs::path& d) {
         // The expiry lies far ahead, so the code is still pending whenever the test runs. paired
         // stays false, and neither the code nor the session id is part of the expected reply.
         test::write_state(d / "pairing-pending.json", json{{"pairing_code", "QX7-2KD"},
                                                            {"pairing_session_id", "ps-1"},
                                                            {"expires_at", "2099-01-01T00:00:00Z"}});
       },
       {{"onboarding_status", "pairing_pending"}}},
      {"paired unqualified",
       Scenario(),
       [](const fs::path& d) {
         // An identity for the GPU in use is enough for paired and the account name, but not for
         // benchmark_verified or qualification_match.
         test::write_state(d / "worker-identity.json",
                           test::fixture_identity(Scenario::default_gpu().uuid, ""));
       },
       {{"paired", true}, {"account_display", "Ada Owner"}, {"onboarding_status", "paired_unqualified"}}},
      {"qualified and published",
       Scenario(),
       [](const fs::path& d) {
         test::write_qualified_node(d);
         test::write_state(d / "availability.json", json{{"available", true}});  // a previous run's choice
       },
       {{"paired", true},
        {"account_display", "Ada Owner"},
        {"benchmark_verified", true},
        {"qualification_match", true},
        {"onboarding_status", "qualified_unavailable"}}},
      {"GPU changed",
       Scenario().windows_gpus({other}).wsl_gpus({other}),
       [](const fs::path& d) { test::write_qualified_node(d); },
       {{"gpu_uuid", other.uuid},
        {"gpu_model", other.name},
        {"vram", other.memory_total},
        {"paired", true},
        {"account_display", "Ada Owner"},
        {"qualification_foreign", true},
        {"onboarding_status", "gpu_identity_changed_requalification_required"}}},
      {"last job with receipt",
       Scenario(),
       [](const fs::path& d) {
         test::write_qualified_node(d);
         // The record comes from the program's own builder, so the file has the shape the node
         // reads. The input is untidy on purpose of the check: the id " r1 " is expected as "r1",
         // and 1234 cents as the string "12.34".
         const auto record = build_last_job_record(
             "job-0001", json::parse(R"({"receipt": {"id": " r1 ", "verification_state": "VERIFIED"},
                                         "earned_cents": 1234})"));
         // A failure here returns from the lambda only, so the loop still runs the binary for this
         // case.
         ASSERT_TRUE(record);
         test::write_state(last_job_record_path(d), *record);
       },
       {{"paired", true},
        {"account_display", "Ada Owner"},
        {"benchmark_verified", true},
        {"qualification_match", true},
        {"onboarding_status", "qualified_unavailable"},
        {"last_job_id", "job-0001"},
        {"receipt_id", "r1"},
        {"receipt_verified", true},
        {"usd_earned", "12.34"}}},
  };
  for (const auto& c : cases) {
    // A new sandbox for each case, so no stored file carries over to the next. The data directory
    // must be filled before the binary starts.
    StandinEnv env(c.scenario);
    c.prepare(env.data_dir());
    json want = unpaired_view();
    // update replaces whole top-level values and adds unknown keys, so a misspelled key in a case
    // makes the comparison fail.
    want.update(c.changes);
    const std::string text = connect_gpu(env);
    const json view = json::parse(text);
    EXPECT_EQ(view, want) << c.name;
    // Guards the expected view as well: a key added to both the reply and unpaired_view would pass
    // the comparison above but not this count.
    EXPECT_EQ(view.size(), 19u) << c.name;
    // The raw text is searched, not the parsed view, so a token is found in whatever key or value
    // it sits.
    EXPECT_EQ(text.find(test::fixture_token()), std::string::npos) << c.name;
    EXPECT_EQ(text.find(std::string(worker_token_prefix())), std::string::npos) << c.name;
    EXPECT_TRUE(env.refusals().empty()) << c.name;
    // A query changes no switch: one stored on (a running desktop's) stays on, and
    // without one the reconcile stores off.
    const json stored = test::read_json(env.data_dir() / "availability.json");
    // c.name is a char pointer, so the std::string makes this a comparison of text. Renaming that
    // case means changing the name here too.
    EXPECT_EQ(stored["available"], c.name == std::string("qualified and published")) << c.name;
  }
}

// --connect-gpu beside a desktop node whose switch is on: the stored switch stays
// on, and the reply (this process's own view) says unavailable.
TEST(ConnectGpuCli, LeavesAStoredSwitchThatIsOnAsItIs) {
  StandinEnv env;
  test::write_qualified_node(env.data_dir());
  const json on{{"available", true}, {"schema", "quibb.framehopper-availability.v1"}};
  test::write_state(env.data_dir() / "availability.json", on);
  const std::string before = test::read_file(env.data_dir() / "availability.json");
  // The second run starts from what the first one left, so a change that shows only on a repeated
  // query is caught as well.
  for (int run = 0; run < 2; ++run) {
    const json view = json::parse(connect_gpu(env));
    EXPECT_EQ(view["available"], false) << run;
    EXPECT_EQ(view["onboarding_status"], "qualified_unavailable") << run;
    // Compares bytes, so even a rewrite with the same value in another layout fails.
    EXPECT_EQ(test::read_file(env.data_dir() / "availability.json"), before) << run;
  }
}

TEST(ConnectGpuCli, NoGpuAndAPendingRemoval) {
  StandinEnv env(Scenario().no_gpu());
  test::write_qualified_node(env.data_dir());
  json want = unpaired_view();
  // The pairing is still shown without a GPU, but the stored qualification is not.
  // qualification_foreign stays false too: a missing GPU is not treated as a changed one.
  want.update({{"gpu_uuid", ""},
               {"gpu_model", ""},
               {"vram", ""},
               {"driver", ""},
               {"execution_backend", ""},
               {"paired", true},
               {"account_display", "Ada Owner"},
               {"onboarding_status", "blocked_dependency"}});
  EXPECT_EQ(json::parse(connect_gpu(env)), want);

  // Written into the same data directory with the GPU still absent, so the next run shows that a
  // pending removal takes precedence over blocked_dependency.
  ASSERT_TRUE(write_remove_pending_remote_revoke(env.data_dir(), test::kFixtureWorkerId, "cred-93d0"));
  EXPECT_EQ(json::parse(connect_gpu(env))["onboarding_status"], "remove_pending_remote_revoke");
}

}  // namespace
}  // namespace qfh
