/*
 * Decides at each gate of a worker tick whether the tick ends, and builds the reply if it does. A
 * gate's reply goes through end, which decorates it, and then end_undecorated, which swaps it for
 * the held-lock reply when a state lock was met busy and otherwise lets named add the renewal's
 * errors. after_renewal stores those errors in the object, so it has to run before the steps whose
 * replies should carry them. Replies from the claim itself pass through named alone.
 */
#include "worker/tick_steps.h"

#include "availability/availability.h"
#include "availability/readiness.h"
#include "base/json_members.h"
#include "core/flags.h"
#include "core/job_ids.h"
#include "core/state_files.h"
#include "worker/claimed_job.h"

namespace qfh {

namespace fs = std::filesystem;

// A null or non-string status compares unequal to both texts, so a renewal without a status does
// not count as ended.
bool renewal_ended_credential(const json& renewal) {
  const json status = job_member_or_null(renewal, "status");
  return status == "expired" || status == "auth_dead";
}

bool is_blocking_code(std::string_view code) {
  return code == kReadyRestartRequired || code == kReadyBlockedDependency || code == kReadyGpuChanged;
}

json job_run_reply(const SentClaim& claim, const json& result, const json& identity, TickForm form) {
  // The empty status is only a placeholder: the next line replaces it with the result's own
  // status, which may be null and so cannot go through gate_reply's string parameter.
  json reply = gate_reply(true, "", kReadyAvailableIdle, true);
  reply["status"] = job_member_or_null(result, "status");
  set_claim_fqual_ref(reply, claim.answer, identity, claim.refused);
  reply["job"] = job_echo(claim.job, form == TickForm::headless);
  reply["result"] = echo_safe(result, identity);
  decorate(reply, form, &identity);
  return reply;
}

std::optional<json> TickSteps::held_lock(const json* identity) const {
  // Any folder's: the data directory's, the jobs folder's or a job's (the reclaim waits
  // for those before the claim, whose job could not be kept then).
  if (!watch_.met_any_busy()) return std::nullopt;
  // Without an identity a null json stands in for the fqual_ref lookup, while decorate gets the
  // null pointer and leaves out worker_id and gpu_uuid.
  json reply = local_fault_reply(kStateLockBusy, identity ? *identity : json());
  decorate(reply, form_, identity);
  return reply;
}

json TickSteps::no_identity(std::string_view code) const {
  json reply = gate_reply(false, code, code, false);
  reply["available"] = effective_availability();
  return end(std::move(reply), nullptr);
}

// The one step that changes the object. When it ends the tick early it leaves both error members
// untouched, which is why that reply sets `credential_error` itself instead of relying on named.
std::optional<json> TickSteps::after_renewal(const json& renewal, const json& identity) {
  const json status = job_member_or_null(renewal, "status");
  if (status.is_string()) {
    const std::string& code = status.get_ref<const std::string&>();
    if (code == kStateLockBusy || code == kInsufficientDisk || code == kDataDirReadOnly) {
      // A job could not be stored either: nothing further is done.
      json reply = local_fault_reply(code, identity);
      reply["credential_error"] = code;
      decorate(reply, form_, &identity);
      return reply;
    }
  }
  credential_error_ = renewal_lock_fault(renewal).value_or("");
  // Starting from an empty object keeps errors of an earlier renewal out of the replies that
  // follow this one.
  renewal_write_errors_ = json::object();
  for (const std::string_view key : kRenewalWriteErrors)
    if (const json* error = json_member(renewal, key)) renewal_write_errors_[std::string(key)] = *error;
  return std::nullopt;
}

std::optional<json> TickSteps::re_pair(const json& renewal, std::string_view code,
                                       const json& identity) const {
  // Either sign is enough: a renewal with status "auth_dead" ends the tick here even if the
  // readiness code still says the node is idle.
  if (!renewal_ended_credential(renewal) && code != kReadyRePairRequired) return std::nullopt;
  json reply = gate_reply(true, kReadyRePairRequired, kReadyRePairRequired, false);
  reply["available"] = false;
  reply["fqual_ref"] = fqual_ref_value(identity);
  reply["renew"] = job_member_or_null(renewal, "status");
  return end(std::move(reply), &identity);
}

std::optional<json> TickSteps::blocked(std::string_view code, const json& identity,
                                       std::string_view live) const {
  if (!is_blocking_code(code)) return std::nullopt;
  json reply = gate_reply(true, code, code, false);
  reply["available"] = effective_availability();
  reply["fqual_ref"] = fqual_ref_value(identity);
  reply["gpu_uuid"] = job_member_or_null(identity, "gpu_uuid");
  reply["live_gpu_uuid"] = std::string(live);
  return end(std::move(reply), &identity);
}

std::optional<json> TickSteps::busy(std::string_view code, const json& identity,
                                    const ReadinessEdges& edges) const {
  // The two flags decide, not `code`, which is only reported. The reply says unavailable without
  // asking for the stored switch.
  if (!RUNTIME_SETUP_IN_PROGRESS.load() && !BENCH_IN_PROGRESS.load()) return std::nullopt;
  json reply = gate_reply(true, code, code, false);
  reply["available"] = false;
  reply["runtime_setup"] = runtime_setup_snapshot();
  reply["fqual_ref"] = fqual_ref_value(identity);
  // The headless form leaves the runtime's state out.
  if (form_ == TickForm::ui) add_runtime_keys(reply, data_dir_, edges);
  return end(std::move(reply), &identity);
}

std::optional<json> TickSteps::not_idle(std::string_view code, const json& identity,
                                        const ReadinessEdges& edges) const {
  if (code == kReadyAvailableIdle) return std::nullopt;
  json reply = gate_reply(true, code, code, false);
  reply["available"] = effective_availability();
  reply["fqual_ref"] = fqual_ref_value(identity);
  add_runtime_keys(reply, data_dir_, edges);
  return end(std::move(reply), &identity);
}

std::optional<json> TickSteps::claim_gate(const TickClaimRecords& held, const json& identity) const {
  // This gate comes before the switch because it may itself turn the stored switch off. `went_on`
  // is declared in the condition so that it outlives the call and its write errors can be put into
  // the reply.
  if (WriteErrors went_on; force_availability_off_during_update(data_dir_, went_on)) {
    json reply = gate_reply(true, kReadyQualifiedUnavailable, kReadyQualifiedUnavailable, false);
    reply["available"] = false;
    reply["update_blocks_claim"] = true;
    // The stored switch could not be turned off: the next tick tries again.
    went_on.put(reply);
    reply["fqual_ref"] = fqual_ref_value(identity);
    reply["implementation_version"] = std::string(kWorkerVersion);  // in both forms here
    return end(std::move(reply), &identity);
  }
  // Reads the switch at this late point, so a change made since the tick began still counts before
  // a claim is sent.
  if (!availability_allows_claim(data_dir_, held)) {
    // Both forms answer the same keys here: the one step whose reply is not decorated.
    json reply = gate_reply(true, kReadyQualifiedUnavailable, kReadyQualifiedUnavailable, false);
    reply["available"] = false;
    reply["new_claims"] = false;
    reply["job_in_flight"] = JOB_IN_PROGRESS.load();
    reply["fqual_ref"] = fqual_ref_value(identity);
    return end_undecorated(std::move(reply), &identity);
  }
  return std::nullopt;
}

// An engaged optional ends the tick, and the Result inside tells a failure from a reply. The error
// is checked first because the claim has no value to look into then. A ready reply is moved out of
// `claim`, so the caller must not read it there afterwards; on nullopt the claim is untouched and
// its job can be run.
std::optional<Result<json>> TickSteps::claim_end(Result<SentClaim>& claim, const json& identity) const {
  if (!claim) return fail(claim.error());
  if (claim->reply) return named(std::move(*claim->reply));
  if (claim->job.is_null()) return named(no_job_reply(*claim, identity, form_));
  return std::nullopt;
}

json TickSteps::named(json reply) const {
  if (!credential_error_.empty()) reply["credential_error"] = credential_error_;
  // update overwrites keys of the same name, so a renewal's write error wins over a member the
  // step had set.
  if (reply.is_object()) reply.update(renewal_write_errors_);
  return reply;
}

json TickSteps::end(json reply, const json* identity) const {
  decorate(reply, form_, identity);
  return end_undecorated(std::move(reply), identity);
}

json TickSteps::end_undecorated(json reply, const json* identity) const {
  // The whole reply of the step is dropped here, with whatever decorate added; held_lock has
  // decorated its own for the same form.
  if (auto held = held_lock(identity)) return std::move(*held);
  return named(std::move(reply));
}

bool TickSteps::effective_availability() const {
  // Calls `stored_on`, so the driver must set it before no_identity, blocked or not_idle can build
  // a reply; calling an empty std::function throws.
  return availability_effective(data_dir_, stored_on());
}

}  // namespace qfh
