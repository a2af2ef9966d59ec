#include "worker/claimed_job.h"

#include "core/job_ids.h"

namespace qfh {

std::string job_text(const json& job, std::string_view key) {
  if (!job.is_object()) return {};
  const auto it = job.find(key);
  if (it == job.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Result<std::string> claimed_job_id(const json& job) {
  return validate_job_id(job_text(job, "job_id"));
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
