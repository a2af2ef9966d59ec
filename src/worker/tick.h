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

// ---- what the steps' replies are made of (worker/tick_replies.cpp) ---------------
// The steps themselves are in worker/tick_steps.h.

// The UI tick and the headless tick differ in what some replies carry.
enum class TickForm { ui, headless };

// "Preparing Blender runtime", "Blender runtime ready" or "Blender runtime blocked".
std::string runtime_readiness_phrase(std::string_view code);

// A copy of the identity's `fqual_ref` of any type, fit to be echoed (the secret
// guard with the identity's token); null when absent.
json fqual_ref_value(const json& identity);

// {ok, status, onboarding_status, may_claim}: the members every gate's reply has.
json gate_reply(bool ok, std::string_view status, std::string_view onboarding, bool may_claim);

// The headless form's keys: the identity's worker_id and gpu_uuid (null when absent;
// none without an identity) and implementation_version. The UI form adds nothing.
void decorate(json& reply, TickForm form, const json* identity);

// The runtime's code and its phrase, read through the edges.
void add_runtime_keys(json& reply, const std::filesystem::path& data_dir, const TickEdges& edges);

// A reply text of the service, fit to be echoed: nothing in it carries credential material.
json echo_safe(const json& value, const json& identity);

// The claimed job's ids as a reply echoes them; the lease id too when `with_lease`.
json job_echo(const json& job, bool with_lease);

// The reply of a tick that a local fault ends before its claim (a held state lock, a
// full or read-only data directory): `ok` false, the code as its status, no claim.
json local_fault_reply(std::string_view code, const json& identity);

// A renewal its own lock kept from running ("renewal_lock_busy", "renewal_lock_unusable")
// keeps the current credential: the tick goes on and names the code as the reply's
// `credential_error`. nullopt for every other result.
std::optional<std::string> renewal_lock_fault(const json& renewal);

}  // namespace qfh
