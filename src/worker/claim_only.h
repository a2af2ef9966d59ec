#pragma once
// The --claim-only mode: the tick's checks before a claim in a form of their own, one
// claim and its summary; no job is run.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "worker/tick.h"

namespace qfh {

using json = nlohmann::json;

// The --claim-only mode on the data directory: its own checks, one claim, the
// summary; no job is run. The reply, or the failure text. A GPU sync of the identity
// that could not be written is named in the reply (`gpu_uuid_error`).
Result<json> claim_only_cli(const std::filesystem::path& data_dir, const TickEdges& edges = {});

}  // namespace qfh
