// The self-proof's production GPU query: nvidia-smi (the stand-in) once per call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capability/selfproof.h"
#include "support/pairing_files.h"
#include "support/standins.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::Scenario;
using test::StandinEnv;

// An identity that differs between tests only in its GPU, so whether evidence fits depends on that
// field and not on the token or worker.
json bound_identity(const std::string& gpu_uuid) {
  return json{
      {"token", "qfhw_test_v1_abc"}, {"worker_id", "w-1"}, {"gpu_uuid", gpu_uuid}, {"fqual_ref", "fq-1"}};
}

TEST(SelfProofGpu, BenchEvidenceQualifiesUntilTheGpuIsSwapped) {
  StandinEnv env;
  const auto gpu = Scenario::default_gpu();
  const json identity = bound_identity(gpu.uuid);
  // The qualification check gets only the data directory, so the identity has to be on disk as
  // well as passed to the recording call.
  test::write_file(env.data_dir() / "worker-identity.json", identity.dump());

  (void)record_bench_self_proof(env.data_dir(), identity, "PASS", 90'000);
  EXPECT_EQ(env.runs_of("nvidia-smi").size(), 1u);
  const json evidence = test::read_json(env.data_dir() / "blender-self-proof-evidence.json");
  EXPECT_EQ(evidence["gpu_model"], gpu.name);
  EXPECT_EQ(evidence["gpu_uuid"], gpu.uuid);

  // Without this the run made while recording would be counted again below.
  env.clear_log();
  QualificationCheck check = self_proof_qualification_check(env.data_dir());
  EXPECT_EQ(env.runs_of("nvidia-smi").size(), 1u);
  EXPECT_TRUE(check.paired);
  EXPECT_TRUE(check.qualified);
  EXPECT_FALSE(check.gpu_changed);

  // The identity and the evidence stay as they are; only the visible GPU becomes another one.
  env.set_scenario(Scenario().windows_gpus({Scenario::second_gpu()}));
  check = self_proof_qualification_check(env.data_dir());
  EXPECT_FALSE(check.qualified);
  EXPECT_TRUE(check.gpu_changed);

  // With nvidia-smi failing nothing is visible: not qualified, not counted as changed.
  env.set_scenario(Scenario().no_gpu());
  check = self_proof_qualification_check(env.data_dir());
  EXPECT_FALSE(check.qualified);
  EXPECT_FALSE(check.gpu_changed);
}

// Evidence names the GPU it was made on, so a complete job result alone is not enough to write it.
TEST(SelfProofGpu, JobEvidenceNeedsAReadableGpu) {
  StandinEnv env(Scenario().no_gpu());
  const json result{{"status", "complete"},
                    {"backend", "CUDA"},
                    {"blender", "Blender 4.1.1"},
                    {"runtime_ms", 1'000},
                    {"rendered_file_count", 1}};
  const json identity = bound_identity(Scenario::default_gpu().uuid);
  (void)record_job_self_proof(env.data_dir(), identity, result);
  EXPECT_FALSE(fs::exists(env.data_dir() / "blender-self-proof-evidence.json"));

  // The same identity and result are recorded again with a GPU visible. That evidence now appears
  // shows that the unreadable GPU was the only obstacle before.
  env.set_scenario(Scenario());
  (void)record_job_self_proof(env.data_dir(), identity, result);
  EXPECT_TRUE(self_proof_valid(identity, load_self_proof_evidence(env.data_dir(), identity)));
}

}  // namespace
}  // namespace qfh
