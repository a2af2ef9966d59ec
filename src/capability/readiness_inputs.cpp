/*
 * Collects the facts that decide whether this PC may take work into one ReadinessInputs record and
 * has classify_readiness turn them into a code. Small helpers call an edge when it is set and the
 * production function when it is empty. A ReadinessCarry keeps the dependency plan, the stored
 * switch and the evidence after their first read, so evaluations sharing it see the same values
 * for those three; the rest is looked up again on each call. Without an identity a shorter path is
 * taken that looks at neither proof, publication, availability nor credential.
 */
#include "capability/readiness_inputs.h"

#include <system_error>

#include "availability/availability.h"
#include "base/files.h"
#include "base/json_members.h"
#include "base/text.h"
#include "base/time_text.h"
#include "capability/publish.h"
#include "core/flags.h"
#include "core/job_env.h"
#include "core/state_files.h"
#include "identity/lifecycle.h"
#include "identity/pairing.h"

namespace qfh {

namespace {

namespace fs = std::filesystem;

// Reasons of the plan that reach the ladder as they are; any other blocks.
std::string dependency_code_of(const std::string& reason) {
  for (std::string_view passed : {"ready", "restart_required", "runtime_invalid", "runtime_missing"}) {
    if (reason == passed) return reason;
  }
  // An empty or unlisted reason ends here too, so a new plan reason blocks work until it is added
  // to the list above.
  return std::string(kReadyBlockedDependency);
}

DependencySetupPlan plan_of(const ReadinessEdges& edges, const fs::path& data_dir) {
  return edges.dependency_plan ? edges.dependency_plan(data_dir) : evaluate_dependency_plan(data_dir);
}

std::string runtime_code_of(const ReadinessEdges& edges, const fs::path& data_dir) {
  return edges.runtime_code ? edges.runtime_code(data_dir) : runtime_state_code(data_dir);
}

GpuInfo gpu_of(const ReadinessEdges& edges) {
  return edges.gpu ? edges.gpu() : query_windows_gpu();
}

// A failed query counts as too little space.
bool disk_ok_of(const ReadinessEdges& edges, const fs::path& data_dir) {
  const Result<std::uint64_t> free =
      edges.free_bytes ? edges.free_bytes(data_dir) : disk_free_bytes(data_dir);
  // The test of `free` must come first, since the value exists only after a successful query.
  // Exactly the minimum is enough.
  return free && *free >= kReadinessMinFreeBytes;
}

std::uint64_t now_of(const ReadinessEdges& edges) {
  return edges.now_unix ? edges.now_unix() : now_unix_secs();
}

}  // namespace

bool carried_stored_availability(const fs::path& data_dir, ReadinessCarry* carry) {
  // The test is whether a value is held, not what it is, so a carried false is returned without
  // another read.
  if (carry && carry->stored_available) return *carry->stored_available;
  const bool stored = read_availability_file(data_dir);
  if (carry) carry->stored_available = stored;
  return stored;
}

ReadinessCarry::Evidence carried_self_proof_evidence(const fs::path& data_dir, const json& identity,
                                                     const GpuQueryFn& gpu, ReadinessCarry* carry) {
  if (carry && carry->evidence) return *carry->evidence;
  ReadinessCarry::Evidence held;
  held.stored = read_state_file(self_proof_evidence_path(data_dir));
  // `stored` stays empty when the backfill supplies the value, which lets the caller tell a file
  // that was already there from one derived just now.
  held.loaded = held.stored ? held.stored : backfill_self_proof_evidence(data_dir, identity, gpu);
  // Kept even when both members are empty, so later calls with this carry do not try the file or
  // the backfill again.
  if (carry) carry->evidence = held;
  return held;
}

std::optional<ReadinessInputs> gather_readiness_inputs(const fs::path& data_dir,
                                                       const std::optional<json>& identity,
                                                       std::string_view current_gpu_uuid,
                                                       const ReadinessEdges& edges, ReadinessCarry* carry) {
  if (remove_pending_remote_revoke_exists(data_dir)) return std::nullopt;

  ReadinessInputs in;
  const bool pending_file = path_exists(data_dir / kPairingPendingFile);

  const DependencySetupPlan plan = carry && carry->plan ? *carry->plan : plan_of(edges, data_dir);
  if (carry) carry->plan = plan;
  in.restart_required = plan.restart_required;
  in.dependencies_ready = plan.ready;
  in.runtime_ready = plan.blender_runtime_ready;
  in.dependency_code = dependency_code_of(plan.reason);
  // The carry does not hold the runtime code, so unlike the plan it is asked for on every call.
  in.runtime_code = runtime_code_of(edges, data_dir);
  in.current_gpu_uuid = std::string(current_gpu_uuid);

  if (!identity) {
    in.pairing_pending = pending_file;
    // There is no credential to judge yet, so it must not be reported as a failed one.
    in.credential_ok = true;
    // The plan's word is enough here; the paired path below also requires a current GPU uuid that
    // is not blank.
    in.gpu_present = plan.nvidia_windows_present;
    in.disk_ok = disk_ok_of(edges, data_dir);
    in.not_shutting_down = !SHUTDOWN_REQUESTED.load();
    return in;
  }

  in.paired = true;
  // Both files as they are now; the evidence's GPU is taken from before the backfill.
  const std::optional<json> publication = read_state_file(capability_publication_path(data_dir));
  const ReadinessCarry::Evidence held = carried_self_proof_evidence(data_dir, *identity, edges.gpu, carry);
  // The proof is judged on `evidence`, the GPU comparison on `evidence_file`. On a call that
  // backfills, self_proof_ok can therefore be true while the evidence_gpu fields are not filled.
  const std::optional<json>& evidence_file = held.stored;
  const std::optional<json>& evidence = held.loaded;
  const json* record = publication ? &*publication : nullptr;
  in.capability_published = capability_publication_published(record);
  in.capability_fresh = capability_publication_fresh(record, now_of(edges));
  in.fqual_ref = json_member_text(*identity, "fqual_ref");
  in.self_proof_ok = self_proof_valid(*identity, evidence);
  if (publication) {
    in.published_worker_id = json_member_text(*publication, "worker_id");
    in.published_gpu_uuid = json_member_text(*publication, "gpu_uuid");
  }
  in.identity_worker_id = json_member_text(*identity, "worker_id");
  in.identity_gpu_uuid = json_member_text(*identity, "gpu_uuid");

  // Must run before the stored switch is read, so that a fresh read sees its result. A switch
  // already in the carry is used as it is.
  reconcile_availability(data_dir);
  // The file comes first in the condition, so the carry is filled even while the process flag is
  // off. Both must be on.
  in.available = carried_stored_availability(data_dir, carry) && AVAILABILITY_ON.load();
  in.credential_ok = credential_usable(data_dir, *identity, edges.now_unix);
  in.disk_ok = disk_ok_of(edges, data_dir);
  in.not_shutting_down = !SHUTDOWN_REQUESTED.load();

  in.current_gpu_model = gpu_of(edges).name;
  if (evidence_file) {
    in.evidence_gpu_uuid = json_member_text(*evidence_file, "gpu_uuid");
    in.evidence_gpu_model = json_member_text(*evidence_file, "gpu_model");
  }
  // A GPU that the plan reports but whose uuid is blank counts as absent.
  in.gpu_present = plan.nvidia_windows_present && !is_blank(current_gpu_uuid);
  return in;
}

std::string capability_readiness_reason(const fs::path& data_dir, const std::optional<json>& identity,
                                        std::string_view current_gpu_uuid, const ReadinessEdges& edges,
                                        ReadinessCarry* carry) {
  const std::optional<ReadinessInputs> inputs =
      gather_readiness_inputs(data_dir, identity, current_gpu_uuid, edges, carry);
  // An empty snapshot has one meaning, a removal still waiting, so it gets its own code without
  // the classifier.
  if (!inputs) return std::string(kReadyRemovePendingRemoteRevoke);
  return std::string(classify_readiness(*inputs));
}

}  // namespace qfh
