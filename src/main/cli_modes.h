#pragma once
// The bodies of the command-line modes.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "main/mode_table.h"

namespace qfh {

// Runs the selected mode and returns its reply: the mode's value, or the failure
// reply built from its error text. `args` and `position` locate the mode's value
// (for --availability).
json run_cli_mode(CliMode mode, const std::vector<std::string>& args, std::size_t position);

}  // namespace qfh
