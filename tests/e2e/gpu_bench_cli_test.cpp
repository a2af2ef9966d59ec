// --bench-preflight and --bench-v6 with the real binary: the stand-ins' WSL and the
// fake Blender, the worker model as the service, data and cache paths with a blank.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capability/publish.h"
#include "core/dependency_record.h"
#include "gpu_bench/session.h"
#include "identity/record.h"
#include "job_runtime/runtime.h"
#include "payload_pins.h"
#include "support/bench_worker_double.h"
#include "support/node_process.h"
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

// Runs the benchmark options of the real binary in a sandbox and judges them by the JSON reply,
// the files they leave and what the service received. The first tests share a fixture whose
// service is a model inside the test process; the later ones use a rig that starts the double as a
// separate program. Both work in the same order: put the runtime archive in the cache, pair an
// identity, seed the runtime, then call mode(), which starts the binary and parses its reply. A
// closing table changes one condition per case and checks how far the run got.
class BenchCli : public testing::Test {
 protected:
  void SetUp() override {
    // The model is built here and not in the constructor because a derived fixture sets options_
    // in its own constructor, which runs after this class is constructed but before SetUp.
    model_ = std::make_unique<test::WorkerModel>(options_);
    model_->attach(service_);
    fs::create_directories(data_dir_);
    // The archive in the per-user benchmark cache, where the program looks first.
    test::ScopedEnv local("LOCALAPPDATA", local_dir_.string());
    // The path function takes no argument, so LOCALAPPDATA must already point into the sandbox at
    // this call. mode() later hands the same folder to the child process, which therefore finds
    // the archive copied here.
    auto cache = runtime_archive_cache_path();
    ASSERT_TRUE(cache) << cache.error();
    // Without options copy_file throws if the target exists, so this relies on each test having a
    // fresh sandbox.
    fs::copy_file(test::fixture_archive("good"), *cache);
  }

  // Call this before any mode() run that needs an identity and an installed runtime. Pairing runs
  // inside the test process and needs the service's address in its own environment; mode() passes
  // the address to the child separately.
  void pair_and_seed() {
    test::ScopedEnv base("QUIBB_API_BASE", service_.origin());
    auto paired = test::pair_node_with_model(data_dir_, *model_);
    ASSERT_TRUE(paired) << paired.error();
    token_ = (*paired)["token"];
    test::seed_runtime(data_dir_);
  }

  // Returns the reply that the binary writes to the file named after the option. The extra entries
  // go last in the environment list, after the data directory, cache and service entries.
  json mode(const std::string& option, std::vector<std::string> extra = {}) {
    std::vector<std::string> vars = test::node_env(
        env_, data_dir_, {"LOCALAPPDATA=" + local_dir_.string(), "QUIBB_API_BASE=" + service_.origin()});
    vars.insert(vars.end(), extra.begin(), extra.end());
    const fs::path out = env_.root() / "reply.json";
    // A test may call mode() twice, and a reply left by the first run could otherwise be read as
    // the second one's. Removing a file that is not there is no error.
    fs::remove(out);
    const auto run = test::run_node({.args = {option, out.string()}, .env = vars, .cwd = env_.root()});
    // Exit code 0 is expected even when the benchmark is refused: the failure is told by the
    // reply's error field, not by the code. The check is non-fatal because ASSERT macros cannot be
    // used in a function that returns a value.
    EXPECT_EQ(run.code, 0) << run.err;
    return json::parse(test::read_file(out));
  }

  // Must stay ahead of the two paths below, whose initializers call env_.root(); members are
  // initialized in order of declaration.
  test::StandinEnv env_;
  fs::path data_dir_ = env_.root() / "data dir";
  fs::path local_dir_ = env_.root() / "local app";
  test::WorkerModel::Options options_;
  test::ServiceDouble service_;
  std::unique_ptr<test::WorkerModel> model_;
  std::string token_;
};

