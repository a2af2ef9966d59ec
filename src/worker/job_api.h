#pragma once
// The requests about a claimed job: their path under the worker API and the lease
// headers each of them carries.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http.h"

namespace qfh {

// "/node/v1/worker/jobs/<job_id>/<action>", the id inserted as given.
std::string job_api_path(std::string_view job_id, std::string_view action);

// x-quibb-attempt-id, x-quibb-lease-id (string members, else ""), and
// x-quibb-fencing-token (the member as compact JSON, "" when absent), in this order.
HeaderList lease_headers(const nlohmann::json& job);

}  // namespace qfh
