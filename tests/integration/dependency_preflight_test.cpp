// The preflight's blocking body and its reading of the live runtime-setup status,
// in-process against the stand-ins.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "deps/plan.h"
#include "job_runtime/runtime.h"
#include "support/runtime_fixtures.h"
#include "support/standins.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;
using test::StandinEnv;

// Both variables are unset for the length of each test, so values from the developer's own shell
// cannot redirect the folder or the distribution.
class DependencyPreflight : public ::testing::Test {
 protected:
  ScopedEnv no_override_{"QUIBB_FH_DATA_DIR", std::nullopt};
  ScopedEnv no_distro_override_{"QUIBB_BENCH_WSL_DISTRO", std::nullopt};
  // The status is process-wide: leave it as a fresh process has it.
  void TearDown() override { set_runtime_setup_status("idle", std::nullopt, "", false); }
};

// Without a folder the body starts no program at all: the reply equals, as a whole, the report
// planned from the default state.
TEST_F(DependencyPreflight, BlockingBodyWithoutADataDirectoryGivesTheDefaultReport) {
  StandinEnv env;
  const json r = dependency_preflight_blocking([]() -> Result<fs::path> { return fail("appdata_missing"); });
  EXPECT_EQ(r, dependency_report_json(plan_dependency_setup(default_dependency_state())));
  EXPECT_EQ(r["dependency_state"], "wsl_missing");
  EXPECT_TRUE(env.runs().empty());
}

// The seeded runtime is what lifts the state to "ready"; the other tests here leave it out. The
// record file is written even when nothing needs repair.
TEST_F(DependencyPreflight, BlockingBodyEvaluatesTheResolvedDataDirectory) {
  StandinEnv env;
  test::seed_runtime(env.data_dir());
  const json r = dependency_preflight_blocking([&]() -> Result<fs::path> { return env.data_dir(); });
  EXPECT_EQ(r["dependency_state"], "ready");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["runtime_setup"], runtime_setup_snapshot());
  EXPECT_TRUE(fs::exists(env.data_dir() / "dependency.json"));
}

// The runtime is absent throughout. The row follows the live status, while the top-level
// "blender_runtime" and "dependency_state" keep naming what is missing.
TEST_F(DependencyPreflight, RunningOrFailedSetupShowsInTheRuntimeRowOnly) {
  StandinEnv env;
  set_runtime_setup_status("installing", std::nullopt, "", true);
  json r = dependency_preflight(env.data_dir());
  EXPECT_EQ(r["rows"]["blender_runtime"], "installing");
  EXPECT_EQ(r["runtime_setup"]["phase"], "installing");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["blender_runtime"], "runtime_materialization_required");

  // The status holds display text, not the code: "download_failed" is stored as "download failed".
  set_runtime_setup_status("failed", std::nullopt, runtime_failure_text("download_failed"), false);
  r = dependency_preflight(env.data_dir());
  EXPECT_EQ(r["rows"]["blender_runtime"], "failed");
  EXPECT_EQ(r["runtime_setup"]["error"], "download failed");
  EXPECT_EQ(r["dependency_state"], "runtime_missing");
}

}  // namespace
}  // namespace qfh
