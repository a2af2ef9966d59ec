#pragma once
// The command-line modes, one row each: the option (rows in order of precedence), the
// body that gives the reply, and the exit code for that reply.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qfh {

using json = nlohmann::json;

enum class CliMode {
  RevokeAndWipe,
  WorkerTick,
  PairTick,
  ReleaseCheck,
  ClaimOnly,
  ConnectGpu,
  Availability,
  BenchPreflight,
  DependencyPreflight,
  BenchV6,
};

struct CliModeRow {
  CliMode mode;
  std::string_view option;
  // The reply: the mode's value, or the failure reply built from its error text. `args`
  // and `position` locate the mode's value (for --availability).
  json (*run)(const std::vector<std::string>& args, std::size_t position);
  // 1 or 2 by the mode's test of the reply as written, else 0.
  int (*exit_code)(const json& reply);
};

// The ten modes in their order of precedence.
const std::vector<CliModeRow>& cli_mode_table();

struct ModeSelection {
  CliMode mode;
  std::size_t position;  // index of the option's first occurrence
};

// The first option of the table found anywhere among the arguments; nullopt for the desktop path.
std::optional<ModeSelection> select_cli_mode(const std::vector<std::string>& args);

// The failure text of --availability without "on" or "off" after it.
inline constexpr std::string_view kAvailabilityValueError = "availability_on_or_off";

// {"error": text, "ok": false}
json failure_reply(const std::string& text);

// The row's body and exit rule of a mode.
json run_cli_mode(CliMode mode, const std::vector<std::string>& args, std::size_t position);
int cli_exit_code(CliMode mode, const json& reply);

// Selects and runs one mode, or takes the desktop path; returns the exit code. Defined
// beside the program's main, which alone links the window shell.
int app_main(int argc, char** argv);

}  // namespace qfh
