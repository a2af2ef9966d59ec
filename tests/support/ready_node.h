#pragma once
// A paired, qualified node with its runtime and the stored availability switch on,
// against the worker model: what the command-line job tests start from.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "support/onboarding_fixtures.h"
#include "support/runtime_fixtures.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/worker_model.h"
#include "support/worker_model_credentials.h"

namespace qfh::test {

inline void store_availability(const std::filesystem::path& data_dir, bool on) {
  write_state(data_dir / "availability.json",
              nlohmann::json{{"available", on}, {"schema", "quibb.framehopper-availability.v1"}});
}

// Pairs through the model, binds the default GPU and the fixture qualification, seeds
// the runtime and turns the stored switch on; the stored identity.
inline Result<nlohmann::json> prepare_ready_node(const std::filesystem::path& data_dir, WorkerModel& model) {
  auto paired = pair_node_with_model(data_dir, model);
  if (!paired) return paired;
  nlohmann::json identity = *paired;
  identity["gpu_uuid"] = Scenario::default_gpu().uuid;
  identity["fqual_ref"] = kFixtureFqualRef;
  write_qualified_node(data_dir, identity);
  seed_runtime(data_dir);
  store_availability(data_dir, true);
  return identity;
}

}  // namespace qfh::test
