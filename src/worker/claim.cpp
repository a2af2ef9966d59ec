#include "worker/claim.h"

#include "availability/readiness.h"
#include "availability/availability.h"
#include "capability/selfproof.h"
#include "core/flags.h"
#include "core/secret_guard.h"
#include "core/state_files.h"
#include "core/state_lock.h"
#include "identity/binding.h"
#include "identity/renewal.h"
#include "worker/claimed_job.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

// The reply's fqual_ref after a claim answered 200.
json claim_fqual_ref(const json& answer, const json& identity) {
  if (answer.is_object())
    if (const auto it = answer.find("qualification_id"); it != answer.end()) return echo_safe(*it, identity);
  return fqual_ref_value(identity);
}

// The job a claim answered 200 handed out; null when none.
json handed_job(const Result<ApiResponse>& claim) {
  if (!claim || claim->status != 200) return nullptr;
  return claim_job_member(claim->json_body);
}

// A job handed out by a claim answered 200: its folder and lease are kept before
// anything else, so that the job is reported whenever this node ends. The error
// when they cannot be (the job is then not run).
Result<KeptJobFolder> keep_handed_job(const fs::path& data_dir, const json& job) {
  if (job.is_null()) return {};
  return keep_claimed_job(data_dir, job);
}

// The service refused the node's credential at the claim.
json claim_refused_reply(std::uint16_t http_status, const json& identity) {
  json reply = gate_reply(false, kReadyRePairRequired, kReadyRePairRequired, false);
  reply["http"] = http_status;
  reply["fqual_ref"] = fqual_ref_value(identity);
  return reply;
}

}  // namespace

json claim_job_member(const json& answer) {
  if (!answer.is_object()) return nullptr;
  const auto it = answer.find("job");
  return it == answer.end() ? json(nullptr) : *it;
}

std::string bind_claim_qualification(const json& answer, const fs::path& identity_path) {
  if (!answer.is_object()) return {};
  const auto it = answer.find("qualification_id");
  if (it == answer.end() || !it->is_string()) return {};
  const Status bound = identity_bind_qualification(identity_path, it->get_ref<const std::string&>());
  if (!bound && (bound.error() == kQualificationIdInvalid || bound.error() == kQualificationIdSecret))
    return bound.error();
  return {};
}

void set_claim_fqual_ref(json& reply, const json& answer, const json& identity, const std::string& refused) {
  reply["fqual_ref"] = refused.empty() ? claim_fqual_ref(answer, identity) : fqual_ref_value(identity);
  if (!refused.empty()) reply["qualification_error"] = refused;
}

Result<SentClaim> send_claim(const fs::path& data_dir, const fs::path& identity_path, const json& identity,
                             std::string_view code, TickForm form) {
  std::uint16_t answered = 0;
  auto claim = post_worker_api(identity, kClaimPath, std::nullopt, {}, kClaimTimeoutSecs, answered);
  SentClaim sent;
  // A job whose ids carry credential material names no folder and no file: it is
  // neither kept nor run, and no report goes out, which would have to carry its ids.
  const json job = handed_job(claim);
  const bool id_secret = claimed_job_secret_id(job, worker_auth_from_identity(identity).token).has_value();
  if (!id_secret) sent.kept = keep_handed_job(data_dir, job);
  // The answer is recorded against the token it carried (re-read under the identity lock there).
  Status recorded;
  if (answered != 0) record_credential_response_status(data_dir, answered, identity, &recorded);
  if (!claim) return fail(claim.error());
  if (claim->status == 401 || claim->status == 403) {
    sent.reply = claim_refused_reply(claim->status, identity);
    put_write_error(*sent.reply, "credential_status_error", recorded);
    return sent;
  }
  if (claim->status != 200) {
    sent.reply = json{{"ok", false}, {"status", "claim_http"}, {"onboarding_status", code}, {"http", claim->status}};
    if (form == TickForm::headless) (*sent.reply)["body"] = echo_safe(claim->json_body, identity);
    return sent;
  }
  sent.answer = std::move(claim->json_body);
  sent.refused = bind_claim_qualification(sent.answer, identity_path);
  if (id_secret) {
    sent.reply =
        json{{"ok", false}, {"status", std::string(kClaimIdSecret)}, {"onboarding_status", code}, {"http", 200}};
    set_claim_fqual_ref(*sent.reply, sent.answer, identity, sent.refused);
    return sent;
  }
  sent.job = job;
  return sent;
}

