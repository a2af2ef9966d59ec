/*
 * Builds the JSON members that tick replies share, so that a step adds only its own. gate_reply
 * makes the base object, and decorate later adds the headless keys or leaves a UI reply as it is.
 * The fqual_ref and the values echoed through echo_safe pass the secret guard with the identity's
 * token before they enter a reply. No function here keeps state between calls.
 */
#include "worker/tick_replies.h"

#include "availability/readiness.h"
#include "core/child_process.h"
#include "core/secret_guard.h"
#include "identity/renewal.h"
#include "job_runtime/runtime.h"
#include "worker/claimed_job.h"

namespace qfh {

namespace fs = std::filesystem;

std::string runtime_readiness_phrase(std::string_view code) {
  if (code == kReadyRuntimeMaterializationRequired) return "Preparing Blender runtime";
  if (code == "runtime_ready") return "Blender runtime ready";
  // Every other code ends here, an unknown one too, so a new code reads as blocked until it gets a
  // line of its own.
  return "Blender runtime blocked";
}

json fqual_ref_value(const json& identity) {
  return redact_secret_texts(job_member_or_null(identity, "fqual_ref"),
                             worker_auth_from_identity(identity).token);
}

json gate_reply(bool ok, std::string_view status, std::string_view onboarding, bool may_claim) {
  return json{{"ok", ok},
              {"status", std::string(status)},
              {"onboarding_status", std::string(onboarding)},
              {"may_claim", may_claim}};
}

void decorate(json& reply, TickForm form, const json* identity) {
  if (form != TickForm::headless) return;
  if (identity) {
    reply["worker_id"] = job_member_or_null(*identity, "worker_id");
    reply["gpu_uuid"] = job_member_or_null(*identity, "gpu_uuid");
  }
  reply["implementation_version"] = std::string(kWorkerVersion);
}

void add_runtime_keys(json& reply, const fs::path& data_dir, const ReadinessEdges& edges) {
  // A lookup supplied through the edges takes the place of runtime_state_code, which runs only
  // when none is set.
  const std::string runtime = edges.runtime_code ? edges.runtime_code(data_dir) : runtime_state_code(data_dir);
  reply["blender_runtime"] = runtime;
  reply["blender_runtime_phrase"] = runtime_readiness_phrase(runtime);
}

json echo_safe(const json& value, const json& identity) {
  return redact_secret_texts(value, worker_auth_from_identity(identity).token);
}

json job_echo(const json& job, bool with_lease) {
  json echo{{"job_id", job_member_or_null(job, "job_id")}, {"attempt_id", job_member_or_null(job, "attempt_id")}};
  if (with_lease) echo["lease_id"] = job_member_or_null(job, "lease_id");
  return echo;
}

json local_fault_reply(std::string_view code, const json& identity) {
  json reply = gate_reply(false, code, code, false);
  reply["available"] = false;
  reply["fqual_ref"] = fqual_ref_value(identity);
  return reply;
}

std::optional<std::string> renewal_lock_fault(const json& renewal) {
  const json status = job_member_or_null(renewal, "status");
  if (!status.is_string()) return std::nullopt;
  // `code` refers into the local `status`, so the return has to copy the text out. A missing or
  // non-string status has already left as nullopt.
  const std::string& code = status.get_ref<const std::string&>();
  if (code != kRenewLockBusy && code != kRenewLockUnusable) return std::nullopt;
  return code;
}

}  // namespace qfh