// Needs neither pairing nor a seeded runtime: the archive that SetUp put in the cache is enough
// for the preflight to install Blender.
TEST_F(BenchCli, PreflightIsReady) {
  const json reply = mode("--bench-preflight");
  // The whole object is compared, so an added field fails the test too. The owned_kit path keeps
  // $HOME unexpanded, while the next check looks at the real place under the distro's home.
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

  // The scenario goes back to the default first, so the second failure can come only from the
  // changed environment entries.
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
  EXPECT_EQ(reply["onboarding_status"], "qualified_unavailable");
  // Qualifying alone does not let the node claim work: availability was not turned on, hence
  // qualified_unavailable above.
  EXPECT_EQ(reply["may_claim"], false);
  // The id in the reply must also be the one bound in the identity file on disk.
  const json identity = json::parse(test::read_file(worker_identity_path(data_dir_)));
  EXPECT_EQ(identity["fqual_ref"], reply["qualification_id"]);
  ASSERT_EQ(model_->bench_submissions().size(), 1u);
  EXPECT_FALSE(model_->capability_reports().empty());
  // Contains compares whole arguments, so only a bare -- is refused and an option such as --exec
  // passes. What follows a bare -- is run by wsl through the distro's default shell.
  for (const auto& args : env_.wsl_runs()) EXPECT_THAT(args, testing::Not(testing::Contains("--")));
}

// A service whose sessions name the contract digest in upper case.
class BenchCliUpperCaseContract : public BenchCli {
 protected:
  // Sets the option before SetUp builds the model from it.
  BenchCliUpperCaseContract() {
    options_.bench_contract_hash = std::string(pins_upper());
  }
  static std::string pins_upper() {
    std::string upper(pins::kContractSha256);  // the right digest, in upper case
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    // Digits stay as they are: 0a3f becomes 0A3F.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }
};

TEST_F(BenchCliUpperCaseContract, BenchV6RefusesASessionForAnotherKit) {
  pair_and_seed();
  const json reply = mode("--bench-v6");
  // Digests are compared with case, so ab12 and AB12 count as different kits. The expected field
  // returns the service's spelling unchanged.
  EXPECT_EQ(reply["error"], "kit_hash_mismatch") << reply.dump(2);
  EXPECT_EQ(reply["expected"], options_.bench_contract_hash);
  EXPECT_TRUE(model_->bench_submissions().empty());  // nothing rendered or sent
}

// Pairs by hand instead of through pair_and_seed(), because the runtime must stay unseeded. The
// error code wsl_absent is broad and also covers this case; dependency_state gives the precise
// cause.
TEST_F(BenchCli, BenchV6WithoutTheRuntimeNamesTheDependency) {
  {
    test::ScopedEnv base("QUIBB_API_BASE", service_.origin());
    ASSERT_TRUE(test::pair_node_with_model(data_dir_, *model_));
  }
  const json reply = mode("--bench-v6");
  EXPECT_EQ(reply["error"], "wsl_absent") << reply.dump(2);
  EXPECT_EQ(reply["dependency_state"], "runtime_missing");
  EXPECT_EQ(reply["onboarding_status"], "blocked_dependency");
}

// ---- the standalone worker-double program as the service -------------------------

// One machine: the sandbox with data and cache folders holding a blank, the
// worker-double program (its folder outside the sandbox: its record holds the
// token), a paired identity and the seeded runtime.
struct DoubleProgramRig {
  // A constructor cannot use ASSERT macros, so a failed step stores its message in error and
  // returns early, leaving later steps undone. Callers must check that error is empty before using
  // the rig. A null script starts the double without arguments.
  explicit DoubleProgramRig(const json& script = nullptr) {
    fs::create_directories(data_dir);
    std::vector<std::string> args;
    if (!script.is_null()) {
      test::write_file(double_dir.path() / "script.json", script.dump());
      args = {"--script", (double_dir.path() / "script.json").string()};
    }
    service.emplace(double_dir.path() / "double", args);
    if (!service->start_error().empty()) {
      error = service->start_error();
      return;
    }
    // Stays in force until the constructor ends and so covers the pairing call, which runs in this
    // process.
    test::ScopedEnv base("QUIBB_API_BASE", service->origin());
    auto paired = test::pair_node_with_double(data_dir, *service);
    if (!paired) {
      error = paired.error();
      return;
    }
    token = (*paired)["token"];
    test::seed_runtime(data_dir);
    test::ScopedEnv local("LOCALAPPDATA", local_dir.string());
    auto cache = runtime_archive_cache_path();
    if (!cache) {
      error = cache.error();
      return;
    }
    fs::copy_file(test::fixture_archive("good"), *cache);
  }

