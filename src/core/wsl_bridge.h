#pragma once
// Where wsl.exe and PowerShell are and how wsl.exe is started, how its output is
// decoded, which WSL distribution, whether it runs a WSL 2 kernel, Windows paths
// seen from Linux, and what wsl.exe says about the installation.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/child_process.h"
#include "platform/platform.h"

namespace qfh {

// wsl.exe could not be started, overran its bound or answered a failure.
inline constexpr std::string_view kWslAbsent = "wsl_absent";

// $SYSTEMROOT (untrimmed) or "C:\Windows", joined with System32 and wsl.exe.
// Only an absolute result is ever started (the seam refuses any other).
std::filesystem::path wsl_exe_path();

// The same root joined with System32\WindowsPowerShell\v1.0\powershell.exe; started
// only by that absolute path, never found on PATH.
std::filesystem::path powershell_exe_path();

// A console-less wsl.exe process description with no arguments yet.
platform::SpawnOptions wsl_command();

// wsl.exe with `args` (wsl_command), run by run_with_timeout with the limit in whole
// seconds and `timeout_code`.
Result<ProcessOutput> run_wsl_with_timeout(const std::vector<std::string>& args, int timeout_secs,
                                           std::string_view timeout_code = kChildTimeoutCode);

// UTF-8 when no byte is 0, else UTF-16LE (a leading FF FE skipped).
std::string decode_wsl_output(std::string_view bytes);

struct WslStatus {
  std::string list_text;
  bool installed = false;
  bool restart_wording = false;
};

// wsl.exe arguments running `command` in the distribution without a Linux shell:
// "-d", distro, "--exec", command... (root adds "-u", "root" before "--exec").
std::vector<std::string> wsl_exec_args(const std::string& distro, const std::vector<std::string>& command);

// The distribution to use: QUIBB_BENCH_WSL_DISTRO when set and not blank, else
// `stored_name()` (asked only then), checked for a WSL 2 kernel.
Result<std::string> select_wsl_distro_with(const std::function<std::string()>& stored_name);
Status check_wsl2_kernel(const std::string& distro);
// The kernel test of check_wsl2_kernel over the standard output of `uname -r`.
Status classify_wsl_kernel_output(std::string_view uname_stdout);
Result<std::string> to_wsl_path(const std::string& distro, const std::string& windows_path);
Result<std::string> windows_path_to_wsl_mount(std::string_view windows_path);
WslStatus probe_wsl_status();

}  // namespace qfh
