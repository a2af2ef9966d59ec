// --dependency-preflight with the real binary against the wsl.exe and nvidia-smi
// stand-ins: one row per machine, each asserting the report and which commands
// ran inside the distribution.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "job_runtime/runtime.h"
#include "support/node_process.h"
#include "support/runtime_fixtures.h"
#include "support/standins.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Scenario;
using test::StandinEnv;

// The GPU that Windows reports in all rows, as none of them changes the Windows side. The test
// therefore expects it in gpu_uuid even where WSL is missing.
const std::string kGpu = Scenario::default_gpu().uuid;
// Seen only inside the distribution, in the row where the two sides disagree.
const std::string kOtherGpu = Scenario::second_gpu().uuid;

void seed_ready_runtime(const fs::path& data_dir) {
  test::seed_runtime(data_dir);
}

// The stored record with the fields that rows vary. The schema is the one the node itself writes,
// and a row that needs another one overwrites it afterwards.
json dependency_record(bool restart, const std::string& reason, const std::string& distro = "Ubuntu") {
  return json{{"schema", "quibb.framehopper-dependency.v1"},
              {"selected_distro", distro},
              {"restart_required", restart},
              {"restart_reason", reason}};
}

// All five parameters have the same type, so swapped arguments compile. The order is also the
// order of dependence that the expected states follow.
json rows(const char* wsl, const char* ubuntu, const char* python, const char* nvidia, const char* runtime) {
  return json{
      {"wsl", wsl}, {"ubuntu", ubuntu}, {"python", python}, {"nvidia", nvidia}, {"blender_runtime", runtime}};
}

// wsl_gpu_uuid and distro_commands go together: the uuid is read inside the distribution, so it is
// empty in every row where no command runs there.
struct Expect {
  const char* state;
  const char* status;
  json rows;
  const char* repair;
  std::string wsl_gpu_uuid;
  bool distro_commands;  // commands ran inside the distribution
};

struct Row {
  const char* name;
  Scenario scenario;
  std::function<void(const fs::path& data_dir)> prepare;
  Expect expect;
  // Further checks on the report and the data directory after the run.
  std::function<void(const json& report, const fs::path& data_dir)> also;
};

// For rows that need no files. An empty std::function in its place would throw when the test calls
// it.
void no_prep(const fs::path&) {}

