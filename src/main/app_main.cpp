#include "main/app_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "core/cli_args.h"
#include "core/state_files.h"
#include "main/cli_modes.h"
#include "platform/platform.h"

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

std::filesystem::path cli_result_target(const std::vector<std::string>& args, std::size_t p) {
  if (p + 1 < args.size()) return std::filesystem::path(args[p + 1]);
  if (auto env = platform::env_utf8("QUIBB_WORKER_TICK_OUT")) return std::filesystem::path(*env);
  return std::filesystem::path("worker-tick.json");
}

json write_cli_result(const std::vector<std::string>& args, std::size_t p, const json& reply) {
  const auto target = cli_result_target(args, p);
  auto text = state_file_text(reply);
  if (!text || target.empty()) return reply;
  // Written in place: created or truncated, no temporary file, parents not created.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) (void)write_all_and_close(fd, *text);
  return reply;
}

json failure_reply(const std::string& text) { return json{{"error", text}, {"ok", false}}; }

int cli_exit_code(CliMode mode, const json& reply) {
  const auto text_is = [&](const char* key, std::string_view value) {
    auto it = reply.find(key);
    return reply.is_object() && it != reply.end() && it->is_string() && it->get_ref<const std::string&>() == value;
  };
  if (mode == CliMode::WorkerTick) {
    auto ok = reply.is_object() ? reply.find("ok") : reply.end();
    if (reply.is_object() && ok != reply.end() && ok->is_boolean() && !ok->get<bool>()) return 1;
    if (text_is("status", "failed") || text_is("status", "complete_rejected")) return 1;
  }
  if (mode == CliMode::ReleaseCheck) {
    if (text_is("error", "UPDATE_DOWNGRADE_BLOCKED") || text_is("error", "release_downgrade")) return 2;
  }
  return 0;
}

}  // namespace qfh
