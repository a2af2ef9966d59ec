// The connect-GPU view in-process: its 19 keys, the process-wide flags it shows,
// and how it reads "last-completed-job.json".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "availability/availability.h"
#include "capability/onboarding.h"
#include "core/flags.h"
#include "core/job_phase.h"
#include "support/onboarding_fixtures.h"
#include "support/standins.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::Scenario;

const std::string kGpu = Scenario::default_gpu().uuid;

// The availability, job and phase flags belong to the process and not to the data folder, so they
// are reset before and after each test; a fresh folder alone would not isolate the tests.
class OnboardingView : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TempDir warm;
    // Runs against a throwaway folder before reset(), so whatever it does to the flags is
    // overwritten and the folder under test stays empty.
    reconcile_availability(warm.path());
    reset();
  }
  void TearDown() override { reset(); }
  static void reset() {
    AVAILABILITY_ON = false;
    JOB_IN_PROGRESS = false;
    job_phase_set(kJobPhaseIdle);
  }
  test::TempDir dir;
};

TEST_F(OnboardingView, AQualifiedAvailableNodeMayClaim) {
  test::write_qualified_node(dir.path());
  // Turns availability on in the file and in the process: reset() has just cleared the flag, and
  // the view below still reports the node as available.
  ASSERT_TRUE(store_availability(dir.path(), true));
  const json view = connect_gpu_status(dir.path(), test::ready_machine_edges());
  // Compares the whole object, so a key that is added, dropped or renamed fails here, as does a
  // changed type such as an empty string in place of the null amount.
  EXPECT_EQ(view, json({{"gpu_uuid", kGpu},
                        {"gpu_model", "NVIDIA GeForce RTX 4090"},
                        {"vram", "24564 MiB"},
                        {"driver", "552.22"},
                        {"execution_backend", "CUDA"},
                        {"paired", true},
                        {"account_display", "Ada Owner"},
                        {"benchmark_verified", true},
                        {"qualification_match", true},
                        {"qualification_foreign", false},
                        {"available", true},
                        {"may_claim", true},
                        {"onboarding_status", "available_idle"},
                        {"job_phase", "idle"},
                        {"job_in_flight", false},
                        {"last_job_id", ""},
                        {"receipt_id", ""},
                        {"receipt_verified", false},
                        {"usd_earned", nullptr}}));
  // Searching the serialised text covers every value at once, including keys added later, so the
  // worker token cannot slip into the view unnoticed.
  EXPECT_EQ(view.dump().find(test::fixture_token()), std::string::npos);

  // Availability on in the file but not in this process: not available, no claim.
  AVAILABILITY_ON = false;
  const json fresh_process = connect_gpu_status(dir.path(), test::ready_machine_edges());
  EXPECT_EQ(fresh_process["available"], false);
  EXPECT_EQ(fresh_process["may_claim"], false);
  EXPECT_EQ(fresh_process["onboarding_status"], "qualified_unavailable");
}

TEST_F(OnboardingView, MayClaimFollowsTheReadinessCodeNotAvailability) {
  test::write_qualified_node(dir.path());
  ASSERT_TRUE(store_availability(dir.path(), true));
  ReadinessEdges low_disk = test::ready_machine_edges();
  // Everything else about the machine stays ready, so the single free byte is the only reason for
  // the changed status.
  low_disk.free_bytes = [](const fs::path&) -> Result<std::uint64_t> { return 1; };
  const json view = connect_gpu_status(dir.path(), low_disk);
  EXPECT_EQ(view["available"], true);
  EXPECT_EQ(view["onboarding_status"], "insufficient_disk");
  EXPECT_EQ(view["may_claim"], false);
}

TEST_F(OnboardingView, ShowsTheRunningJobAndItsPhase) {
  // The data folder is empty, so the job shown can come only from the process flags; it is
  // reported even though the node is unpaired.
  JOB_IN_PROGRESS = true;
  job_phase_set(kJobPhaseRendering);
  const json view = connect_gpu_status(dir.path(), test::ready_machine_edges());
  EXPECT_EQ(view["job_in_flight"], true);
  EXPECT_EQ(view["job_phase"], "rendering");
  EXPECT_EQ(view["paired"], false);
  EXPECT_EQ(view["onboarding_status"], "unpaired");
}

