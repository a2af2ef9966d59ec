#pragma once
// Which WSL distribution, whether it runs a WSL 2 kernel, Windows paths seen from
// Linux, and what wsl.exe says about the installation.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qfh {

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
