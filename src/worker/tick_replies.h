#pragma once
// What the replies of the worker tick's steps are made of, in the UI form and the
// headless form. The steps themselves are in worker/tick_steps.h.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capability/readiness_inputs.h"

namespace qfh {

using json = nlohmann::json;

// The UI tick and the headless tick differ in what some replies carry.
enum class TickForm { ui, headless };

// "Preparing Blender runtime", "Blender runtime ready" or "Blender runtime blocked".
std::string runtime_readiness_phrase(std::string_view code);

// A copy of the identity's `fqual_ref` of any type, fit to be echoed (the secret
// guard with the identity's token); null when absent.
json fqual_ref_value(const json& identity);

// {ok, status, onboarding_status, may_claim}: the members every step's reply has.
json gate_reply(bool ok, std::string_view status, std::string_view onboarding, bool may_claim);

// The headless form's keys: the identity's worker_id and gpu_uuid (null when absent;
// none without an identity) and implementation_version. The UI form adds nothing.
void decorate(json& reply, TickForm form, const json* identity);

// The runtime's code and its phrase, read through the readiness edges.
void add_runtime_keys(json& reply, const std::filesystem::path& data_dir, const ReadinessEdges& edges);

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
