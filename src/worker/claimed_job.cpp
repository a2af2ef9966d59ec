#include "worker/claimed_job.h"

#include "base/json_members.h"
#include "core/job_ids.h"
#include "core/secret_guard.h"

namespace qfh {

std::string job_text(const json& job, std::string_view key) {
  return json_member_text(job, key);
}

Result<std::string> claimed_job_id(const json& job) {
  return validate_job_id(job_text(job, "job_id"));
}

std::optional<std::string> claimed_job_secret_id(const json& job, std::string_view token) {
  if (!job.is_object()) return std::nullopt;
  // The fencing token is kept in the lease and sent back in its headers, as the ids are.
  for (const std::string_view key : {"job_id", "attempt_id", "lease_id", "fencing_token"}) {
    const auto it = job.find(key);
    if (it == job.end()) continue;
    // A text takes the qualification id's test; any other value is echoed as it
    // stands, so it is refused when the echo's redaction would touch it.
    if (value_carries_secret(*it, token)) return std::string(key);
  }
  return std::nullopt;
}

bool job_renderer_is_blender(const json& job) {
  if (!job.is_object()) return true;
  const auto it = job.find("renderer");
  if (it == job.end() || !it->is_string()) return true;
  return it->get_ref<const std::string&>() == "blender";
}

bool job_is_smoke(const json& job) {
  if (!job.is_object()) return false;
  const auto it = job.find("framehopper_smoke");
  return it != job.end() && it->is_boolean() && it->get<bool>();
}

json job_member_or_null(const json& job, std::string_view key) {
  if (!job.is_object()) return nullptr;
  const auto it = job.find(key);
  return it == job.end() ? json(nullptr) : *it;
}

}  // namespace qfh
