#pragma once
// The command-line modes: their options in order of precedence, the selection among
// the arguments, and each mode's exit code for its reply.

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

struct CliModeOption {
  CliMode mode;
  std::string_view option;
};

// The ten options in their order of precedence.
const std::vector<CliModeOption>& cli_mode_table();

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

// The exit code of a mode for the reply as written: 1 or 2 by the mode's test, else 0
// (2 also for the usage error of --availability).
int cli_exit_code(CliMode mode, const json& reply);

// Selects and runs one mode, or takes the desktop path; returns the exit code. Defined
// beside the program's main, which alone links the window shell.
int app_main(int argc, char** argv);

}  // namespace qfh