json no_job_reply(const SentClaim& claim, const json& identity, TickForm form) {
  json reply = gate_reply(true, kReadyAvailableIdle, kReadyAvailableIdle, true);
  reply["available"] = true;
  set_claim_fqual_ref(reply, claim.answer, identity, claim.refused);
  decorate(reply, form, &identity);
  return reply;
}

json claim_summary(const ApiResponse& answer, std::string_view token) {
  const json& body = answer.json_body;
  const json job = claim_job_member(body);
  const bool claimed = body.is_object() && body.contains("job") && !body["job"].is_null();
  // A job whose ids carry credential material is summed up without them.
  const bool id_secret = claimed_job_secret_id(job, token).has_value();
  const bool echo_ids = job.is_object() && !id_secret;
  const std::string status = id_secret ? std::string(kClaimIdSecret) : claimed ? "claimed" : std::string(kReadyAvailableIdle);
  return json{{"ok", answer.status == 200 && !id_secret},
              {"http", answer.status},
              {"status", status},
              {"onboarding_status", std::string(kReadyAvailableIdle)},
              {"job_id", echo_ids ? job_member_or_null(job, "job_id") : json(nullptr)},
              {"attempt_id", echo_ids ? job_member_or_null(job, "attempt_id") : json(nullptr)},
              {"qualification_id", redact_secret_texts(job_member_or_null(body, "qualification_id"), token)}};
}

Result<json> claim_only_cli(const fs::path& data_dir, const TickEdges& edges) {
  // As in a tick, a wait for the data directory's state lock that ended busy ends the
  // mode before its claim with "state_lock_busy", and no later write waits for it again.
  StateLockWatch watch;
  // As in the headless tick, the first reconcile keeps a stored switch that is on (a
  // running desktop's); this process's own switch is left as it is, so a command-line
  // process, whose switch is off, claims nothing.
  if (read_availability_file(data_dir)) AVAILABILITY_RECONCILED.store(true);
  reconcile_availability(data_dir);
  const Status synced = identity_sync_gpu_uuid(worker_identity_path(data_dir));
  auto read = read_paired_identity(data_dir);
  if (!read) return fail(read.error());
  const json& identity = *read;
  // The GPU the identity stands for could not be brought in step: every reply says so.
  const auto noted = [&](json reply) {
    put_write_error(reply, "gpu_uuid_error", synced);
    return reply;
  };
  const auto gated = [&](json reply) {
    return noted(watch.met_busy(data_dir) ? local_fault_reply(kStateLockBusy, identity) : std::move(reply));
  };
  const std::string live = query_tick_gpu(edges).uuid;
  ReadinessCarry carry;
  const std::string code = capability_readiness_reason(data_dir, identity, live, edges.readiness, &carry);
  if (code != kReadyAvailableIdle)
    return gated(json{{"may_claim", false}, {"ok", false}, {"onboarding_status", code}, {"status", code}});
  if (Status written; force_availability_off_during_update(data_dir, &written)) {
    json reply{{"available", false},
               {"may_claim", false},
               {"ok", false},
               {"onboarding_status", kReadyQualifiedUnavailable},
               {"status", kReadyQualifiedUnavailable},
               {"update_blocks_claim", true}};
    put_availability_error(reply, written);
    return gated(std::move(reply));
  }
  // The switch as the tick's claim gate reads it; the qualification of the identity in
  // hand, on the GPU the edges answer.
  if (!switch_allows_claim(data_dir) ||
      !self_proof_qualification_check(data_dir, identity, edges.gpu).qualified)
    return gated(json{{"available", false},
                      {"may_claim", false},
                      {"new_claims", false},
                      {"ok", false},
                      {"onboarding_status", kReadyQualifiedUnavailable},
                      {"status", kReadyQualifiedUnavailable}});
  if (watch.met_busy(data_dir)) return noted(local_fault_reply(kStateLockBusy, identity));
  auto claim = post_worker_api(identity, kClaimPath, std::nullopt, {}, kClaimTimeoutSecs);
  if (!claim) return fail(claim.error());
  return noted(claim_summary(*claim, worker_auth_from_identity(identity).token));
}

}  // namespace qfh
