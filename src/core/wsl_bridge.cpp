/*
 * Runs wsl.exe with bounded waits to choose a distro, tell WSL 2 from WSL 1, translate Windows
 * paths and report whether WSL is installed. The commands start from wsl_command, and those meant
 * for a distro get their arguments from wsl_exec_args. Distro selection accepts a name only after
 * check_wsl2_kernel has run uname in it and classified the answer. Path translation asks the
 * distro first and falls back to a purely textual mapping.
 */
#include "core/wsl_bridge.h"

#include <algorithm>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "core/child_process.h"
#include "core/wsl_output.h"
#include "platform/platform.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWsl1 = "wsl1";
constexpr std::string_view kPathInvalid = "wsl_path_invalid";

fs::path system32_dir() { return fs::path(platform::env_utf8("SYSTEMROOT").value_or("C:\\Windows")) / "System32"; }

// A short wsl.exe probe under its step's bound; an overrun or a flood fails as
// a wsl.exe that cannot start.
Result<ProcessOutput> run_wsl(ChildStep step, std::vector<std::string> args) {
  auto options = wsl_command();
  options.args = std::move(args);
  return run_with_timeout(options, child_policy(step, kWslAbsent));
}

std::string forward_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string decoded_streams(const ProcessOutput& output) {
  return decode_wsl_output(output.out) + "\n" + decode_wsl_output(output.err);
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

fs::path wsl_exe_path() { return system32_dir() / "wsl.exe"; }

fs::path powershell_exe_path() { return system32_dir() / "WindowsPowerShell" / "v1.0" / "powershell.exe"; }

platform::SpawnOptions wsl_command() {
  platform::SpawnOptions options;
  options.program = wsl_exe_path();
  options.capture_output = true;
  options.own_console = false;
  return options;
}

Result<ProcessOutput> run_wsl_with_timeout(const std::vector<std::string>& args, int timeout_secs,
                                           std::string_view timeout_code) {
  auto options = wsl_command();
  options.args = args;
  return run_with_timeout(options, timeout_secs, timeout_code);
}

// With --exec the command runs without the distro's shell, so each element arrives as one argument
// and spaces or shell signs in it need no quoting.
std::vector<std::string> wsl_exec_args(const std::string& distro, const std::vector<std::string>& command) {
  std::vector<std::string> args{"-d", distro, "--exec"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

Result<std::string> select_wsl_distro_with(const std::function<std::string()>& stored_name) {
  if (auto override_name = platform::env_utf8("QUIBB_BENCH_WSL_DISTRO")) {
    std::string name = trim_unicode(*override_name);
    if (!name.empty()) {
      // A non-blank override is final: when its check fails, that error is returned, wsl1
      // included, and stored_name is never called. A stored name reports kWslAbsent for every
      // failure.
      auto kernel = check_wsl2_kernel(name);
      if (!kernel) return fail(kernel.error());
      return name;
    }
  }
  std::string name = stored_name();
  if (!check_wsl2_kernel(name)) return fail(std::string(kWslAbsent));
  return name;
}

Status check_wsl2_kernel(const std::string& distro) {
  auto run = run_wsl(ChildStep::WslKernel, wsl_exec_args(distro, {"uname", "-r"}));
  if (!run || run->code != 0) return fail(std::string(kWslAbsent));
  return classify_wsl_kernel_output(run->out);
}

Status classify_wsl_kernel_output(std::string_view uname_stdout) {
  // The bytes are read both as UTF-8 and through decode_wsl_output, and either reading may match.
  // Lowering lets "Microsoft" and "WSL2" match the lower-case words.
  std::string text = lower_unicode(utf8_lossy(uname_stdout) + " " + decode_wsl_output(uname_stdout));
  if (contains(text, "wsl2") || contains(text, "microsoft-standard")) return {};
  if (contains(text, "microsoft")) return fail(std::string(kWsl1));
  return fail(std::string(kWslAbsent));
}

Result<std::string> to_wsl_path(const std::string& distro, const std::string& windows_path) {
  auto run = run_wsl(ChildStep::WslPathToLinux, wsl_exec_args(distro, {"wslpath", "-u", forward_slashes(windows_path)}));
  // Only a failed run ends the translation. A non-zero exit or a blank answer from wslpath goes on
  // to the textual mapping.
  if (!run) return fail(std::string(kWslAbsent));
  if (run->code == 0) {
    std::string linux_path = trim_unicode(utf8_lossy(run->out));
    if (!linux_path.empty()) return linux_path;
  }
  return windows_path_to_wsl_mount(windows_path);
}

Result<std::string> windows_path_to_wsl_mount(std::string_view windows_path) {
  std::string rest = trim_unicode(forward_slashes(windows_path));
  // Device prefixes are stripped before the drive letter is looked for: "\\?\C:\Jobs\a.blend"
  // becomes "C:/Jobs/a.blend" and ends as "/mnt/c/Jobs/a.blend".
  for (std::string_view prefix : {"//?/", "//./", "\\\\?\\", "\\\\.\\"}) {
    while (rest.starts_with(prefix)) rest.erase(0, prefix.size());
  }
  if (rest.size() >= 2 && rest[1] == ':' && is_ascii_letter(rest[0])) {
    std::string drive(1, static_cast<char>(rest[0] | 0x20));
    std::size_t tail_start = rest.find_first_not_of('/', 2);
    if (tail_start == std::string::npos) return "/mnt/" + drive;
    return "/mnt/" + drive + "/" + rest.substr(tail_start);
  }
  // A path already under /mnt/ passes unchanged; relative paths and network shares such as
  // "//server/share" are refused.
  if (rest.size() >= 5 && rest.starts_with("/mnt/")) return rest;
  return fail(std::string(kPathInvalid));
}

WslStatus probe_wsl_status() {
  WslStatus status;
  const fs::path wsl = wsl_exe_path();
  if (!wsl.is_absolute() || !path_exists(wsl)) return status;
  auto list = run_wsl(ChildStep::WslList, {"-l", "-v"});
  if (!list) return status;
  status.list_text = decoded_streams(*list);
  auto state = run_wsl(ChildStep::WslStatus, {"--status"});
  // A failed --status is tolerated: the list alone then decides both flags. A failed list, by
  // contrast, ends the probe above.
  std::string status_text = state ? decoded_streams(*state) : std::string();
  std::string joined = status.list_text + "\n" + status_text;
  status.installed = wsl_output_says_installed(true, joined);
  status.restart_wording = mentions_restart(joined);
  return status;
}

}  // namespace qfh
