#pragma once
// Pure tests over what wsl.exe and python3 print, and the root command of the
// distribution.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qfh {

// A distribution name is_canonical_distro refuses.
inline constexpr std::string_view kDistroNotCanonical = "distro_not_canonical";

bool is_canonical_distro(std::string_view name);
bool wsl_output_says_installed(bool succeeded, std::string_view text);
bool mentions_restart(std::string_view text);
bool distro_listed_as_wsl2(std::string_view list_text, std::string_view distro);
bool python3_version_ok(bool succeeded, std::string_view out, std::string_view err);
// "-d", name, "-u", "root", "--exec"; or "distro_not_canonical".
Result<std::vector<std::string>> wsl_root_command_base(const std::string& distro);

}  // namespace qfh
