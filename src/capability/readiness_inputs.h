#pragma once
// The readiness inputs: one snapshot of what stands between this PC and claiming
// work (pairing, credential, prerequisites, GPU, qualification, publication,
// availability, disk, shutdown), gathered afresh on every call and classified
// into the one readiness code.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "availability/readiness.h"
#include "capability/selfproof.h"
#include "deps/plan.h"
#include "identity/renewal.h"
#include "job_runtime/runtime.h"

namespace qfh {

using json = nlohmann::json;

// Free bytes the data directory's volume needs for work (1.5 GiB).
inline constexpr std::uint64_t kReadinessMinFreeBytes = 1'610'612'736;

// What one evaluation reaches outside; an empty member means the production form
// (evaluate_dependency_plan, runtime_state_code, query_windows_gpu,
// disk_free_bytes, now_unix_secs).
struct ReadinessEdges {
  std::function<DependencySetupPlan(const std::filesystem::path& data_dir)> dependency_plan;
  std::function<std::string(const std::filesystem::path& data_dir)> runtime_code;
  GpuQueryFn gpu;
  FreeBytesFn free_bytes;
  UnixNowFn now_unix;
};

// What the readiness evaluations of one worker tick share, so that the tick reads each
// record once: the stored availability switch, read where the first evaluation comes to
// it (after the dependency plan, so a switch turned on meanwhile counts) unless the tick
// set it before (the claim gate reads the switch again itself), and the dependency
// plan, evaluated by the first evaluation that needs it and handed on (nothing a tick
// does between its evaluations changes the prerequisites).
// The GPU evidence is read by the first step that needs it: the file's value as it was
// before a backfill (the ladder's GPU comparison) and the evidence after it (the proof,
// the publication, the claim gate).
struct ReadinessCarry {
  struct Evidence {
    std::optional<json> stored;
    std::optional<json> loaded;
  };
  std::optional<bool> stored_available;
  std::optional<DependencySetupPlan> plan;
  std::optional<Evidence> evidence;
};

// The stored switch as `carry` holds it, else read now (and kept in `carry`, when given).
bool carried_stored_availability(const std::filesystem::path& data_dir, ReadinessCarry* carry);

// The GPU evidence as `carry` holds it, else read (and backfilled) now and kept in
// `carry`, when given.
ReadinessCarry::Evidence carried_self_proof_evidence(const std::filesystem::path& data_dir,
                                                     const json& identity, const GpuQueryFn& gpu,
                                                     ReadinessCarry* carry);

// The snapshot for the data directory, the parsed identity (or none) and the
// current Windows GPU uuid; nullopt, before anything is probed or written, while a
// removal of this PC waits for the service. Writes what its steps write: the
// dependency record, backfilled evidence, the availability reconcile and an
// expired credential's status. The identity given is used as it is (its credential's
// expiry included); `carry`, when given, supplies and keeps what a tick shares.
std::optional<ReadinessInputs> gather_readiness_inputs(const std::filesystem::path& data_dir,
                                                       const std::optional<json>& identity,
                                                       std::string_view current_gpu_uuid,
                                                       const ReadinessEdges& edges = {},
                                                       ReadinessCarry* carry = nullptr);

// "remove_pending_remote_revoke", else classify_readiness of the snapshot. Never fails.
std::string capability_readiness_reason(const std::filesystem::path& data_dir,
                                        const std::optional<json>& identity,
                                        std::string_view current_gpu_uuid, const ReadinessEdges& edges = {},
                                        ReadinessCarry* carry = nullptr);

}  // namespace qfh
