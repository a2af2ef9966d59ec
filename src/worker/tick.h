#pragma once
// The worker tick: one pass of the node's work loop, run by the UI's status poll
// (worker_tick_blocking) or once by a headless process (worker_tick_cli). It walks
// a fixed ladder of steps (worker/tick_steps.h), keeps the node's standing with the
// service on the way and, when every gate passes, claims one job (worker/claim.h) and
// runs it to its end.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capability/publish.h"
#include "capability/readiness_inputs.h"
#include "base/result.h"
#include "core/state_files.h"
#include "core/worker_api.h"
#include "worker/job_run.h"

namespace qfh {

using json = nlohmann::json;

// What a tick reaches outside; empty members mean the production forms.
struct TickEdges {
  ReadinessEdges readiness;
  CapabilityPublishEdges publish;
  GpuQueryFn gpu;                        // query_windows_gpu
  std::function<std::uint64_t()> now;    // whole Unix seconds of the throttle clock
  JobEdges job;
};

// One UI tick: the WorkerTickReply, or the text that fails the command.
Result<json> worker_tick(const AppDataDirFn& shell_app_data_dir, const TickEdges& edges = {});

// Body of worker_tick_native: single flight through WORKER_TICK_BUSY (a second
// caller gets the busy reply at once); every reply carries `job_phase`.
Result<json> worker_tick_blocking(const AppDataDirFn& shell_app_data_dir, const TickEdges& edges = {});

// One headless tick (the --worker-tick mode).
Result<json> worker_tick_cli(const TickEdges& edges = {});

// The Windows GPU as the edges answer it (query_windows_gpu when they give none).
GpuInfo query_tick_gpu(const TickEdges& edges);

}  // namespace qfh
