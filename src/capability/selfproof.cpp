/*
 * Turns render results into one stored evidence record, and that record into the self-proof and
 * the qualification verdict. Benchmark outcomes enter through record_bench_self_proof; job results
 * pass through classify_proof_result, either handed in directly or taken from the worker tick file
 * when no evidence can be read. Evidence may describe a failed or overlong render, whereas
 * build_self_proof accepts only a bounded pass on the identity's GPU. The evidence file is the
 * state that the writing and reading functions share.
 */
#include "capability/selfproof.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "availability/gpu_identity.h"
#include "base/json_members.h"
#include "base/text.h"
#include "core/state_files.h"
#include "identity/record.h"

namespace qfh {

namespace {

namespace fs = std::filesystem;

// kCuda and kPass are written into evidence and compared when it is read back, so changing either
// makes evidence files already stored stop proving the GPU.
constexpr std::string_view kCuda = "CUDA";
constexpr std::string_view kPass = "PASS";
constexpr std::string_view kFail = "FAIL";

// Compares exactly, with case and spaces kept. A null pointer or another JSON type gives false, so
// callers can pass a lookup result directly; get_ref would throw on a value that is not a string.
bool is_text(const json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

GpuInfo ask_gpu(const GpuQueryFn& gpu) {
  return gpu ? gpu() : query_windows_gpu();
}

Status write_evidence(const fs::path& data_dir, const json& evidence) {
  return write_json_atomic(self_proof_evidence_path(data_dir), evidence);
}

}  // namespace

// ---- pure records ------------------------------------------------------------------

json build_self_proof_evidence(std::string_view blender_version, std::string_view gpu_uuid,
                               std::string_view gpu_model, std::string_view render_device,
                               std::string_view result, bool bounded, std::uint64_t duration_ms) {
  return json{{"schema", kSelfProofEvidenceSchema},
              {"blender_version", blender_version},
              {"gpu_uuid", gpu_uuid},
              {"gpu_model", gpu_model},
              {"render_device", render_device},
              {"one_frame_smoke", {{"result", result}, {"bounded", bounded}, {"duration_ms", duration_ms}}}};
}

std::optional<json> build_self_proof(const json& identity, const std::optional<json>& evidence,
                                     std::string_view reported_at, std::string_view producer_implementation,
                                     std::string_view producer_version) {
  if (!evidence) return std::nullopt;
  const json& e = *evidence;
  const std::string version = trim_unicode(json_member_text(e, "blender_version"));
  if (version.empty()) return std::nullopt;
  const std::string uuid = trim_unicode(json_member_text(e, "gpu_uuid"));
  const std::string identity_uuid = trim_unicode(json_member_text(identity, "gpu_uuid"));
  // The empty test keeps two blank uuids from passing as the same GPU. Case is kept in the
  // comparison.
  if (uuid.empty() || uuid != identity_uuid) return std::nullopt;
  const std::string model = trim_unicode(json_member_text(e, "gpu_model"));
  if (model.empty()) return std::nullopt;
  if (!is_text(json_member(e, "render_device"), kCuda)) return std::nullopt;

  const json* smoke = json_member(e, "one_frame_smoke");
  if (smoke == nullptr || !smoke->is_object()) return std::nullopt;
  if (!is_text(json_member(*smoke, "result"), kPass)) return std::nullopt;
  const json* bounded = json_member(*smoke, "bounded");
  if (bounded == nullptr || !bounded->is_boolean() || !bounded->get<bool>()) return std::nullopt;
  const auto duration = json_unsigned(json_member(*smoke, "duration_ms"));
  // The duration is tested as well as the flag: 600,000 ms passes, while 600,001 ms is refused
  // even when `bounded` is true.
  if (!duration || *duration > kProofTimeBoundMs) return std::nullopt;

  // Built from the checked values instead of copying the evidence, so extra members in the file do
  // not travel in the report.
  return json{{"schema", kSelfProofSchema},
              {"blender_version", version},
              {"gpu_uuid", uuid},
              {"gpu_model", model},
              {"render_device", kCuda},
              {"one_frame_smoke", {{"result", kPass}, {"bounded", true}, {"duration_ms", *duration}}},
              {"producer_implementation", producer_implementation},
              {"producer_version", producer_version},
              {"reported_at", reported_at}};
}

bool self_proof_valid(const json& identity, const std::optional<json>& evidence) {
  // The three filler texts are only copied into the discarded record and play no part in the
  // decision.
  return build_self_proof(identity, evidence, kProofFillerReportedAt, kProofFillerImplementation,
                          kProofFillerVersion)
      .has_value();
}

std::optional<json> classify_proof_result(const json& job_result, const json& identity,
                                          std::string_view gpu_model) {
  // A worker tick's reply carries its job's result under `result`.
  const json* r = &job_result;
  if (const json* nested = json_member(job_result, "result"); nested != nullptr && nested->is_object()) {
    // The nested object is used only when it has one of these keys. Otherwise the outer record is
    // judged, so an unrelated `result` member does not hide its fields.
    if (nested->contains("runtime_ms") || nested->contains("backend") || nested->contains("blender"))
      r = nested;
  }

  const std::string identity_uuid = trim_unicode(json_member_text(identity, "gpu_uuid"));
  if (identity_uuid.empty()) return std::nullopt;
  const std::string model = trim_unicode(gpu_model);
  if (model.empty()) return std::nullopt;

  const json* status = json_member(*r, "status");
  if (status == nullptr || !status->is_string()) return std::nullopt;
  const std::string& s = status->get_ref<const std::string&>();
  std::string_view outcome;
  // A rejected or ambiguous completion counts as a pass like a plain one, subject to the file
  // count below. Any other status gives no evidence at all, which is different from a FAIL record.
  if (s == "failed")
    outcome = kFail;
  else if (s == "complete" || s == "complete_rejected" || s == "complete_ambiguous")
    outcome = kPass;
  else
    return std::nullopt;

  if (!is_text(json_member(*r, "backend"), kCuda)) return std::nullopt;
  const json* result_uuid = json_member(*r, "gpu_uuid");
  // A result that names no GPU is taken to come from the identity's. A uuid that is present but
  // blank is not replaced; it trims to empty and fails the comparison.
  const std::string uuid = trim_unicode(
      result_uuid != nullptr && result_uuid->is_string() ? result_uuid->get<std::string>() : identity_uuid);
  if (uuid != identity_uuid) return std::nullopt;
  const auto version = normalize_blender_version(json_member_text(*r, "blender"));
  if (!version) return std::nullopt;
  const auto runtime = json_unsigned(json_member(*r, "runtime_ms"));
  if (!runtime) return std::nullopt;
  if (outcome == kPass) {
    // A missing count is read as 0, so a pass must state that at least one file was rendered. A
    // failed render skips this test.
    const json* count = json_member(*r, "rendered_file_count");
    const auto files = count == nullptr ? std::optional<std::uint64_t>(0) : json_unsigned(count);
    if (!files || *files == 0) return std::nullopt;
  }
  // An overlong pass is still recorded: 700,000 ms gives PASS with `bounded` false, which
  // build_self_proof later refuses.
  return build_self_proof_evidence(*version, uuid, model, kCuda, outcome, *runtime <= kProofTimeBoundMs,
                                   *runtime);
}

std::optional<std::uint64_t> kit_first_frame_ms(const json& kit_result) {
  const json* passes = json_member(kit_result, "measured_passes");
  if (passes == nullptr || !passes->is_array() || passes->empty() || !(*passes)[0].is_object())
    return std::nullopt;
  const json& first = (*passes)[0];
  double seconds = 0;
  // Both times must be present, finite and not negative; one bad value rejects the pass. With
  // render_seconds 2.5 and wall_seconds 3.25 the larger is kept and the result is 3250.
  for (const char* key : {"render_seconds", "wall_seconds"}) {
    const json* value = json_member(first, key);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    const double s = value->get<double>();
    if (!std::isfinite(s) || s < 0) return std::nullopt;
    seconds = std::max(seconds, s);
  }
  const double ms = std::floor(seconds * 1000.0);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // As a double, kMax rounds up to 2^64, one past the largest value that fits. The comparison
  // therefore includes equality, because casting such a value would be undefined.
  if (ms >= static_cast<double>(kMax)) return kMax;
  return static_cast<std::uint64_t>(ms);
}

// ---- the evidence file -------------------------------------------------------------

fs::path self_proof_evidence_path(const fs::path& data_dir) {
  return data_dir / kSelfProofEvidenceFile;
}

Status record_bench_self_proof(const fs::path& data_dir, const json& identity, std::string_view outcome,
                               ElapsedMillis elapsed_ms, const GpuQueryFn& gpu) {
  const std::string identity_uuid = trim_unicode(json_member_text(identity, "gpu_uuid"));
  if (identity_uuid.empty()) return {};
  const GpuInfo windows = ask_gpu(gpu);
  if (windows.name.empty()) return {};
  // Only a known uuid that differs stops the record. When Windows gives a name but no uuid, the
  // evidence is written under the identity's uuid.
  if (!windows.uuid.empty() && windows.uuid != identity_uuid) return {};
  const auto version = normalize_blender_version(kBenchBlenderArchive);
  if (!version) return {};
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Clamped before narrowing: a plain cast keeps the low 64 bits and could turn a huge time into a
  // short one that looks bounded.
  const std::uint64_t duration = elapsed_ms > kMax ? kMax : static_cast<std::uint64_t>(elapsed_ms);
  return write_evidence(data_dir, build_self_proof_evidence(*version, identity_uuid, windows.name, kCuda,
                                                            outcome == kPass ? kPass : kFail,
                                                            duration <= kProofTimeBoundMs, duration));
}

Status record_job_self_proof(const fs::path& data_dir, const json& identity, const json& job_result,
                             const GpuQueryFn& gpu) {
  const GpuInfo windows = ask_gpu(gpu);
  if (windows.name.empty()) return {};
  // A result that does not qualify returns success and leaves earlier evidence in place. A
  // qualifying failed render does replace it, even if the earlier record was a pass.
  if (auto evidence = classify_proof_result(job_result, identity, windows.name))
    return write_evidence(data_dir, *evidence);
  return {};
}

std::optional<json> load_self_proof_evidence(const fs::path& data_dir, const json& identity,
                                             const GpuQueryFn& gpu) {
  // Any value that can be read ends the search, so stored evidence that proves nothing also
  // prevents a backfill.
  if (auto stored = read_state_file(self_proof_evidence_path(data_dir))) return stored;
  return backfill_self_proof_evidence(data_dir, identity, gpu);
}

std::optional<json> backfill_self_proof_evidence(const fs::path& data_dir, const json& identity,
                                                 const GpuQueryFn& gpu) {
  const auto tick = read_state_file(data_dir / kWorkerTickResultFile);
  // Tested before the GPU is asked, so a data directory without a tick record costs no query.
  if (!tick) return std::nullopt;
  const GpuInfo windows = ask_gpu(gpu);
  if (windows.name.empty()) return std::nullopt;
  auto evidence = classify_proof_result(*tick, identity, windows.name);
  if (!evidence) return std::nullopt;
  // Not yet reported to any caller: the evidence is returned either way and the
  // next read backfills again from the same tick record.
  (void)write_evidence(data_dir, *evidence);
  return evidence;
}

QualificationCheck self_proof_qualification_check(const fs::path& data_dir, const GpuQueryFn& gpu) {
  return self_proof_qualification_check(data_dir, read_state_file(worker_identity_path(data_dir)), gpu);
}

QualificationCheck self_proof_qualification_check(const fs::path& data_dir, const std::optional<json>& identity,
                                                  const GpuQueryFn& gpu) {
  const std::optional<json> evidence = read_state_file(self_proof_evidence_path(data_dir));
  return self_proof_qualification_of(identity, evidence, ask_gpu(gpu));
}

QualificationCheck self_proof_qualification_of(const std::optional<json>& identity,
                                               const std::optional<json>& evidence, const GpuInfo& windows) {
  QualificationCheck check;
  if (identity) {
    const json* token = json_member(*identity, "token");
    // Paired means only that some token text is stored; its expiry is not looked at.
    check.paired = token != nullptr && token->is_string() && !token->get_ref<const std::string&>().empty();
  }
  const std::string fqual_ref = identity ? json_member_text(*identity, "fqual_ref") : std::string();
  const bool bound = !trim_unicode(fqual_ref).empty();

  const std::string evidence_uuid = evidence ? json_member_text(*evidence, "gpu_uuid") : std::string();
  const std::string evidence_model = evidence ? json_member_text(*evidence, "gpu_model") : std::string();
  const bool same_gpu = gpu_identity_matches(evidence_uuid, evidence_model, windows.uuid, windows.name);

  // self_proof_valid ties the evidence to the identity, same_gpu ties it to the GPU now in the PC.
  // After a card swap the stored records still agree with each other, so the second test is the
  // one that can notice. `paired` is not required here.
  check.qualified = identity && self_proof_valid(*identity, evidence) && bound && same_gpu;
  // A blank Windows name means no GPU was seen, which must not be reported as a different one.
  check.gpu_changed = check.paired && bound && !trim_unicode(windows.name).empty() && !same_gpu;
  return check;
}

}  // namespace qfh
