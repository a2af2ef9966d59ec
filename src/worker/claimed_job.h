#pragma once
// The job object of a claim answer, read as received: text members only when
// they are JSON strings, the renderer and smoke rules, the validated job id.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace qfh {

using json = nlohmann::json;

// A member's string value; "" when it is absent, not a string, or `job` is no object.
std::string job_text(const json& job, std::string_view key);

// The job id as validate_job_id returns it (trimmed), or "INVALID_JOB_ID" when the
// member is missing, not a string or refused.
Result<std::string> claimed_job_id(const json& job);

// The renderer is acceptable: absent or not a string counts as "blender"; a string
// must be exactly "blender".
bool job_renderer_is_blender(const json& job);

// `framehopper_smoke` is the JSON value true.
bool job_is_smoke(const json& job);

// A copy of the member (any type); null when absent or `job` is no object.
json job_member_or_null(const json& job, std::string_view key);

}  // namespace qfh
