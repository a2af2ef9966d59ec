// --availability with the real binary: the gates in their order over fixture data
// directories and the stand-ins, the stored switch, and the value test.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/node_process.h"
#include "support/onboarding_fixtures.h"
#include "support/pairing_files.h"
#include "support/runtime_fixtures.h"
#include "support/standins.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Scenario;
using test::StandinEnv;

// The expected replies are compared as whole objects, so an extra or missing member fails a test
// just as a wrong value does.
const json kMismatch = {
    {"ok", false},
    {"available", false},
    {"reason", "qualification_gpu_mismatch"},
    {"repair_error_detail", "Run Quibb Benchmark on this GPU before turning availability on."}};
const json kNotReady = {{"ok", false},
                        {"available", false},
                        {"reason", "dependencies_not_ready"},
                        {"repair_error_detail", "Prepare this PC before turning availability on."}};
const json kOn = {{"ok", true}, {"available", true}};
// Turning off reports more than turning on: besides the switch it says that no new claims are made
// and that no job was running or interrupted.
const json kOff = {{"ok", true},
                   {"available", false},
                   {"new_claims", false},
                   {"job_interrupted", false},
                   {"job_in_flight", false}};

// One run with the given arguments after "--availability"; the result file's JSON.
json availability(StandinEnv& env, std::vector<std::string> args, const fs::path& data_dir, int code = 0) {
  const fs::path out = env.root() / "availability-reply.json";
  // Removes the reply of an earlier call in the same environment, so a run that writes nothing
  // cannot pass on an old result.
  fs::remove(out);
  args.insert(args.begin(), "--availability");
  const test::RunResult r =
      test::run_node({.args = args,
                      .env = test::node_env(env, data_dir, {"QUIBB_WORKER_TICK_OUT=" + out.string()}),
                      .cwd = env.root()});
  // Refusals are checked with the default code 0 as well: the process succeeds and the reply
  // carries the refusal. Only a usage error is expected to end with 2.
  EXPECT_EQ(r.code, code) << r.err;
  // The reply belongs in the result file alone, so standard output has to stay empty.
  EXPECT_EQ(r.out, "");
  return json::parse(test::read_file(out));
}

bool stored_available(const fs::path& data_dir) {
  const json record = test::read_json(data_dir / "availability.json");
  EXPECT_EQ(record["schema"], "quibb.framehopper-availability.v1");
  // Reads the switch from disk rather than from the reply, which shows what a later run will find.
  return record.at("available").get<bool>();
}

TEST(AvailabilityCli, OnIsRefusedInGateOrderAndEveryRefusalStoresOff) {
  struct Case {
    const char* name;
    Scenario scenario;
    std::function<void(const fs::path&)> prepare;
    json want;
    bool plan_evaluated;  // wsl.exe ran, so the dependency gate was reached
  };
  const auto unqualified = [](const fs::path& d) {
    test::write_state(d / "worker-identity.json", test::fixture_identity(Scenario::default_gpu().uuid, ""));
    test::seed_runtime(d);
  };
  // The cases follow the gates. The first four stop at the qualification and expect no wsl.exe
  // run; the last three pass it and stop at the dependencies. The fourth has both faults at once,
  // and its mismatch reply proves which gate is asked first.
  const std::vector<Case> cases = {
      {"unpaired", Scenario(), [](const fs::path& d) { test::seed_runtime(d); }, kMismatch, false},
      {"paired, not qualified", Scenario(), unqualified, kMismatch, false},
      {"qualified on another GPU", Scenario().windows_gpus({Scenario::second_gpu()}),
       [](const fs::path& d) {
         test::write_qualified_node(d);
         test::seed_runtime(d);
       },
       kMismatch, false},
      {"not qualified and WSL missing: the qualification comes first", Scenario().wsl_not_installed(),
       unqualified, kMismatch, false},
      {"qualified, no runtime", Scenario(), [](const fs::path& d) { test::write_qualified_node(d); },
       kNotReady, true},
      {"qualified, WSL missing", Scenario().wsl_not_installed(),
       [](const fs::path& d) {
         // With the node qualified and the runtime seeded, the missing WSL is the only thing left
         // to refuse.
         test::write_qualified_node(d);
         test::seed_runtime(d);
       },
       kNotReady, true},
      {"qualified, restart pending", Scenario().wsl_not_installed().restart_pending(),
       [](const fs::path& d) {
         test::write_qualified_node(d);
         test::seed_runtime(d);
       },
       kNotReady, true},
  };
  for (const auto& c : cases) {
    // A new environment for each case keeps the log of wsl.exe runs and the data directory free of
    // traces from the case before.
    StandinEnv env(c.scenario);
    c.prepare(env.data_dir());
    // The switch starts on, so finding it off afterwards proves that the refusal wrote it; with no
    // file or a stored false, a refusal that stored nothing could go unnoticed.
    test::write_state(env.data_dir() / "availability.json", json{{"available", true}});
    EXPECT_EQ(availability(env, {"on"}, env.data_dir()), c.want) << c.name;
    EXPECT_FALSE(stored_available(env.data_dir())) << c.name;
    // For "unpaired" the log is empty, so the left side is false and matches plan_evaluated; for
    // "qualified, no runtime" a wsl.exe run makes both true.
    EXPECT_EQ(!env.runs_of("wsl.exe").empty(), c.plan_evaluated) << c.name;
    EXPECT_TRUE(env.refusals().empty()) << c.name;
  }
}

