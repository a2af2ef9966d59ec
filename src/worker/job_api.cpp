/*
 * Assembles the path and the lease headers for requests about a claimed job from the arguments
 * alone; sending is left to the caller.
 */
#include "worker/job_api.h"

#include "base/json_members.h"
#include "core/worker_api.h"

namespace qfh {

using json = nlohmann::json;

std::string job_api_path(std::string_view job_id, std::string_view action) {
  return std::string(kWorkerPathPrefix) + "jobs/" + std::string(job_id) + "/" + std::string(action);
}

HeaderList lease_headers(const json& job) {
  std::string fencing;
  if (job.is_object()) {
    // The token keeps its JSON form: 7 stays 7, while "7" keeps its quotes.
    if (const auto it = job.find("fencing_token"); it != job.end())
      fencing = it->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return {{"x-quibb-attempt-id", json_member_text(job, "attempt_id")},
          {"x-quibb-lease-id", json_member_text(job, "lease_id")},
          {"x-quibb-fencing-token", fencing}};
}

}  // namespace qfh
