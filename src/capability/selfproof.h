#pragma once
// The Blender self-proof: version texts read from Blender's output and file names,
// the stored evidence of the last proof render ("blender-self-proof-evidence.json"),
// the self-proof record that travels in the capability report, and the check of
// whether this PC's GPU is qualified.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/data_dir_table.h"
#include "core/gpu.h"
#include "job_runtime/runtime.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kSelfProofEvidenceSchema = "quibb.blender-self-proof-evidence.v1";
inline constexpr std::string_view kSelfProofSchema = "quibb.blender-self-proof.v1";
// A proof render of at most this many milliseconds is bounded.
inline constexpr std::uint64_t kProofTimeBoundMs = 600'000;
// The archive the benchmark's Blender comes from; its version is the bench evidence's.
inline constexpr std::string_view kBenchBlenderArchive = "blender-4.1.1-linux-x64.tar.xz";
// Texts for validity checks whose proof record is discarded at once.
inline constexpr std::string_view kProofFillerReportedAt = "1970-01-01T00:00:00.000Z";
inline constexpr std::string_view kProofFillerImplementation = "quibb-framehopper";
inline constexpr std::string_view kProofFillerVersion = "0.1.12";

// The Windows GPU query; an empty function means query_windows_gpu.
using GpuQueryFn = std::function<GpuInfo()>;

// An elapsed time in milliseconds as the benchmark clock gives it (wider than 64 bits).
__extension__ using ElapsedMillis = unsigned __int128;

// ---- pure records ------------------------------------------------------------------

// The evidence record; copies its arguments unchanged.
json build_self_proof_evidence(std::string_view blender_version, std::string_view gpu_uuid,
                               std::string_view gpu_model, std::string_view render_device,
                               std::string_view result, bool bounded, std::uint64_t duration_ms);

// The self-proof for the identity's GPU, or nullopt when the evidence does not prove
// it: a Blender version, the identity's GPU uuid (both trimmed), a model, device
// "CUDA", and a bounded "PASS" smoke render of at most 600,000 ms.
std::optional<json> build_self_proof(const json& identity, const std::optional<json>& evidence,
                                     std::string_view reported_at, std::string_view producer_implementation,
                                     std::string_view producer_version);

// build_self_proof with the filler texts yields a proof.
bool self_proof_valid(const json& identity, const std::optional<json>& evidence);

// Evidence from a render job's result (or a tick reply carrying it under `result`)
// on the identity's GPU, named `gpu_model`; nullopt when the result does not qualify.
std::optional<json> classify_proof_result(const json& job_result, const json& identity,
                                          std::string_view gpu_model);

// The duration of the one frame the kit's result record ("result.json") reports: its
// first measured pass, the larger of `render_seconds` and `wall_seconds`, in whole
// milliseconds; nullopt when the record names no such pass.
std::optional<std::uint64_t> kit_first_frame_ms(const json& kit_result);

// ---- the evidence file (each call asks the GPU once) --------------------------------

std::filesystem::path self_proof_evidence_path(const std::filesystem::path& data_dir);

// Records the benchmark's outcome ("PASS", anything else counts as "FAIL") as
// evidence for the identity's GPU, when the Windows GPU is that GPU. `elapsed_ms` is
// the duration of the one frame the evidence names. The write's error text; nothing
// when it was written or not to be written.
Status record_bench_self_proof(const std::filesystem::path& data_dir, const json& identity,
                               std::string_view outcome, ElapsedMillis elapsed_ms, const GpuQueryFn& gpu = {});

// Records a render job's result as evidence when it qualifies; else the file stays.
// The write's error text, as above.
Status record_job_self_proof(const std::filesystem::path& data_dir, const json& identity,
                             const json& job_result, const GpuQueryFn& gpu = {});

// The evidence file's value as stored (unchecked); when it cannot be read, the job
// result in "worker-tick.json" classified, written as evidence and returned.
std::optional<json> load_self_proof_evidence(const std::filesystem::path& data_dir, const json& identity,
                                             const GpuQueryFn& gpu = {});
// The second half of load_self_proof_evidence, for a caller that found no evidence file.
std::optional<json> backfill_self_proof_evidence(const std::filesystem::path& data_dir, const json& identity,
                                                 const GpuQueryFn& gpu = {});

// What the GPU qualification check says about the data directory's identity.
struct QualificationCheck {
  bool paired = false;
  bool qualified = false;
  bool gpu_changed = false;
};

// paired: an identity with a non-empty token. qualified: its evidence proves the
// identity's GPU, a qualification is bound and the evidence names the GPU in the PC.
// gpu_changed: paired and bound, a GPU is visible, and the evidence names another.
// Reads the evidence file as it is (no backfill).
QualificationCheck self_proof_qualification_check(const std::filesystem::path& data_dir,
                                                  const GpuQueryFn& gpu = {});
// The same for the identity the caller holds (nullopt: none stored).
QualificationCheck self_proof_qualification_check(const std::filesystem::path& data_dir,
                                                  const std::optional<json>& identity, const GpuQueryFn& gpu = {});
// The same over records the caller holds: the evidence file's value and the Windows GPU.
QualificationCheck self_proof_qualification_of(const std::optional<json>& identity,
                                               const std::optional<json>& evidence, const GpuInfo& windows);

}  // namespace qfh
