/*
 * Assembles the report from the identity, fixed Blender engine data and, through build_self_proof,
 * the stored evidence. The time and producer texts go unchanged into both report and proof, so the
 * two agree. An identity without usable ids still gives a report, with empty texts in their place.
 */
#include "capability/report.h"

#include <string>

#include "capability/selfproof.h"

namespace qfh {

json build_capability_report(const json& identity, const std::optional<json>& evidence,
                             std::string_view reported_at, std::string_view producer_implementation,
                             std::string_view producer_version) {
  auto string_member = [&](std::string_view key) -> std::optional<std::string> {
    if (!identity.is_object()) return std::nullopt;
    const auto it = identity.find(key);
    if (it == identity.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::string worker = string_member("worker_id").value_or("");
  // Only a missing or non-string node_id falls back to the worker id; an empty string counts as
  // present and is sent empty.
  const std::string node = string_member("node_id").value_or(worker);

  const json engine{{"engine", "blender"},
                    {"workload_class", "blender"},
                    {"capability_version", kBlenderCapabilityVersion},
                    {"benchmark_version", kBlenderCapabilityVersion},
                    {"supported_input_formats", json::array({"blend"})},
                    {"supported_output_formats", json::array({"zip"})}};
  json report{{"schema", kCapabilityReportSchema},
              {"worker_id", worker},
              {"reported_at", reported_at},
              {"producer_implementation", producer_implementation},
              {"producer_version", producer_version},
              {"nodecaps", {{"schema_version", 2}, {"node_id", node}, {"engines", json::array({engine})}}}};
  // Without a proof the `proofs` key is left out altogether, not set to null.
  if (auto proof =
          build_self_proof(identity, evidence, reported_at, producer_implementation, producer_version))
    report["proofs"] = json{{"blender", std::move(*proof)}};
  return report;
}

}  // namespace qfh