TEST(AvailabilityCli, OnWhenEveryGatePassesAndOffAlwaysStoresOff) {
  StandinEnv env;
  test::write_qualified_node(env.data_dir());
  test::seed_runtime(env.data_dir());
  EXPECT_EQ(availability(env, {"on"}, env.data_dir()), kOn);
  EXPECT_TRUE(stored_available(env.data_dir()));
  EXPECT_FALSE(env.runs_of("wsl.exe").empty());  // the dependency plan was evaluated afresh

  // Drops the runs logged while turning on, since the check below wants no run at all from turning
  // off.
  env.clear_log();
  EXPECT_EQ(availability(env, {"off"}, env.data_dir()), kOff);
  EXPECT_FALSE(stored_available(env.data_dir()));
  EXPECT_TRUE(env.runs().empty());  // turning off passes no gate

  // Off needs no identity, GPU or prerequisites.
  StandinEnv bare(Scenario().wsl_not_installed().no_gpu());
  EXPECT_EQ(availability(bare, {"off"}, bare.data_dir()), kOff);
  EXPECT_FALSE(stored_available(bare.data_dir()));
}

TEST(AvailabilityCli, TheReplyGoesToTheFileAfterTheValue) {
  StandinEnv env;
  // No QUIBB_WORKER_TICK_OUT is added here, unlike in the helper, so the argument after the value
  // is what names the file.
  const fs::path named = env.root() / "named.json";
  const test::RunResult r = test::run_node({.args = {"--availability", "off", named.string()},
                                            .env = test::node_env(env, env.data_dir()),
                                            .cwd = env.root()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(test::read_json(named), kOff);
}

TEST(AvailabilityCli, ABadValueIsRefusedBeforeTheDataDirectoryIsTouched) {
  StandinEnv env;
  const fs::path untouched = env.root() / "never-created";
  const json refused = {{"error", "availability_on_or_off"}, {"ok", false}};
  // The value is matched exactly: case counts, blanks are not trimmed, and an absent or empty
  // value is refused too. Another mode's option in the value's place is taken as a bad value and
  // does not start that mode.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"ON"}, {"Off"}, {""}, {" on"}, {"--dependency-preflight"}, {"yes"}, {"maybe"}}) {
    // A usage error: exit code 2, the reply in the result file.
    EXPECT_EQ(availability(env, args, untouched, 2), refused) << (args.empty() ? "(none)" : args[0]);
    // The helper passes this path as the data directory, so its absence shows that the value is
    // judged before any folder is made.
    EXPECT_FALSE(fs::exists(untouched));
  }
  // One check after the loop covers all the values, because they share this environment and its
  // log is not cleared in between.
  EXPECT_TRUE(env.runs().empty());
}

}  // namespace
}  // namespace qfh
