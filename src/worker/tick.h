#pragma once
// The worker tick: one pass of the node's work loop, run by the UI's status poll
// (worker_tick_blocking) or once by a headless process (worker_tick_cli). It walks
// a fixed ladder of gates, keeps the node's standing with the service on the way
// and, when every gate passes, claims one job and runs it to its end.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capability/publish.h"
#include "capability/readiness_inputs.h"
#include "core/result.h"
#include "core/state_files.h"
#include "core/worker_api.h"
#include "worker/availability_switch.h"
#include "worker/job_run.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kClaimPath = "/node/v1/worker/claim";
inline constexpr int kClaimTimeoutSecs = 30;

// What a tick reaches outside; empty members mean the production forms.
struct TickEdges {
  ReadinessEdges readiness;
  CapabilityPublishEdges publish;
  AvailabilityGates gates = default_availability_gates();
  GpuQueryFn gpu;                        // query_windows_gpu
  std::function<std::uint64_t()> now;    // whole Unix seconds of the throttle clock
  JobEdges job;
};

// "Preparing Blender runtime", "Blender runtime ready" or "Blender runtime blocked".
std::string runtime_readiness_phrase(std::string_view code);

// A copy of the identity's `fqual_ref` of any type, fit to be echoed (the secret
// guard with the identity's token); null when absent.
json fqual_ref_value(const json& identity);

// One UI tick: the WorkerTickReply, or the text that fails the command.
Result<json> worker_tick(const AppDataDirFn& shell_app_data_dir, const TickEdges& edges = {});

// Body of worker_tick_native: single flight through WORKER_TICK_BUSY (a second
// caller gets the busy reply at once); every reply carries `job_phase`.
Result<json> worker_tick_blocking(const AppDataDirFn& shell_app_data_dir, const TickEdges& edges = {});

// One headless tick (the --worker-tick mode).
Result<json> worker_tick_cli(const TickEdges& edges = {});

// The --claim-only mode's summary of its claim's answer; the echoed qualification id
// passes the secret guard with the identity's token.
json claim_summary(const ApiResponse& answer, std::string_view token = {});

// The --claim-only mode on the data directory: its own gates, one claim, the
// summary; no job is run. The reply, or the failure text.
Result<json> claim_only_cli(const std::filesystem::path& data_dir, const TickEdges& edges = {});

}  // namespace qfh