class DependencyPreflightE2E : public ::testing::Test {
 protected:
  // The report the binary writes, and the stand-in runs it caused.
  json run_preflight(StandinEnv& env) {
    const fs::path out = env.root() / "report.json";
    // LOCALAPPDATA and the working folder both lie inside the sandbox, so the run does not pick up
    // the real values of the machine.
    const test::RunResult r = test::run_node(
        {.args = {"--dependency-preflight", out.string()},
         .env = test::node_env(env, env.data_dir(), {"LOCALAPPDATA=" + (env.root() / "local").string()}),
         .cwd = env.root()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Text that is not JSON throws here, which ends the whole test and not just the current row.
    return json::parse(test::read_file(out));
  }
};

// Every wsl.exe run that names a distribution runs its command without a shell
// in the one distribution the node uses.
void expect_distro_commands(const StandinEnv& env, bool expected) {
  // Collects the program started by each run inside the distribution, in order. A run such as -d
  // Ubuntu --exec python3 adds "python3"; runs that name no distribution are checked and skipped.
  std::vector<std::string> commands;
  for (const auto& args : env.wsl_runs()) {
    const bool names_distro = !args.empty() && args[0] == "-d";
    if (!names_distro) {
      // Without a distribution, only the listing and the status query are allowed, with exactly
      // these arguments.
      EXPECT_TRUE(args == std::vector<std::string>({"-l", "-v"}) ||
                  args == std::vector<std::string>({"--status"}))
          << json(args).dump();
      continue;
    }
    // The reads up to args[3] need four arguments. A failure leaves only this function, but it is
    // fatal, so StandInMachines stops at its HasFatalFailure check in the next row.
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[1], "Ubuntu");
    EXPECT_EQ(args[2], "--exec") << json(args).dump();
    for (const auto& a : args) EXPECT_NE(a, "--") << json(args).dump();
    commands.push_back(args[3]);
  }
  // The whole list is compared, so an extra, repeated or reordered command fails. nvidia-smi is
  // expected even when python3 is missing, which lets the report judge both in one run.
  if (expected)
    EXPECT_EQ(commands, (std::vector<std::string>{"python3", "nvidia-smi"}));
  else
    EXPECT_TRUE(commands.empty()) << json(commands).dump();
  EXPECT_TRUE(env.refusals().empty());
}

std::vector<Row> machines() {
  // The first four rows are ready and only the Blender runtime still needs setup, which is the
  // result for a healthy machine with an empty data directory.
  const json missing_rows_all_ready = rows("ready", "ready", "ready", "ready", "needs_setup");
  test::StandinGpu blank_gpu = Scenario::default_gpu();
  // Blanks are put around the uuid on the WSL side only, so the two sides differ as raw strings.
  blank_gpu.uuid = "  " + kGpu + " ";
  // In these expectations the first row that is not ready, in the order of rows(), decides the
  // state and the repair. With python3 missing the runtime needs setup too, yet the state is
  // python_missing. A stored restart that still applies goes before this. On WSL 1 the wsl row is
  // ready but Ubuntu is not, and nothing may run inside it.
  return {
      {"no_wsl",
       Scenario().wsl_not_installed(),
       no_prep,
       {"wsl_missing", "blocked_dependency",
        rows("needs_setup", "blocked", "blocked", "needs_setup", "needs_setup"), "install_wsl", "", false},
       nullptr},
      {"stored_restart_wsl_not_answering",
       Scenario().wsl_not_installed(),
       [](const fs::path& d) {
         // The machine is the same as in no_wsl and so are the rows; only the stored flag turns
         // wsl_missing into restart_required.
         test::write_file(d / "dependency.json",
                          dependency_record(true, "WSL install requires restart").dump(2));
       },
       {"restart_required", "restart_required",
        rows("needs_setup", "blocked", "blocked", "needs_setup", "needs_setup"), "restart_pc", "", false},
       [](const json& r, const fs::path& d) {
         EXPECT_EQ(r["restart_required"], true);
         EXPECT_EQ(r["repair"]["app_trigger"], false);
         // WSL still does not answer, so the flag has to survive the run for the next one to
         // report the restart again.
         EXPECT_EQ(json::parse(test::read_file(d / "dependency.json"))["restart_required"], true);
       }},
      {"stored_restart_wsl_answers",
       Scenario(),
       [](const fs::path& d) {
         // The same record as in the row before, but here WSL answers. That counts as the restart
         // having happened, so the flag and its reason are cleared in the report and in the file.
         test::write_file(d / "dependency.json",
                          dependency_record(true, "WSL install requires restart").dump(2));
       },
       {"runtime_missing", "blocked_dependency", missing_rows_all_ready, "materialize_runtime", kGpu, true},
       [](const json& r, const fs::path& d) {
         EXPECT_EQ(r["restart_required"], false);
         const json stored = json::parse(test::read_file(d / "dependency.json"));
         EXPECT_EQ(stored["restart_required"], false);
         EXPECT_EQ(stored["restart_reason"], "");
       }},
      {"ubuntu_on_wsl1",
       Scenario().wsl1_kernel(),
       no_prep,
       {"distro_missing", "blocked_dependency",
        rows("ready", "needs_setup", "blocked", "needs_setup", "needs_setup"), "install_ubuntu", "", false},
       nullptr},
      {"python3_missing",
       Scenario().python3_missing(),
       no_prep,
       {"python_missing", "blocked_dependency", rows("ready", "ready", "needs_setup", "ready", "needs_setup"),
        "install_python3", kGpu, true},
       [](const json& r, const fs::path&) { EXPECT_EQ(r["python3"], false); }},
      {"gpu_uuids_equal_but_for_blanks",
       Scenario().wsl_gpus({blank_gpu}),
       no_prep,
       {"runtime_missing", "blocked_dependency", missing_rows_all_ready, "materialize_runtime", kGpu, true},
       [](const json& r, const fs::path&) {
         // The uuids match once the blanks are trimmed, and the report carries the trimmed form,
         // as the expected wsl_gpu_uuid is plain kGpu.
         EXPECT_EQ(r["gpu_uuid_match"], true);
         EXPECT_EQ(r["wsl_gpu_passthrough"], true);
       }},
      {"gpu_uuids_differ",
       Scenario().wsl_gpus({Scenario::second_gpu()}),
       no_prep,
       {"nvidia_wsl_missing", "blocked_dependency", rows("ready", "ready", "ready", "blocked", "needs_setup"),
        "nvidia_driver", kOtherGpu, true},
       [](const json& r, const fs::path&) {
         // A GPU is visible inside the distribution but it is not the one Windows reports.
         // Visibility alone is not enough for passthrough, so the nvidia row is blocked.
         EXPECT_EQ(r["gpu_uuid_match"], false);
         EXPECT_EQ(r["wsl_gpu_passthrough"], false);
         EXPECT_EQ(r["nvidia_wsl_visible"], true);
       }},
      {"runtime_missing",
       Scenario(),
       no_prep,
       {"runtime_missing", "blocked_dependency", missing_rows_all_ready, "materialize_runtime", kGpu, true},
       [](const json& r, const fs::path&) {
         EXPECT_EQ(r["blender_runtime"], "runtime_materialization_required");
         EXPECT_EQ(r["blender_runtime_phrase"], "Preparing Blender runtime");
         // The repair id materialize_runtime serves both a missing and an invalid runtime; only
         // the label tells them apart, "Prepare" here and "Repair" for the invalid one.
         EXPECT_EQ(r["repair"]["label"], "Prepare Blender runtime");
       }},
      {"runtime_ready",
       Scenario(),
       seed_ready_runtime,
       {"ready", "ready", rows("ready", "ready", "ready", "ready", "ready"), "ready", kGpu, true},
       [](const json& r, const fs::path&) {
         EXPECT_EQ(r["ok"], true);
         EXPECT_EQ(r["blender_runtime"], "runtime_ready");
         EXPECT_EQ(r["blender_runtime_phrase"], "Blender runtime ready");
       }},
      {"runtime_with_planted_token",
       Scenario(),
       [](const fs::path& d) {
         seed_ready_runtime(d);
         // An empty folder is added to a runtime that is otherwise ready. Its name alone has to
         // make the runtime invalid, without any file in it.
         fs::create_directories(runtime_root(d) / "lib" / "Token");
       },
       {"runtime_invalid", "blocked_dependency", rows("ready", "ready", "ready", "ready", "blocked"),
        "materialize_runtime", kGpu, true},
       [](const json& r, const fs::path&) { EXPECT_EQ(r["repair"]["label"], "Repair Blender runtime"); }},
      // ---- bad input
      {"record_names_foreign_distro",
       Scenario(),
       [](const fs::path& d) {
         test::write_file(d / "dependency.json", dependency_record(false, "", "  Debian ").dump(2));
       },
       {"runtime_missing", "blocked_dependency", missing_rows_all_ready, "materialize_runtime", kGpu, true},
       [](const json& r, const fs::path& d) {
         // The foreign name is neither used nor kept: the node stays with Ubuntu and writes that
         // into the record.
         EXPECT_EQ(r["wsl_distro"], "Ubuntu");
         EXPECT_EQ(json::parse(test::read_file(d / "dependency.json"))["selected_distro"], "Ubuntu");
       }},
      {"record_reason_holds_secret_word",
       Scenario().wsl_not_installed(),
       [](const fs::path& d) {
         test::write_file(d / "dependency.json",
                          dependency_record(true, "Bearer qfhw_test_v1_abc password").dump(2));
       },
       {"restart_required", "restart_required",
        rows("needs_setup", "blocked", "blocked", "needs_setup", "needs_setup"), "restart_pc", "", false},
       [](const json& r, const fs::path&) {
         // The whole report is searched as text, so the stored reason cannot come back through a
         // nested field such as the repair. The restart flag beside it is still honoured.
         const std::string text = r.dump();
         EXPECT_EQ(text.find("password"), std::string::npos);
         EXPECT_EQ(text.find("qfhw_"), std::string::npos);
       }},
      {"record_of_another_schema",
       Scenario().wsl_not_installed(),
       [](const fs::path& d) {
         json record = dependency_record(true, "WSL install requires restart", "Debian");
         // The restart flag is set and WSL is missing, as in the earlier row, but a record of
         // another schema is not read, so the state is wsl_missing and not restart_required.
         record["schema"] = "quibb.framehopper-dependency.v2";
         test::write_file(d / "dependency.json", record.dump(2));
       },
       {"wsl_missing", "blocked_dependency",
        rows("needs_setup", "blocked", "blocked", "needs_setup", "needs_setup"), "install_wsl", "", false},
       [](const json&, const fs::path& d) {
         // Treated as absent, and left as it was.
         EXPECT_EQ(json::parse(test::read_file(d / "dependency.json"))["schema"],
                   "quibb.framehopper-dependency.v2");
       }},
      {"record_is_broken_json",
       Scenario(),
       [](const fs::path& d) { test::write_file(d / "dependency.json", "{\"schema\": \"quibb.frame"); },
       {"runtime_missing", "blocked_dependency", missing_rows_all_ready, "materialize_runtime", kGpu, true},
       [](const json&, const fs::path& d) {
         // The cut-off text gives the same report as having no record, and the file must keep its
         // exact bytes.
         EXPECT_EQ(test::read_file(d / "dependency.json"), "{\"schema\": \"quibb.frame");
       }},
      {"listing_in_utf16_with_bom",
       Scenario().utf16_bom(),
       no_prep,
       {"runtime_missing", "blocked_dependency", missing_rows_all_ready, "materialize_runtime", kGpu, true},
       nullptr},
      {"listing_in_utf16_without_bom",
       Scenario(),
       no_prep,
       {"runtime_missing", "blocked_dependency", missing_rows_all_ready, "materialize_runtime", kGpu, true},
       [](const json& r, const fs::path&) { EXPECT_EQ(r["wsl_distro_present"], true); }},
  };
}

TEST_F(DependencyPreflightE2E, StandInMachines) {
  for (const Row& row : machines()) {
    SCOPED_TRACE(row.name);
    StandinEnv env(row.scenario);
    row.prepare(env.data_dir());
    // An ASSERT inside prepare returns only from that function, so this check is what keeps the
    // binary from running on a half-prepared directory.
    if (HasFatalFailure()) return;
    const json r = run_preflight(env);

    EXPECT_EQ(r["dependency_state"], row.expect.state);
    EXPECT_EQ(r["status"], row.expect.status);
    // ok is true for the state "ready" alone. The std::string is needed to compare text instead of
    // pointers.
    EXPECT_EQ(r["ok"], std::string(row.expect.state) == "ready");
    EXPECT_EQ(r["rows"], row.expect.rows);
    EXPECT_EQ(r["repair"]["id"], row.expect.repair);
    EXPECT_EQ(r["reason"], r["repair"]["instruction"]);
    // The keys the preflight adds with a data directory.
    EXPECT_EQ(r["gpu_uuid"], kGpu);
    EXPECT_EQ(r["wsl_gpu_uuid"], row.expect.wsl_gpu_uuid);
    // This is the distribution the node would use, not a sign that it is installed: the rows
    // without WSL expect the same name.
    EXPECT_EQ(r["wsl_distro"], "Ubuntu");
    EXPECT_EQ(r["selected_distro"], "Ubuntu");
    // Fatal, because the two reads below index into this object.
    ASSERT_TRUE(r["runtime_setup"].is_object());
    // The preflight only reports. Even where materialize_runtime is the repair, the run must not
    // have started it.
    EXPECT_EQ(r["runtime_setup"]["phase"], "idle");
    EXPECT_EQ(r["runtime_setup"]["in_progress"], false);
    expect_distro_commands(env, row.expect.distro_commands);
    // The evaluation keeps a record of the right schema unless one of another exists.
    EXPECT_TRUE(fs::exists(env.data_dir() / "dependency.json"));
    if (row.also) row.also(r, env.data_dir());
  }
}

TEST_F(DependencyPreflightE2E, AnEmptyDataDirectoryIsTheWorkingFolder) {
  StandinEnv env;
  // run_preflight always passes the sandbox's data directory, so this test starts the binary
  // itself.
  const fs::path out = env.root() / "report.json";
  const test::RunResult r =
      test::run_node({.args = {"--dependency-preflight", out.string()},
                      .env = test::node_env(env, "", {"LOCALAPPDATA=" + (env.root() / "local").string()}),
                      .cwd = env.root()});
  ASSERT_EQ(r.code, 0) << r.err;
  const json report = json::parse(test::read_file(out));
  EXPECT_EQ(report["selected_distro"], "Ubuntu") << report.dump();
  EXPECT_EQ(report["gpu_uuid"], kGpu);
  // The record appears in the working folder, which shows that the empty value was taken as a path
  // and not as having no data directory.
  ASSERT_TRUE(fs::exists(env.root() / "dependency.json"));
  EXPECT_EQ(json::parse(test::read_file(env.root() / "dependency.json"))["schema"],
            "quibb.framehopper-dependency.v1");
}

TEST_F(DependencyPreflightE2E, WithoutADataDirectoryTheDefaultReportProbesNothing) {
  StandinEnv env;
  // Unlike the test above, the variable is removed and not just empty. No result path is given
  // either, so the reply is read from worker-tick.json in the working folder.
  const test::RunResult r = test::run_node({.args = {"--dependency-preflight"},
                                            .env = test::node_env(env, "", {"-QUIBB_FH_DATA_DIR"}),
                                            .cwd = env.root()});
  EXPECT_EQ(r.code, 0);
  const json report = json::parse(test::read_file(env.root() / "worker-tick.json"));
  EXPECT_EQ(report["dependency_state"], "wsl_missing");
  EXPECT_EQ(report["status"], "blocked_dependency");
  EXPECT_EQ(report["repair"]["id"], "install_wsl");
  for (const char* key : {"gpu_uuid", "wsl_gpu_uuid", "wsl_distro", "runtime_setup"})
    EXPECT_FALSE(report.contains(key)) << key;
  EXPECT_TRUE(env.runs().empty());
}

}  // namespace
}  // namespace qfh
