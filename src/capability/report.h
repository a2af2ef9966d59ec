#pragma once
// The capability report: what the node tells the service it can run, with the
// Blender self-proof once the GPU is proven. Built afresh for every publication,
// never stored.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kCapabilityReportSchema = "quibb.worker-capability-report.v1";
inline constexpr std::string_view kBlenderCapabilityVersion = "blender-capability-v1";

// The report for the identity (worker_id, node_id, gpu_uuid read) and the stored
// evidence; `proofs`/`blender` only when the evidence proves the GPU. Pure.
json build_capability_report(const json& identity, const std::optional<json>& evidence,
                             std::string_view reported_at, std::string_view producer_implementation,
                             std::string_view producer_version);

}  // namespace qfh
