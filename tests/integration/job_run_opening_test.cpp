// The opening both job drivers share, before the job's input is asked for: each
// refusal's result, the failure report it sends or not, and the folder the tick kept.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/job_phase.h"
#include "core/flags.h"
#include "support/onboarding_fixtures.h"
#include "support/pairing_files.h"
#include "support/service_double.h"
#include "support/test_env.h"
#include "worker/job_api.h"
#include "worker/job_dirs.h"
#include "worker/job_lease.h"
#include "worker/job_run.h"

namespace qfh::job_run_opening_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kId = "job-open-0001";
const json kJob{{"job_id", kId}, {"attempt_id", "att-1"}, {"lease_id", "lease-1"}, {"fencing_token", 3}};

json with(json job, const char* key, json value) {
  job[key] = std::move(value);
  return job;
}

class JobRunOpening : public ::testing::Test {
 protected:
  void SetUp() override { test::write_state(worker_identity_path(dir_.path()), identity_); }
  fs::path data() const { return dir_.path(); }
  fs::path folder() const { return jobs_root(data()) / kId; }

  test::TempDir dir_;
  test::ServiceDouble service_;
  test::ScopedEnv base_{"QUIBB_API_BASE", service_.origin()};
  test::ScopedEnv data_{"QUIBB_FH_DATA_DIR", std::nullopt};
  json identity_ = test::fixture_identity();
};

// Every refusal of the opening, in the window's driver and the headless one: nothing
// of the job is fetched, the folder the tick kept goes, and a refusal the service must
// hear of is reported once with its code.
TEST_F(JobRunOpening, EachRefusalEndsTheRunBeforeItsInput) {
  struct Row {
    const char* name;
    json job;
    bool kept;                            // the tick kept the job's folder
    std::optional<std::string> kept_error;  // the tick could not keep it
    bool no_space;
    bool no_data_folder;  // the window's driver only: the application has no data folder
    json result;
    json report;  // the failure report's body; null when none is sent
  };
  const std::vector<Row> rows = {
      {"no job id", json{{"lease_id", "lease-1"}}, false, std::nullopt, false, false,
       json{{"status", "INVALID_JOB_ID"}}, nullptr},
      {"another renderer", with(kJob, "renderer", "other"), true, std::nullopt, false, false,
       json{{"status", "wrong_workload"}}, json{{"failure_code", "wrong_workload"}, {"failure_reason", "wrong_workload"}}},
      {"a smoke job", with(kJob, "framehopper_smoke", true), true, std::nullopt, false, false,
       json{{"status", "smoke_excluded"}}, nullptr},
      {"a folder the tick could not keep", kJob, false, std::string("job_lease_write_failed"), false, false,
       json{{"reason", "job_lease_write_failed"}, {"status", "failed"}},
       json{{"failure_code", "workload_failed"}, {"failure_reason", "job_lease_write_failed"}}},
      {"no free space", kJob, true, std::nullopt, true, false, json{{"status", "INSUFFICIENT_DISK_SPACE"}},
       json{{"failure_code", "INSUFFICIENT_DISK_SPACE"}, {"failure_reason", "INSUFFICIENT_DISK_SPACE"}}},
      {"no data folder", kJob, true, std::nullopt, false, true, json{{"status", "workdir_failed"}}, nullptr},
  };
  for (const bool headless : {false, true}) {
    for (const Row& row : rows) {
      if (headless && row.no_data_folder) continue;
      SCOPED_TRACE(std::string(headless ? "headless: " : "UI: ") + row.name);
      service_.clear_record();
      const std::string phase = job_phase_get();
      Result<KeptJobFolder> kept;
      if (row.kept) {
        kept = keep_claimed_job(data(), row.job);
        ASSERT_TRUE(kept) << kept.error();
        ASSERT_TRUE(fs::is_directory(folder()));
      } else if (row.kept_error) {
        kept = fail(*row.kept_error);
      }
      JobEdges edges;
      if (row.no_space) edges.free_bytes = [](const fs::path&) -> Result<std::uint64_t> { return 0; };
      const AppDataDirFn app = [d = data(), none = row.no_data_folder]() -> Result<fs::path> {
        if (none) return fail("no application data folder");
        return d;
      };

      const json result = headless ? run_claimed_job_cli(identity_, row.job, folder(), data(), edges, std::move(kept))
                                   : run_claimed_job(app, row.job, edges, std::move(kept));
      EXPECT_EQ(result, row.result);
      const auto reports = service_.requests_to("POST", job_api_path(kId, "fail"));
      if (row.report.is_null()) {
        EXPECT_TRUE(reports.empty());
      } else {
        EXPECT_EQ(reports.size(), 1u);
        for (const auto& report : reports) {
          EXPECT_EQ(json::parse(report.body), row.report);
          EXPECT_EQ(report.header("x-quibb-lease-id"), "lease-1");
        }
      }
      EXPECT_TRUE(service_.requests_to("GET", job_api_path(kId, "input")).empty());
      EXPECT_FALSE(fs::exists(folder()));
      EXPECT_FALSE(JOB_IN_PROGRESS.load());
      EXPECT_EQ(job_phase_get(), phase);
      fs::remove_all(folder());  // whatever a wrong run left, the next row starts without it
    }
  }
}

}  // namespace
}  // namespace qfh::job_run_opening_test
