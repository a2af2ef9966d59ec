#pragma once
// The claim of a job: its path, the readers of its answer, the one claim both tick
// drivers send, and the summary of the --claim-only mode (worker/claim_only.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/worker_api.h"
#include "worker/job_lease.h"
#include "worker/tick_replies.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kClaimPath = "/node/v1/worker/claim";
inline constexpr int kClaimTimeoutSecs = 30;

// The answer's `job` member; null when it has none (or is no object).
json claim_job_member(const json& answer);

// Binds the answer's qualification id. The refusal code when the id may not be
// stored (then it is neither bound nor echoed), else empty.
std::string bind_claim_qualification(const json& answer, const std::filesystem::path& identity_path);

// The fqual_ref of a reply after a claim answered 200, and the refusal of an id that
// could not be bound.
void set_claim_fqual_ref(json& reply, const json& answer, const json& identity, const std::string& refused);

// What a tick's claim came to.
struct SentClaim {
  std::optional<json> reply;  // the tick's reply when the claim ends it (credential refused, status not 200)
  json answer;                // the body of an answer 200
  json job;                   // the job it handed out; null when none
  std::string refused;        // bind_claim_qualification's refusal, else empty
  // The handed-out job's folder, its lease kept before anything else; the error when
  // they could not be kept.
  Result<KeptJobFolder> kept;
};

// The claim of a tick whose gates all passed: POSTs it with `identity` (the one held
// since the renewal), keeps the folder and lease of a job it hands out, records the
// answer's status against that identity's credential, and binds the answer's
// qualification id. A refused credential (401, 403) ends the tick as re_pair_required;
// another status than 200 as claim_http with `code` as the onboarding status, the
// answer's body echoed in the headless form. A job one of whose ids carries
// credential material (claimed_job_secret_id) ends it as claim_id_secret, with `http`
// and `fqual_ref`: no folder, no lease, no run, no report. The transport's text fails the tick.
Result<SentClaim> send_claim(const std::filesystem::path& data_dir, const std::filesystem::path& identity_path,
                             const json& identity, std::string_view code, TickForm form);

// The reply of a claim answered 200 that handed out no job: the node stays idle and may claim.
json no_job_reply(const SentClaim& claim, const json& identity, TickForm form);

// The --claim-only mode's summary of its claim's answer; the echoed qualification id
// passes the secret guard with the identity's token, and a job whose ids carry
// credential material is summed up as claim_id_secret (ok false) without its ids.
json claim_summary(const ApiResponse& answer, std::string_view token = {});

}  // namespace qfh
