// The evidence file: written by a benchmark result and by a job result, backfilled
// from "worker-tick.json", and read by the qualification check. The Windows GPU is
// a counted fake.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capability/selfproof.h"
#include "support/pairing_files.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::read_json;
using test::write_file;

// Runs the recorders, the loader and the qualification check against a temporary folder of the
// fixture. A test puts an identity, a tick result or raw evidence text there, calls one function
// and reads the evidence file back from disk, so it judges what a later call would find. The query
// lambda returns whatever `windows` holds at that moment, which lets a test swap or remove the
// card between calls. Its count is asserted as well, since some paths must end without a GPU
// query.
const GpuInfo k4090{"GPU-1", "NVIDIA GeForce RTX 4090", "24564 MiB", "552.22"};
// Differs from the first card in both uuid and name, so it can match neither way.
const GpuInfo k3080{"GPU-2", "NVIDIA GeForce RTX 3080", "10240 MiB", "552.22"};

// Has no fqual_ref: as it stands this identity is paired but not qualified, and a test that needs
// both adds the key itself.
json identity(std::string gpu_uuid = "GPU-1") {
  return json{{"token", "qfhw_test_v1_abc"}, {"worker_id", "w-1"}, {"gpu_uuid", std::move(gpu_uuid)}};
}

// `bounded` follows from the duration with an inclusive limit: 42'000 gives true, 600'001 gives
// false.
json pass_evidence(const GpuInfo& gpu = k4090, std::uint64_t ms = 42'000) {
  return build_self_proof_evidence("4.1.1", gpu.uuid, gpu.name, "CUDA", "PASS", ms <= 600'000, ms);
}

// Qualifies as it is. Together with identity() and the first card it yields exactly
// pass_evidence(), so records can be compared whole.
json job_result() {
  return json{{"status", "complete"},
              {"backend", "CUDA"},
              {"blender", "Blender 4.1.1"},
              {"runtime_ms", 42'000},
              {"rendered_file_count", 1}};
}

// GoogleTest builds a new fixture for each test, so folder, card and counter start fresh. Within
// one test they carry over from call to call.
class EvidenceFile : public ::testing::Test {
 protected:
  // Captures `this`, not a copy of the card: a later change of `windows` shows at the next query,
  // and the function must not outlive the fixture.
  GpuQueryFn gpu() {
    return [this] {
      ++gpu_calls;
      return windows;
    };
  }
  fs::path evidence_path() const { return dir / "blender-self-proof-evidence.json"; }
  json evidence() const { return read_json(evidence_path()); }
  // For well-formed JSON only; broken content goes in through write_file directly.
  void store(const fs::path& path, const json& value) { write_file(path, value.dump(2)); }
  void store_identity(const json& value) { store(dir / "worker-identity.json", value); }

  test::TempDir dir;
  // A default GpuInfo put here plays a PC with no visible card.
  GpuInfo windows = k4090;
  int gpu_calls = 0;
};

// ---- benchmark ---------------------------------------------------------------------

TEST_F(EvidenceFile, BenchPassIsRecordedForTheIdentityGpu) {
  (void)record_bench_self_proof(dir.path(), identity(" GPU-1 "), "PASS", 61'000, gpu());
  // One query serves both the match with the identity and the model name that is stored.
  EXPECT_EQ(gpu_calls, 1);
  // The uuid came in with blanks around it and is stored trimmed. Comparing the whole object also
  // catches a surplus member.
  EXPECT_EQ(evidence(),
            (json{{"schema", "quibb.blender-self-proof-evidence.v1"},
                  {"blender_version", "4.1.1"},
                  {"gpu_uuid", "GPU-1"},
                  {"gpu_model", "NVIDIA GeForce RTX 4090"},
                  {"render_device", "CUDA"},
                  {"one_frame_smoke", {{"result", "PASS"}, {"bounded", true}, {"duration_ms", 61'000}}}}));
  EXPECT_TRUE(self_proof_valid(identity(), evidence()));
  // The write goes through this name, which must be gone once the evidence is in place.
  EXPECT_FALSE(fs::exists(dir / "blender-self-proof-evidence.tmp"));
}

// A pass over the limit is still stored as PASS with its time, but unbounded, and so proves
// nothing. The limit itself, 600'000, is still within bounds.
TEST_F(EvidenceFile, BenchOutcomesAndBounds) {
  struct Case {
    const char* outcome;
    ElapsedMillis elapsed;
    const char* result;
    bool bounded;
    std::uint64_t stored;
  };
  // The cast comes before the shift, because 1 << 100 is undefined for an int. The result is
  // beyond 64 bits, so the stored duration stops at 2^64 - 1.
  const ElapsedMillis huge = ElapsedMillis(1) << 100;
  const Case cases[] = {
      {"PASS", 600'000, "PASS", true, 600'000},
      {"PASS", 600'001, "PASS", false, 600'001},
      {"FAIL", 10, "FAIL", true, 10},
      {"pass", 10, "FAIL", true, 10},  // only "PASS" passes
      {"PASS", huge, "PASS", false, 18'446'744'073'709'551'615ull},
  };
  // The cases share one folder, so each must also replace the evidence of the case before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    (void)record_bench_self_proof(dir.path(), identity(), c.outcome, c.elapsed, gpu());
    const json smoke = evidence()["one_frame_smoke"];
    EXPECT_EQ(smoke["result"], c.result);
    EXPECT_EQ(smoke["bounded"], c.bounded);
    // Read as unsigned, since the largest stored value does not fit a signed 64-bit integer.
    EXPECT_EQ(smoke["duration_ms"].get<std::uint64_t>(), c.stored);
    // The std::string makes this a comparison of texts; two char pointers would be compared by
    // address.
    EXPECT_EQ(self_proof_valid(identity(), evidence()), c.result == std::string("PASS") && c.bounded);
  }
}

// The refused calls come first: a missing file shows that nothing was written only as long as no
// call has succeeded.
TEST_F(EvidenceFile, BenchWritesNothingForAnotherOrNoGpu) {
  windows = k3080;
  (void)record_bench_self_proof(dir.path(), identity(), "PASS", 1, gpu());
  EXPECT_FALSE(fs::exists(evidence_path()));

  windows = GpuInfo{};
  (void)record_bench_self_proof(dir.path(), identity(), "PASS", 1, gpu());
  EXPECT_FALSE(fs::exists(evidence_path()));

  windows = k4090;
  (void)record_bench_self_proof(dir.path(), json{{"token", "t"}}, "PASS", 1, gpu());
  EXPECT_FALSE(fs::exists(evidence_path()));
  EXPECT_EQ(gpu_calls, 2);  // no identity GPU: nvidia-smi is not asked

  // A GPU whose uuid could not be read is accepted by its name.
  windows = GpuInfo{"", "NVIDIA GeForce RTX 4090", "", ""};
  (void)record_bench_self_proof(dir.path(), identity(), "PASS", 1, gpu());
  // The card reported no uuid, so the stored one can only come from the identity.
  EXPECT_EQ(evidence()["gpu_uuid"], "GPU-1");
}

// ---- render jobs -----------------------------------------------------------------

TEST_F(EvidenceFile, JobResultReplacesEvidenceOnlyWhenItQualifies) {
  (void)record_job_self_proof(dir.path(), identity(), job_result(), gpu());
  const json first = evidence();
  // The version is cut out of "Blender 4.1.1" and runtime_ms becomes the duration.
  EXPECT_EQ(first, pass_evidence());
  EXPECT_EQ(gpu_calls, 1);

  json other = job_result();
  // A job on another backend says nothing about this proof, so the earlier PASS must survive it.
  other["backend"] = "OPTIX";
  (void)record_job_self_proof(dir.path(), identity(), other, gpu());
  EXPECT_EQ(evidence(), first);

  // A failed job that passes classification writes FAIL over PASS.
  json failed = job_result();
  failed["status"] = "failed";
  // The file count is required of a completed job only; a failure counts without it.
  failed.erase("rendered_file_count");
  (void)record_job_self_proof(dir.path(), identity(), failed, gpu());
  EXPECT_EQ(evidence()["one_frame_smoke"]["result"], "FAIL");
  EXPECT_FALSE(self_proof_valid(identity(), evidence()));
}

// The model name has to come from the visible card, so even a qualifying job leaves no evidence
// without one.
TEST_F(EvidenceFile, JobWithoutAVisibleGpuChangesNothing) {
  windows = GpuInfo{};
  (void)record_job_self_proof(dir.path(), identity(), job_result(), gpu());
  EXPECT_FALSE(fs::exists(evidence_path()));
}

// Both recorders must return normally here, as an exception that escaped them would fail the test.
TEST_F(EvidenceFile, UnwritableEvidenceIsDroppedSilently) {
  fs::create_directories(evidence_path());  // a folder where the file should go
  (void)record_job_self_proof(dir.path(), identity(), job_result(), gpu());
  (void)record_bench_self_proof(dir.path(), identity(), "PASS", 1, gpu());
  EXPECT_TRUE(fs::is_directory(evidence_path()));
}

// ---- load and backfill -------------------------------------------------------------

TEST_F(EvidenceFile, StoredEvidenceIsReturnedUncheckedWithoutAskingTheGpu) {
  const json odd{{"schema", "someone.else.v9"}, {"anything", 1}};
  store(evidence_path(), odd);
  // A qualifying tick result lies beside the stored evidence to show that it does not displace it.
  store(dir / "worker-tick.json", job_result());
  EXPECT_EQ(load_self_proof_evidence(dir.path(), identity(), gpu()), odd);
  EXPECT_EQ(gpu_calls, 0);
  EXPECT_EQ(evidence(), odd);
}

TEST_F(EvidenceFile, BackfillFromTheTickResultHappensOnce) {
  // Evidence that does not parse counts as none, so the backfill goes ahead and replaces it.
  write_file(evidence_path(), "{\"broken");
  // The outer object has no backend or runtime; only the nested job result can supply them.
  store(dir / "worker-tick.json", json{{"ok", true}, {"status", "complete"}, {"result", job_result()}});

  const auto first = load_self_proof_evidence(dir.path(), identity(), gpu());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, pass_evidence());
  // What is returned is also stored, which is what lets the next call do without the tick file and
  // the GPU.
  EXPECT_EQ(evidence(), pass_evidence());
  EXPECT_EQ(gpu_calls, 1);

  // Later calls read the file; the tick result is no longer looked at.
  store(dir / "worker-tick.json", json{{"status", "failed"}});
  EXPECT_EQ(load_self_proof_evidence(dir.path(), identity(), gpu()), pass_evidence());
  EXPECT_EQ(gpu_calls, 1);
}

TEST_F(EvidenceFile, NoBackfillWithoutAQualifyingTickResult) {
  EXPECT_EQ(load_self_proof_evidence(dir.path(), identity(), gpu()), std::nullopt);
  EXPECT_EQ(gpu_calls, 0);  // no tick file: no GPU query

  // Valid JSON, but an idle tick carries no job to judge.
  store(dir / "worker-tick.json", json{{"ok", true}, {"status", "idle"}, {"may_claim", false}});
  EXPECT_EQ(load_self_proof_evidence(dir.path(), identity(), gpu()), std::nullopt);

  write_file(dir / "worker-tick.json", "not json");
  EXPECT_EQ(load_self_proof_evidence(dir.path(), identity(), gpu()), std::nullopt);

  store(dir / "worker-tick.json", job_result());
  // The tick result now qualifies, so the missing card alone stops the backfill.
  windows = GpuInfo{};
  EXPECT_EQ(load_self_proof_evidence(dir.path(), identity(), gpu()), std::nullopt);
  EXPECT_EQ(load_self_proof_evidence(dir.path(), identity("GPU-9"), gpu()), std::nullopt);
  // Covers all the calls above, since no step in between deletes the file.
  EXPECT_FALSE(fs::exists(evidence_path()));
}

// ---- qualification check -----------------------------------------------------------

TEST_F(EvidenceFile, QualificationCheckAsATable) {
  struct Case {
    const char* name;
    std::optional<json> identity;
    std::optional<std::string> evidence_text;  // raw file content
    GpuInfo windows;
    // In order: paired, qualified, gpu_changed.
    QualificationCheck want;
  };
  // The base for most variants: with good evidence and the same card it is both paired and
  // qualified.
  json bound = identity();
  bound["fqual_ref"] = "fq-1";
  json blank_ref = identity();
  blank_ref["fqual_ref"] = " ";
  // Without a token the identity is not paired, yet it stays qualified: the two flags are judged
  // independently.
  json no_token = bound;
  no_token.erase("token");
  json empty_token = bound;
  empty_token["token"] = "";
  json blank_token = bound;
  blank_token["token"] = " ";  // not trimmed: counts as a token
  // Evidence and card agree on GPU-1 while the identity names GPU-2. That costs the qualification
  // but is no GPU change, which compares the evidence with the visible card.
  json other_gpu_identity = bound;
  other_gpu_identity["gpu_uuid"] = "GPU-2";
  const std::string good = pass_evidence().dump();
  json foreign_schema = pass_evidence();
  foreign_schema["schema"] = "other.v2";
  // 600'001 ms makes the evidence unbounded. It no longer qualifies, but it still names the
  // visible card, so gpu_changed stays false.
  const std::string slow = pass_evidence(k4090, 600'001).dump();

  // Missing or unusable evidence counts as a changed GPU only while a card is visible. The same
  // uuid with another model is a change; a model name that merely lacks the maker's prefix is not.
  const std::vector<Case> cases = {
      {"unpaired", std::nullopt, good, k4090, {false, false, false}},
      {"qualified", bound, good, k4090, {true, true, false}},
      {"no qualification bound", identity(), good, k4090, {true, false, false}},
      {"blank qualification", blank_ref, good, k4090, {true, false, false}},
      {"no evidence, GPU visible", bound, std::nullopt, k4090, {true, false, true}},
      {"no evidence, no GPU", bound, std::nullopt, GpuInfo{}, {true, false, false}},
      {"broken evidence", bound, "{\"gpu_uuid\": ", k4090, {true, false, true}},
      {"evidence not an object", bound, "[1, 2]", k4090, {true, false, true}},
      {"another schema, valid content", bound, foreign_schema.dump(), k4090, {true, true, false}},
      {"another GPU in the PC now", bound, good, k3080, {true, false, true}},
      {"same uuid, other model", bound, good, GpuInfo{"GPU-1", "RTX 3080", "", ""}, {true, false, true}},
      {"model named differently",
       bound,
       good,
       GpuInfo{"GPU-1", "GeForce RTX 4090", "", ""},
       {true, true, false}},
      {"unbounded evidence", bound, slow, k4090, {true, false, false}},
      {"evidence of another identity GPU", other_gpu_identity, good, k4090, {true, false, false}},
      {"no token", no_token, good, k4090, {false, true, false}},
      {"empty token", empty_token, good, k4090, {false, true, false}},
      {"blank token", blank_token, good, k4090, {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go first, so that a case without one finds it absent and not left over from the
    // case before. fs::remove accepts a missing file.
    fs::remove(dir / "worker-identity.json");
    fs::remove(evidence_path());
    if (c.identity) store_identity(*c.identity);
    if (c.evidence_text) write_file(evidence_path(), *c.evidence_text);
    windows = c.windows;
    gpu_calls = 0;
    const QualificationCheck got = self_proof_qualification_check(dir.path(), gpu());
    EXPECT_EQ(got.paired, c.want.paired);
    EXPECT_EQ(got.qualified, c.want.qualified);
    EXPECT_EQ(got.gpu_changed, c.want.gpu_changed);
    // Exactly one query, even for an unpaired PC or one without a card.
    EXPECT_EQ(gpu_calls, 1);
  }
}

// load_self_proof_evidence would turn this tick result into evidence; the check must only read, so
// it reports the evidence as missing.
TEST_F(EvidenceFile, QualificationCheckDoesNotBackfill) {
  json bound = identity();
  bound["fqual_ref"] = "fq-1";
  store_identity(bound);
  store(dir / "worker-tick.json", job_result());
  const QualificationCheck check = self_proof_qualification_check(dir.path(), gpu());
  EXPECT_FALSE(check.qualified);
  EXPECT_TRUE(check.gpu_changed);
  EXPECT_FALSE(fs::exists(evidence_path()));
}

// The text breaks off after the token, and that token must not be picked out of it. All three
// flags stay false although evidence and card match.
TEST_F(EvidenceFile, UnreadableIdentityCountsAsAbsent) {
  write_file(dir / "worker-identity.json", "{\"token\": \"x\"");
  store(evidence_path(), pass_evidence());
  const QualificationCheck check = self_proof_qualification_check(dir.path(), gpu());
  EXPECT_FALSE(check.paired);
  EXPECT_FALSE(check.qualified);
  EXPECT_FALSE(check.gpu_changed);
}

}  // namespace
}  // namespace qfh
