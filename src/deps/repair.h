#pragma once
// The repair actions of the dependency report: Windows installers for WSL and
// Ubuntu (started, not awaited), Python 3 inside the distribution, the Blender
// runtime; each answered with a freshly evaluated report.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/state_files.h"

namespace qfh {

using json = nlohmann::json;

// The six actions the report's repair steps name (compared byte for byte).
bool is_repair_action(std::string_view action);

// Each argument in PowerShell single quotes, every single-quote character in it
// (U+0027 and U+2018 to U+201B) doubled.
std::vector<std::string> quote_command_args(const std::vector<std::string>& args);

// The PowerShell line that starts wsl.exe elevated:
// Start-Process -FilePath '<wsl.exe>' -ArgumentList '<a>','<b>' -Verb RunAs
std::string elevated_install_command(const std::string& wsl_exe, const std::vector<std::string>& args);

// Starts wsl.exe with the arguments in a console of its own, without waiting;
// when wsl.exe cannot be started, PowerShell with the elevated line. Arguments
// must each begin with "-" or be exactly "Ubuntu" ("repair_action_forbidden").
Status launch_wsl_installer(const std::vector<std::string>& args);

// The first line of `detail` that is not blank and cannot echo a credential
// (no worker-token marker, no "bearer" in any letter case), else `code`; at most
// 240 characters.
std::string repair_detail_line(std::string_view detail, std::string_view code);

// The report with the keys of a failed Python 3 installation.
json repair_failure_report(json report, const std::string& code, const std::string& detail);

// The detail of a failed runtime setup: for an archive digest mismatch the line
// naming the cache path (or "bench-cache"), the digests and the download URL;
// otherwise the user text of the code.
using ArchivePathFn = std::function<Result<std::filesystem::path>()>;
std::string runtime_repair_detail(const std::string& code, const ArchivePathFn& archive_path);

// The body of the UI command dependency_repair_native: the fresh report, or
// "repair_action_forbidden", the data directory's error, an installer start or
// restart-record error.
Result<json> dependency_repair(const AppDataDirFn& app_data_dir, const std::string& action);

}  // namespace qfh
