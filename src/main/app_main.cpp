#include "main/app_main.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/cli_args.h"
#include "core/files.h"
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

namespace {

// Replaces the target in one step: the text goes to a temporary file beside it,
// which is then renamed over it. The folder is the caller's and is not created.
Status replace_result_file(const std::filesystem::path& target, std::string_view text) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return fail(os_message(ENOENT));
  AtomicWrite how;
  how.temp = target;
  how.temp += "." + std::to_string(::getpid()) + ".tmp";
  Status written = replace_through_temp(target, text, how);
  if (!written) (void)::unlink(how.temp.c_str());  // a result file is never finished later
  return written;
}

// After a failed write the file there holds an older run's reply: it goes, or,
// when its folder does not let it go, it is emptied. Anything but a file stays.
void drop_stale_result(const std::filesystem::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::unlink(target.c_str()) == 0) return;
  const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace

Status write_cli_result(const std::vector<std::string>& args, std::size_t p, const json& reply) {
  const auto target = cli_result_target(args, p);
  if (target.empty()) return fail(os_message(ENOENT));
  auto text = state_file_text(reply);
  Status written = text ? replace_result_file(target, *text) : Status(fail(text.error()));
  if (!written) drop_stale_result(target);
  return written;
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
  // A usage error: no value, or one other than "on" and "off".
  if (mode == CliMode::Availability && text_is("error", kAvailabilityValueError)) return 2;
  return 0;
}

}  // namespace qfh