TEST_F(OnboardingView, NoGpuGivesEmptyTextsAndNoBackend) {
  const json view = connect_gpu_status(dir.path(), test::ready_machine_edges(GpuInfo{}));
  // Missing hardware empties the values but removes no key, so a reader may rely on all of them
  // being present.
  EXPECT_EQ(view.size(), 19u);
  for (const char* key : {"gpu_uuid", "gpu_model", "vram", "driver", "execution_backend", "account_display"})
    EXPECT_EQ(view[key], "") << key;
  // A uuid without a model, or a model without the "GPU-" uuid, runs no CUDA.
  EXPECT_EQ(
      connect_gpu_status(dir.path(), test::ready_machine_edges({kGpu, " ", "", ""}))["execution_backend"],
      "");
  // The model is given here and the uuid starts with "gpu-" in lower case, so the prefix is
  // compared with regard to case. The call before it has a proper uuid but a model of one blank,
  // which counts as no model.
  EXPECT_EQ(connect_gpu_status(dir.path(),
                               test::ready_machine_edges({"gpu-1", "RTX", "", ""}))["execution_backend"],
            "");
}

TEST_F(OnboardingView, ReadsTheLastJobRecordAsStored) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    const char* job_id;
    const char* receipt_id;
    bool verified;
    // Kept as JSON because the amount is handed on with its stored type: the text "12.34" stays
    // text, the number 12.5 stays a number, and a missing one becomes null.
    json usd;
  };
  // The other fields are checked for their type: the number 7 as a job id and a list as a receipt
  // id both read as empty, and the text "true" does not count as verified.
  const std::vector<Case> cases = {
      {"no file", nullptr, "", "", false, nullptr},
      {"a full record",
       R"({"schema":"quibb.framehopper-last-job.v1","job_id":"job-0001","receipt_id":"r1",
           "receipt_verified":true,"usd_earned":"12.34"})",
       "job-0001", "r1", true, "12.34"},
      {"a null receipt and no amount", R"({"job_id":"job-0002","receipt_id":null,"receipt_verified":false})",
       "job-0002", "", false, nullptr},
      {"odd types", R"({"job_id":7,"receipt_id":["r"],"receipt_verified":"true","usd_earned":12.5})", "", "",
       false, 12.5},
      {"not JSON", "{\"job_id\":", "", "", false, nullptr},
      {"not an object", R"(["job-0003"])", "", "", false, nullptr},
  };
  for (const auto& c : cases) {
    // Clears the previous round's record so that the case without a file really has none; removing
    // a file that does not exist is not an error.
    fs::remove(dir / "last-completed-job.json");
    if (c.file) test::write_file(dir / "last-completed-job.json", c.file);
    const json view = connect_gpu_status(dir.path(), test::ready_machine_edges());
    EXPECT_EQ(view["last_job_id"], c.job_id) << c.name;
    EXPECT_EQ(view["receipt_id"], c.receipt_id) << c.name;
    EXPECT_EQ(view["receipt_verified"], c.verified) << c.name;
    EXPECT_EQ(view["usd_earned"], c.usd) << c.name;
  }
}

TEST_F(OnboardingView, BrokenStateFilesReadAsAbsent) {
  // Valid JSON of the wrong shape: an array where an object is expected.
  test::write_file(dir / "availability.json", "[]");
  // These two bytes are not valid UTF-8, so the JSON parser rejects the file.
  test::write_file(dir / "blender-self-proof-evidence.json", "\xff\xfe");
  // Covers broken syntax, a list, a bare string and an empty file. None may count as paired, and
  // none may make the view fail or lose keys.
  for (const std::string identity : {"{broken", "[\"token\"]", "\"qfh\"", ""}) {
    test::write_file(dir / "worker-identity.json", identity);
    const json view = connect_gpu_status(dir.path(), test::ready_machine_edges());
    EXPECT_EQ(view.size(), 19u) << identity;
    EXPECT_EQ(view["paired"], false) << identity;
    EXPECT_EQ(view["onboarding_status"], "unpaired") << identity;
    EXPECT_EQ(view["available"], false) << identity;
    EXPECT_EQ(view["account_display"], "") << identity;
    // The view only reads: a broken identity file is left byte for byte as it was, neither
    // repaired nor removed.
    EXPECT_EQ(test::read_file(dir / "worker-identity.json"), identity);
  }
}

}  // namespace
}  // namespace qfh
