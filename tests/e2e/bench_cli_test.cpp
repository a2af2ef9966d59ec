// --bench-preflight and --bench-v6 with the real binary: the stand-ins' WSL and the
// fake Blender, the worker model as the service, data and cache paths with a blank.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "identity/record.h"
#include "job_runtime/runtime.h"
#include "payload_pins.h"
#include "support/runtime_fixtures.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/worker_model.h"
#include "support/worker_model_credentials.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;

class BenchCli : public testing::Test {
 protected:
  void SetUp() override {
    // Built here and not in a member initializer, because a derived fixture changes `options_` in
    // its constructor, which runs before SetUp.
    model_ = std::make_unique<test::WorkerModel>(options_);
    model_->attach(service_);
    fs::create_directories(data_dir_);
    // The archive in the per-user benchmark cache, where the program looks first.
    test::ScopedEnv local("LOCALAPPDATA", local_dir_.string());
    // The cache path is worked out in this process, so LOCALAPPDATA has to name the same folder
    // that mode() later hands to the child; otherwise the program would look for the archive
    // elsewhere.
    auto cache = runtime_archive_cache_path();
    ASSERT_TRUE(cache) << cache.error();
    fs::copy_file(test::fixture_archive("good"), *cache);
  }

  // Gives the node an identity and a runtime, the two things --bench-v6 needs beyond the base
  // fixture. The preflight tests do without it.
  void pair_and_seed() {
    test::ScopedEnv base("QUIBB_API_BASE", service_.origin());
    auto paired = test::pair_node_with_model(data_dir_, *model_);
    ASSERT_TRUE(paired) << paired.error();
    token_ = (*paired)["token"];
    test::seed_runtime(data_dir_);
  }

  json mode(const std::string& option, std::vector<std::string> extra = {}) {
    // Later entries win and a leading "-" unsets a name. `extra` is therefore appended last:
    // PreflightFailures can pass "-QUIBB_FH_DATA_DIR" and take back the value set just below.
    std::vector<std::string> vars = env_.env_entries();
    for (const std::string& v : {"QUIBB_FH_DATA_DIR=" + data_dir_.string(), "LOCALAPPDATA=" + local_dir_.string(),
                                 "QUIBB_API_BASE=" + service_.origin(), std::string("-QUIBB_BENCH_WSL_DISTRO"),
                                 std::string("-QUIBB_WORKER_TICK_OUT")})
      vars.push_back(v);
    vars.insert(vars.end(), extra.begin(), extra.end());
    const fs::path out = env_.root() / "reply.json";
    fs::remove(out);
    const auto run = test::run_program(test::node_exe(), {option, out.string()}, vars, env_.root());
    // Failures the mode reports are in the reply's `error`; the exit code is 0 for those too.
    EXPECT_EQ(run.code, 0) << run.err;
    return json::parse(test::read_file(out));
  }

  // Has to stay ahead of the two paths, whose initializers call env_.root(); members are
  // initialized in the order of their declaration.
  test::StandinEnv env_;
  fs::path data_dir_ = env_.root() / "data dir";
  fs::path local_dir_ = env_.root() / "local app";
  test::WorkerModel::Options options_;
  test::ServiceDouble service_;
  std::unique_ptr<test::WorkerModel> model_;
  std::string token_;
};

TEST_F(BenchCli, PreflightIsReady) {
  const json reply = mode("--bench-preflight");
  EXPECT_EQ(reply, (json{{"distro", "Ubuntu"},
                         {"ok", true},
                         {"owned_kit", "$HOME/.quibb/framehopper/bench-v6/kit"},
                         {"reason", "Quibb Bench is ready."},
                         {"stage", "ready"}}));
  EXPECT_TRUE(fs::exists(env_.distro_home() / ".quibb/framehopper/bench-v6/kit/runtime/blender-4.1.1-linux-x64/blender"));
}

TEST_F(BenchCli, PreflightFailures) {
  env_.set_scenario(test::Scenario().python3_missing());
  json reply = mode("--bench-preflight");
  EXPECT_EQ(reply["error"], "python3_missing") << reply.dump(2);
  EXPECT_THAT(reply["output"].get<std::string>(), HasSubstr("FAIL:python3_missing"));

  // Restores the default scenario, so the next failure comes from the missing folders and not from
  // python3.
  env_.set_scenario(test::Scenario());
  reply = mode("--bench-preflight", {"-QUIBB_FH_DATA_DIR", "-APPDATA"});
  EXPECT_EQ(reply["error"], "network_failure");
  EXPECT_EQ(reply["stage"], "network_failure");
}

TEST_F(BenchCli, BenchV6QualifiesTheGpu) {
  pair_and_seed();
  const json reply = mode("--bench-v6");
  ASSERT_EQ(reply["ok"], true) << reply.dump(2);
  EXPECT_TRUE(reply["qualification_id"].is_string());
  // Qualifying does not turn availability on: the node is qualified, yet it may not claim.
  EXPECT_EQ(reply["onboarding_status"], "qualified_unavailable");
  EXPECT_EQ(reply["may_claim"], false);
  // Reads the identity back from disk to show that the new qualification was stored as well as
  // reported.
  const json identity = json::parse(test::read_file(worker_identity_path(data_dir_)));
  EXPECT_EQ(identity["fqual_ref"], reply["qualification_id"]);
  // Exactly one submission, so a result sent twice would fail here.
  ASSERT_EQ(model_->bench_submissions().size(), 1u);
  EXPECT_FALSE(model_->capability_reports().empty());
  for (const auto& args : env_.wsl_runs()) EXPECT_THAT(args, testing::Not(testing::Contains("--")));
}

// A service whose sessions name the contract digest in upper case.
class BenchCliUpperCaseContract : public BenchCli {
 protected:
  // Runs before SetUp builds the model, so the changed digest is in the options the service starts
  // with.
  BenchCliUpperCaseContract() {
    options_.bench_contract_hash = std::string(pins_upper());
  }
  static std::string pins_upper() {
    std::string upper(pins::kContractSha256);  // the right digest, in upper case
    // The cast to unsigned char is needed because toupper is undefined for negative values. Digits
    // pass through unchanged, and a letter such as 'a' becomes 'A'.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }
};

// The digest is compared by its exact text, so the right digest in another case counts as a
// different kit and ends the run before any submission.
TEST_F(BenchCliUpperCaseContract, BenchV6RefusesASessionForAnotherKit) {
  pair_and_seed();
  const json reply = mode("--bench-v6");
  EXPECT_EQ(reply["error"], "kit_hash_mismatch") << reply.dump(2);
  EXPECT_EQ(reply["expected"], options_.bench_contract_hash);
  EXPECT_TRUE(model_->bench_submissions().empty());  // nothing rendered or sent
}

TEST_F(BenchCli, BenchV6WithoutTheRuntimeNamesTheDependency) {
  {
    // Pairs without pair_and_seed, because that would also seed the runtime whose absence is
    // tested here.
    test::ScopedEnv base("QUIBB_API_BASE", service_.origin());
    ASSERT_TRUE(test::pair_node_with_model(data_dir_, *model_));
  }
  const json reply = mode("--bench-v6");
  // `error` is "wsl_absent" even though the runtime is what was left out; `dependency_state` is
  // the member that tells the cause.
  EXPECT_EQ(reply["error"], "wsl_absent") << reply.dump(2);
  EXPECT_EQ(reply["dependency_state"], "runtime_missing");
  EXPECT_EQ(reply["onboarding_status"], "blocked_dependency");
}

}  // namespace
}  // namespace qfh
