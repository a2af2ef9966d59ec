#include "worker/job_api.h"

#include "core/worker_api.h"

namespace qfh {

using json = nlohmann::json;

namespace {

std::string lease_text(const json& job, const char* key) {
  if (!job.is_object()) return {};
  const auto it = job.find(key);
  return it != job.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string job_api_path(std::string_view job_id, std::string_view action) {
  return std::string(kWorkerPathPrefix) + "jobs/" + std::string(job_id) + "/" + std::string(action);
}

HeaderList lease_headers(const json& job) {
  std::string fencing;
  if (job.is_object()) {
    if (const auto it = job.find("fencing_token"); it != job.end())
      fencing = it->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return {{"x-quibb-attempt-id", lease_text(job, "attempt_id")},
          {"x-quibb-lease-id", lease_text(job, "lease_id")},
          {"x-quibb-fencing-token", fencing}};
}

}  // namespace qfh
