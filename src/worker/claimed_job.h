#pragma once
// The job object of a claim answer, read as received: text members only when
// they are JSON strings, the renderer and smoke rules, the validated job id, and
// the test that keeps ids (and the fencing token) carrying credential material out.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace qfh {

using json = nlohmann::json;

// A member's string value; "" when it is absent, not a string, or `job` is no object.
std::string job_text(const json& job, std::string_view key);

// The job id as validate_job_id returns it (trimmed), or "INVALID_JOB_ID" when the
// member is missing, not a string or refused.
Result<std::string> claimed_job_id(const json& job);

// A claimed job one of whose ids (or its fencing token) carries credential material:
// never kept, run or reported.
inline constexpr std::string_view kClaimIdSecret = "claim_id_secret";

// The first of the job's ids (`job_id`, `attempt_id`, `lease_id`, `fencing_token`) that carries
// credential material, whatever its type: a text that text_carries_secret finds with
// `token` in, or a value that redact_secret_texts would change. nullopt for a clean
// job (and for one that is no object). Pure.
std::optional<std::string> claimed_job_secret_id(const json& job, std::string_view token);

// The renderer is acceptable: absent or not a string counts as "blender"; a string
// must be exactly "blender".
bool job_renderer_is_blender(const json& job);

// `framehopper_smoke` is the JSON value true.
bool job_is_smoke(const json& job);

// A copy of the member (any type); null when absent or `job` is no object.
json job_member_or_null(const json& job, std::string_view key);

}  // namespace qfh