  json mode(const std::string& option) {
    const std::vector<std::string> vars = test::node_env(
        env, data_dir, {"LOCALAPPDATA=" + local_dir.string(), "QUIBB_API_BASE=" + service->origin()});
    const fs::path out = env.root() / "reply.json";
    fs::remove(out);
    const auto run = test::run_node({.args = {option, out.string()}, .env = vars, .cwd = env.root()});
    EXPECT_EQ(run.code, 0) << run.err;
    return json::parse(test::read_file(out));
  }

  // Reads the file afresh on each call, so a check after mode() sees what the binary wrote and not
  // the state from pairing.
  json identity() const { return json::parse(test::read_file(worker_identity_path(data_dir))); }
  std::string evidence() const { return test::read_file(data_dir / "blender-self-proof-evidence.json"); }
  // Counts requests as the double recorded them, whatever it answered: the queued case finds one
  // upload although its reply is scripted.
  std::vector<json> uploads() const { return service->requests_to("POST", std::string(kBenchSubmissionsPath)); }
  std::vector<json> capability_reports() const {
    return service->requests_to("POST", std::string(kCapabilityPath));
  }

  test::StandinEnv env;
  fs::path data_dir = env.root() / "data dir";
  fs::path local_dir = env.root() / "local app";
  // Declared before service so that it is destroyed after it: the double's record and script live
  // in this folder.
  test::TempDir double_dir;
  std::optional<test::WorkerDoubleProcess> service;
  std::string token;
  std::string error;
};

// Keeps the order and any duplicates of the recorded headers, and lowers the case because HTTP
// header names ignore it.
std::vector<std::string> header_names(const json& request) {
  std::vector<std::string> names;
  for (const auto& h : request["headers"]) {
    std::string name = h[0];
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(name);
  }
  return names;
}

TEST(BenchCliWithDoubleProgram, BenchV6QualifiesTheGpu) {
  DoubleProgramRig rig;
  ASSERT_EQ(rig.error, "");
  const json reply = rig.mode("--bench-v6");
  ASSERT_EQ(reply["ok"], true) << reply.dump(2);
  EXPECT_EQ(reply["stage"], "submitted");
  EXPECT_EQ(reply["reason"], "Blender qualified");
  EXPECT_EQ(reply["capability_published"], true);
  ASSERT_TRUE(reply["qualification_id"].is_string()) << reply.dump(2);
  EXPECT_EQ(reply["onboarding_status"], "qualified_unavailable");
  EXPECT_EQ(reply["may_claim"], false);
  EXPECT_EQ(rig.identity()["fqual_ref"], reply["qualification_id"]);
  EXPECT_THAT(rig.evidence(), HasSubstr("PASS"));

  // The upload: one form part, the six headers in their order.
  const auto uploads = rig.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  std::vector<std::string> names = header_names(uploads[0]);
  std::string content_type;
  for (const auto& h : uploads[0]["headers"])
    if (h[0] == "content-type" || h[0] == "Content-Type") content_type = h[1];
  // Drops what the HTTP client adds by itself, such as the content type, and keeps the order of
  // the rest. The vector comparison then fails on a missing, repeated or moved header.
  std::erase_if(names, [](const std::string& n) { return !n.starts_with("x-quibb-") && n != "authorization"; });
  EXPECT_EQ(names, (std::vector<std::string>{"authorization", "x-quibb-worker-implementation",
                                             "x-quibb-worker-version", "x-quibb-benchmark-session-id",
                                             "x-quibb-benchmark-challenge", "x-quibb-gpu-uuid"}));
  EXPECT_THAT(content_type, HasSubstr("multipart/form-data; boundary="));
  EXPECT_GT(uploads[0]["body_bytes"].get<std::uint64_t>(), 0u);

  // The capability report with the self-proof reached the double.
  const auto reports = rig.capability_reports();
  ASSERT_FALSE(reports.empty());
  // The double records the body as a string inside its own JSON, so it has to be parsed a second
  // time. The last report is the one examined.
  const json report = json::parse(reports.back()["body"].get<std::string>());
  EXPECT_TRUE(report["proofs"].contains("blender")) << report.dump(2);

  // No shell in WSL; the token in no argument and no sandbox file but the identity.
  ASSERT_FALSE(rig.env.wsl_runs().empty());
  for (const auto& args : rig.env.wsl_runs()) {
    EXPECT_THAT(args, testing::Not(testing::Contains("--")));
    for (const auto& a : args) EXPECT_THAT(a, testing::Not(HasSubstr(rig.token)));
  }
  for (const auto& entry : fs::recursive_directory_iterator(rig.env.root())) {
    // The identity file is the one place where the token belongs, so it is left out of the search.
    if (!entry.is_regular_file() || entry.path() == worker_identity_path(rig.data_dir)) continue;
    // Files over 4 MiB (4,194,304 bytes) are not read; the search covers the smaller ones.
    if (entry.file_size() > 4 * 1024 * 1024) continue;
    EXPECT_THAT(test::read_file(entry.path()), testing::Not(HasSubstr(rig.token))) << entry.path();
  }
}

// Scripts one reply for one POST route; pairing and other routes are still answered by the double
// itself. The explicit json::array calls keep the one-element lists as arrays, since bare braces
// around a single value can be taken as that value.
json scripted(const std::string& path, const json& reply) {
  return json{{"routes", json::array({{{"method", "POST"}, {"path", path}, {"replies", json::array({reply})}}})}};
}

TEST(BenchCliWithDoubleProgram, Variants) {
  std::string upper(pins::kContractSha256);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  test::StandinGpu other_gpu = test::Scenario::default_gpu();
  // Only the UUID differs from the default GPU, so the mismatch case rests on the UUID and not on
  // the model or memory.
  other_gpu.uuid = "GPU-00000000-0000-0000-0000-00000000beef";

  // A null script leaves the double's own replies in place. An empty prepare is skipped, while
  // check is called for each case and must be set.
  struct Case {
    std::string name;
    json script;
    std::function<void(DoubleProgramRig&)> prepare;
    std::function<void(DoubleProgramRig&, const json&)> check;
  };
  const auto no_upload = [](DoubleProgramRig& rig) { EXPECT_TRUE(rig.uploads().empty()); };
  const auto unbound = [](DoubleProgramRig& rig) {
    const json identity = rig.identity();
    // A missing fqual_ref and a null one both count as unbound. The contains test comes first
    // because operator[] on a const json object requires the key to exist.
    EXPECT_FALSE(identity.contains("fqual_ref") && identity["fqual_ref"].is_string()) << identity.dump(2);
  };
  const std::vector<Case> cases = {
      {"session answered 200",
       scripted(std::string(kBenchSessionsPath),
                {{"status", 200}, {"json", {{"session", {{"benchmark_session_id", "x"}}}}}}),
       nullptr,
       [&](DoubleProgramRig& rig, const json& r) {
         EXPECT_EQ(r["error"], "session");
         EXPECT_EQ(r["http"], 200);
         no_upload(rig);
       }},
      {"upper-case contract hash",
       scripted(std::string(kBenchSessionsPath),
                {{"status", 201},
                 {"json",
                  {{"session",
                    {{"benchmark_session_id", "bsess_up"},
                     {"challenge", "chal_up"},
                     {"contract_hash", upper},
                     {"runtime_hash", std::string(pinned_blender_digest())}}}}}}),
       nullptr,
       [&](DoubleProgramRig& rig, const json& r) {
         // The runtime hash in this session is the pinned one, so the contract hash alone causes
         // the refusal. The reply names both digests, the service's as expected and the program's
         // own as actual.
         EXPECT_EQ(r["error"], "kit_hash_mismatch");
         EXPECT_EQ(r["expected"], upper);
         EXPECT_EQ(r["actual"], std::string(pins::kContractSha256));
         EXPECT_EQ(r["session_id"], "bsess_up");
         no_upload(rig);
       }},
      {"queued",
       scripted(
           std::string(kBenchSubmissionsPath),
           {{"status", 201}, {"json", {{"submission", {{"submission_id", "bsub_q"}, {"state", "QUEUED"}}}}}}),
       nullptr,
       [&](DoubleProgramRig& rig, const json& r) {
         // Here ok means that the upload was accepted, not that the GPU qualified. While the
         // submission is queued there is no qualification id, so nothing is bound and the status
         // remains paired_unqualified.
         EXPECT_EQ(r["ok"], true);
         EXPECT_EQ(r["stage"], "submitted");
         EXPECT_EQ(r["state"], "QUEUED");
         EXPECT_TRUE(r["qualification_id"].is_null());
         EXPECT_EQ(r["onboarding_status"], "paired_unqualified");
         unbound(rig);
         EXPECT_EQ(rig.uploads().size(), 1u);
       }},
      {"capability 500", scripted(std::string(kCapabilityPath), {{"status", 500}, {"json", {{"e", 1}}}}),
       nullptr,
       [&](DoubleProgramRig& rig, const json& r) {
         // A reply can hold ok true and an error together: the qualification stands and is already
         // bound, and only the later capability report failed.
         EXPECT_EQ(r["ok"], true);
         EXPECT_EQ(r["error"], "capability_publish_failed");
         EXPECT_TRUE(rig.identity()["fqual_ref"].is_string());
       }},
      {"render exits 1", nullptr,
       [](DoubleProgramRig& rig) {
         // Starts from the default scenario and replaces only the blender entry, so WSL and the
         // GPU still behave normally and the render is what fails.
         json scenario = test::Scenario().to_json();
         scenario["blender"] = {{"measured-1", {{"exit", 1}}}};
         test::write_file(rig.env.scenario_dir() / "scenario.json", scenario.dump());
       },
       [&](DoubleProgramRig& rig, const json& r) {
         // The reply names the work folder of the failed run, and the evidence file records FAIL
         // where a good run records PASS.
         EXPECT_EQ(r["error"], "run_benchmark");
         EXPECT_TRUE(r["work_dir"].get<std::string>().starts_with("work-fh-"));
         EXPECT_THAT(rig.evidence(), HasSubstr("FAIL"));
         no_upload(rig);
       }},
      {"runtime missing", nullptr, [](DoubleProgramRig& rig) { fs::remove_all(runtime_root(rig.data_dir)); },
       [&](DoubleProgramRig& rig, const json& r) {
         EXPECT_EQ(r["error"], "wsl_absent");
         EXPECT_EQ(r["dependency_state"], "runtime_missing");
         no_upload(rig);
       }},
      {"restart pending", nullptr,
       [](DoubleProgramRig& rig) {
         rig.env.set_scenario(test::Scenario().wsl_not_installed());
         ASSERT_TRUE(record_restart_required(rig.data_dir, true, "WSL install requires restart"));
       },
       [&](DoubleProgramRig& rig, const json& r) {
         // The error is the same as with a missing runtime; the recorded restart is what changes
         // both dependency_state and onboarding_status, which would be blocked_dependency for a
         // missing runtime.
         EXPECT_EQ(r["error"], "wsl_absent");
         EXPECT_EQ(r["dependency_state"], "restart_required");
         EXPECT_EQ(r["onboarding_status"], "restart_required");
         no_upload(rig);
       }},
      {"WSL sees another GPU", nullptr,
       [&](DoubleProgramRig& rig) { rig.env.set_scenario(test::Scenario().wsl_gpus({other_gpu})); },
       [&](DoubleProgramRig& rig, const json& r) {
         EXPECT_EQ(r["error"], "wsl_gpu_mismatch");
         unbound(rig);
       }},
      {"failed bind", nullptr,
       // A folder that cannot be removed stands where the identity is staged.
       [](DoubleProgramRig& rig) {
         // The inner folder makes the outer one non-empty, and a plain, non-recursive remove fails
         // on a non-empty folder.
         fs::create_directories(rig.data_dir / "worker-identity.json.new" / "held");
       },
       [&](DoubleProgramRig& rig, const json& r) {
         // Binding comes before publishing, so a failed bind ends the run with no capability
         // report sent. The reply holds exactly these two fields.
         EXPECT_EQ(r, (json{{"ok", false}, {"error", "identity_bind_failed"}}));
         EXPECT_TRUE(rig.capability_reports().empty());
         unbound(rig);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own sandbox, double and pairing, so nothing carries over. prepare runs
    // after all of that is in place, which lets it take away or block what the setup made.
    DoubleProgramRig rig(c.script);
    ASSERT_EQ(rig.error, "");
    if (c.prepare) c.prepare(rig);
    const json reply = rig.mode("--bench-v6");
    // Adds the full reply to any failure reported inside check, whose own expectations mostly
    // print single fields.
    SCOPED_TRACE(reply.dump(2));
    c.check(rig, reply);
  }
}

}  // namespace
}  // namespace qfh

