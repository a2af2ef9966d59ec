#pragma once
// The one readiness code of the worker: what stands between the PC and claiming
// work, from a snapshot of facts by a fixed ladder (first match wins). Pure.

#include <array>
#include <string>
#include <string_view>

#include "core/state_files.h"

namespace qfh {

// Readiness codes (ReadinessReason); "insufficient_disk" is the state writer's kInsufficientDisk.
inline constexpr std::string_view kReadyUnpaired = "unpaired";
inline constexpr std::string_view kReadyPairingPending = "pairing_pending";
inline constexpr std::string_view kReadyRePairRequired = "re_pair_required";
inline constexpr std::string_view kReadyRestartRequired = "restart_required";
inline constexpr std::string_view kReadyBlockedDependency = "blocked_dependency";
inline constexpr std::string_view kReadyGpuChanged = "gpu_identity_changed_requalification_required";
inline constexpr std::string_view kReadyPairedUnqualified = "paired_unqualified";
inline constexpr std::string_view kReadyCapabilityUnpublished = "qualified_capability_unpublished";
inline constexpr std::string_view kReadyCapabilityStale = "capability_stale";
inline constexpr std::string_view kReadyQualifiedUnavailable = "qualified_unavailable";
inline constexpr std::string_view kReadyAvailableIdle = "available_idle";
inline constexpr std::string_view kReadyRuntimeInvalid = "runtime_invalid";
inline constexpr std::string_view kReadyRuntimeMissing = "runtime_missing";
inline constexpr std::string_view kReadyRuntimeMaterializationRequired = "runtime_materialization_required";
// Answered before the ladder runs while a removal of this PC waits for the service.
inline constexpr std::string_view kReadyRemovePendingRemoteRevoke = "remove_pending_remote_revoke";

// Every readiness code above; the page knows each of them.
inline constexpr std::array<std::string_view, 16> kReadinessCodes = {
    kReadyUnpaired,           kReadyPairingPending,        kReadyRePairRequired,
    kReadyRestartRequired,    kReadyBlockedDependency,     kReadyGpuChanged,
    kReadyPairedUnqualified,  kReadyCapabilityUnpublished, kReadyCapabilityStale,
    kReadyQualifiedUnavailable, kReadyAvailableIdle,       kInsufficientDisk,
    kReadyRuntimeInvalid,     kReadyRuntimeMissing,        kReadyRuntimeMaterializationRequired,
    kReadyRemovePendingRemoteRevoke,
};

// The facts one readiness evaluation gathers.
struct ReadinessInputs {
  bool paired = false;
  bool pairing_pending = false;
  bool self_proof_ok = false;
  bool capability_published = false;
  bool available = false;
  bool gpu_present = false;
  bool runtime_ready = false;
  bool dependencies_ready = false;
  bool restart_required = false;
  bool capability_fresh = false;
  bool credential_ok = false;
  bool disk_ok = false;
  bool not_shutting_down = false;

  std::string fqual_ref;
  std::string published_worker_id;
  std::string published_gpu_uuid;
  std::string identity_worker_id;
  std::string identity_gpu_uuid;
  std::string current_gpu_uuid;
  std::string current_gpu_model;
  std::string evidence_gpu_uuid;
  std::string evidence_gpu_model;
  std::string runtime_code;     // a runtime state code
  std::string dependency_code;  // from the dependency plan's reason
};

// The readiness code (a static text); never "remove_pending_remote_revoke".
std::string_view classify_readiness(const ReadinessInputs& in);

}  // namespace qfh
