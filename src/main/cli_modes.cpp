#include "main/cli_modes.h"

namespace qfh {

json run_cli_mode(CliMode mode, const std::vector<std::string>& args, std::size_t position) {
  (void)args;
  (void)position;
  switch (mode) {
    case CliMode::RevokeAndWipe:
    case CliMode::WorkerTick:
    case CliMode::PairTick:
    case CliMode::ReleaseCheck:
    case CliMode::ClaimOnly:
    case CliMode::ConnectGpu:
    case CliMode::Availability:
    case CliMode::BenchPreflight:
    case CliMode::DependencyPreflight:
    case CliMode::BenchV6:
      break;
  }
  // Each mode is wired by the subsystem that serves it.
  return failure_reply("mode_not_built");
}

}  // namespace qfh
