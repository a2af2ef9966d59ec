#pragma once
// The worker model's capability route, as a standalone double's user sees it.
//
//   POST /node/v1/worker/capability   records the report of the worker whose credential
//     is in force: 201 for its first report, 200 for later ones; 401 for an unknown or
//     revoked credential, 400 for a body that is no capability report, 403 when the
//     report names another worker. 500 and other answers: queue scripted replies.
//   GET /__control/capability         {"reports": [{"worker_id", "status", "body",
//     "report"}, ...]}, oldest first.
//
// In-process tests read WorkerModel::capability_reports() directly.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qfh::test {

inline constexpr std::string_view kCapabilityReportsControlPath = "/__control/capability";

// The reports accepted by the double at `origin` (the "reports" array), or an error text.
Result<nlohmann::json> fetch_capability_reports(const std::string& origin);

}  // namespace qfh::test
