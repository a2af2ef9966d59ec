#pragma once
// Faults of the worker model's credential routes, set through a control route so a
// test drives an in-process double and a standalone one alike.
//
//   POST /__control/credential-faults {"renew": MODE, "revoke": MODE}
//     renew:  "ok" (a new credential), "ok_without_scopes", "no_token" (200 whose
//             credential has no token), "error_500"
//     revoke: "ok" (200 "revoked", or "already_revoked" for a revoked credential),
//             "error_500", "hang" (never answers)
//     A key left out keeps its mode; every mode starts "ok".
//
// Without a fault, both routes answer 401 {"error": "unauthorized"} to a bearer token
// that is not a worker's credential in force, and renew also to a revoked one.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qfh::test {

inline constexpr std::string_view kCredentialFaultsPath = "/__control/credential-faults";

// Posts the faults to a running double at `origin`; the control answer or an error text.
Result<nlohmann::json> set_credential_faults(const std::string& origin, const nlohmann::json& faults);

class WorkerModel;

// Pairs the node's data directory with the service the node's worker API points at
// (QUIBB_API_BASE): a pairing tick, the owner's approval by `approve`, a second
// tick. The stored identity, or an error text. The GPU-uuid sync of the tick is skipped.
Result<nlohmann::json> pair_node_with(const std::filesystem::path& data_dir, const std::function<Status()>& approve);
// The same with the model in this process approving the newest code.
Result<nlohmann::json> pair_node_with_model(const std::filesystem::path& data_dir, WorkerModel& model);

}  // namespace qfh::test
