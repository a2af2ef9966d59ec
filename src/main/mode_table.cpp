#include "main/mode_table.h"

#include <algorithm>
#include <string>

namespace qfh {

const std::vector<CliModeOption>& cli_mode_table() {
  static const std::vector<CliModeOption> table = {
      {CliMode::RevokeAndWipe, "--revoke-and-wipe"},
      {CliMode::WorkerTick, "--worker-tick"},
      {CliMode::PairTick, "--pair-tick"},
      {CliMode::ReleaseCheck, "--release-check"},
      {CliMode::ClaimOnly, "--claim-only"},
      {CliMode::ConnectGpu, "--connect-gpu"},
      {CliMode::Availability, "--availability"},
      {CliMode::BenchPreflight, "--bench-preflight"},
      {CliMode::DependencyPreflight, "--dependency-preflight"},
      {CliMode::BenchV6, "--bench-v6"},
  };
  return table;
}

std::optional<ModeSelection> select_cli_mode(const std::vector<std::string>& args) {
  for (const auto& entry : cli_mode_table()) {
    auto it = std::find(args.begin(), args.end(), entry.option);
    if (it != args.end()) return ModeSelection{entry.mode, static_cast<std::size_t>(it - args.begin())};
  }
  return std::nullopt;
}

json failure_reply(const std::string& text) {
  return json{{"error", text}, {"ok", false}};
}

int cli_exit_code(CliMode mode, const json& reply) {
  const auto text_is = [&](const char* key, std::string_view value) {
    auto it = reply.find(key);
    return reply.is_object() && it != reply.end() && it->is_string() &&
           it->get_ref<const std::string&>() == value;
  };
  if (mode == CliMode::WorkerTick) {
    auto ok = reply.is_object() ? reply.find("ok") : reply.end();
    if (reply.is_object() && ok != reply.end() && ok->is_boolean() && !ok->get<bool>()) return 1;
    if (text_is("status", "failed") || text_is("status", "complete_rejected")) return 1;
  }
  if (mode == CliMode::ReleaseCheck) {
    if (text_is("error", "UPDATE_DOWNGRADE_BLOCKED") || text_is("error", "release_downgrade")) return 2;
  }
  // A usage error: no value, or one other than "on" and "off".
  if (mode == CliMode::Availability && text_is("error", kAvailabilityValueError)) return 2;
  return 0;
}

}  // namespace qfh
