#pragma once
// A data directory of a paired node whose GPU is qualified: the identity, the
// self-proof evidence and the capability publication, each for the stand-ins'
// default GPU unless told otherwise.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "base/time_text.h"
#include "capability/publish.h"
#include "capability/readiness_inputs.h"
#include "capability/selfproof.h"
#include "core/secret_guard.h"
#include "core/state_files.h"
#include "support/standins.h"

namespace qfh::test {

inline const std::string kFixtureWorkerId = "wrk-7f3a1c";
inline const std::string kFixtureFqualRef = "fq-2c9e41";

inline std::string fixture_token() {
  return std::string(worker_token_prefix()) + "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
}

// A paired identity bound to a qualification on `gpu_uuid`; an empty `fqual_ref`
// leaves the key out (paired, not qualified).
inline nlohmann::json fixture_identity(const std::string& gpu_uuid = Scenario::default_gpu().uuid,
                                       const std::string& fqual_ref = kFixtureFqualRef) {
  nlohmann::json identity{{"token", fixture_token()},
                          {"worker_id", kFixtureWorkerId},
                          {"node_id", "node-51b2"},
                          {"credential_id", "cred-93d0"},
                          {"issued_at", "2026-01-01T00:00:00.000Z"},
                          {"expires_at", "2099-01-01T00:00:00.000Z"},
                          {"scopes", nlohmann::json::array({"worker"})},
                          {"account_display", "Ada Owner"},
                          {"producer_implementation", "quibb-framehopper"},
                          {"producer_version", "0.1.14"},
                          {"gpu_uuid", gpu_uuid}};
  if (!fqual_ref.empty()) identity["fqual_ref"] = fqual_ref;
  return identity;
}

// Evidence of a bounded "PASS" proof render on `gpu`.
inline nlohmann::json fixture_evidence(const StandinGpu& gpu = Scenario::default_gpu(),
                                       const std::string& result = "PASS") {
  return build_self_proof_evidence("4.1.1", gpu.uuid, gpu.name, "CUDA", result, true, 42'000);
}

// The publication record of `identity`, made `age_secs` seconds before `now`.
inline nlohmann::json fixture_publication(const nlohmann::json& identity, std::uint64_t age_secs = 0,
                                          std::uint64_t now = now_unix_secs()) {
  return build_capability_publication(identity, utc_text_from_unix(now - age_secs), std::string(64, 'a'),
                                      now - age_secs);
}

// The stand-ins' default GPU as the Windows query reports it.
inline GpuInfo fixture_gpu_info() {
  const StandinGpu gpu = Scenario::default_gpu();
  return GpuInfo{gpu.uuid, gpu.name, gpu.memory_total, gpu.driver_version};
}

// The plan of a machine whose every prerequisite is ready.
inline DependencySetupPlan ready_dependency_plan() {
  DependencySetupPlan plan;
  plan.reason = "ready";
  plan.ready = true;
  plan.blender_runtime_ready = true;
  plan.nvidia_windows_present = true;
  return plan;
}

// Readiness edges of such a machine, without child processes: ready plan and
// runtime, the given GPU, plenty of free space.
inline ReadinessEdges ready_machine_edges(const GpuInfo& gpu = fixture_gpu_info()) {
  ReadinessEdges edges;
  edges.dependency_plan = [](const std::filesystem::path&) { return ready_dependency_plan(); };
  edges.runtime_code = [](const std::filesystem::path&) { return std::string("runtime_ready"); };
  edges.gpu = [gpu] { return gpu; };
  edges.free_bytes = [](const std::filesystem::path&) -> Result<std::uint64_t> {
    return 4 * kReadinessMinFreeBytes;
  };
  return edges;
}

inline void write_state(const std::filesystem::path& path, const nlohmann::json& value) {
  if (!write_json_atomic(path, value)) throw std::runtime_error("cannot write " + path.string());
}

// Identity, evidence and a fresh publication in the data directory.
inline void write_qualified_node(const std::filesystem::path& data_dir,
                                 const nlohmann::json& identity = fixture_identity()) {
  write_state(data_dir / "worker-identity.json", identity);
  write_state(self_proof_evidence_path(data_dir), fixture_evidence());
  write_state(capability_publication_path(data_dir), fixture_publication(identity));
}

}  // namespace qfh::test
