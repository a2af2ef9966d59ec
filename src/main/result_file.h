#pragma once
// The result file of a command-line mode: where it goes, and how it is written.

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"

namespace qfh {

using json = nlohmann::json;

// The result file: the argument at p + 1, else QUIBB_WORKER_TICK_OUT, else "worker-tick.json".
std::filesystem::path cli_result_target(const std::vector<std::string>& args, std::size_t p);

// The exit code of a run whose result file could not be written.
inline constexpr int kExitResultNotWritten = 3;

// Writes the reply to the result file. An absent name or a plain file is replaced
// through a temporary file renamed over it; anything else there (a link, a device, a
// FIFO) is written through as it stands. On failure an older reply there is removed
// (or emptied), and the error is returned.
Status write_cli_result(const std::vector<std::string>& args, std::size_t p, const json& reply);

}  // namespace qfh
