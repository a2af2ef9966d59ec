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
  WriteErrors went_on;
  if (answered != 0) record_credential_response_status(data_dir, answered, identity, went_on);
  if (!claim) return fail(claim.error());
  if (claim->status == 401 || claim->status == 403) {
    sent.reply = claim_refused_reply(claim->status, identity);
    went_on.put(*sent.reply);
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

}  // namespace qfh
