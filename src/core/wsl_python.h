#pragma once
// Python 3 inside the Ubuntu distribution: check, install, safe error line.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/child_process.h"

namespace qfh {

// The code of an installation step that ran past its limit.
inline constexpr std::string_view kPython3InstallTimeout = "python3_install_timeout";

struct InstallFailure {
  std::string code;
  std::string detail;
};

Status check_wsl_python3(const std::string& distro);
std::expected<void, InstallFailure> install_python3_in_wsl(const std::string& distro);
std::expected<ProcessOutput, InstallFailure> run_python_install_step(const std::vector<std::string>& root_prefix,
                                                                     const std::vector<std::string>& step,
                                                                     int timeout_secs);
std::string safe_install_error_line(const ProcessOutput& output);

}  // namespace qfh
