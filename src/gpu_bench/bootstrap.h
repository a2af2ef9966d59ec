#pragma once
// Running the bootstrap script inside the WSL distribution, and reading the
// bundle's location from its output.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/child_process.h"

namespace qfh {

inline constexpr std::string_view kBundleSuffix = ".submission.tar.zst";
inline constexpr std::string_view kOwnedKitText = "$HOME/.quibb/framehopper/bench-v6/kit";

// The ten wsl.exe arguments: "-d", distro, "--exec", "env",
// "QUIBB_BENCH_PAYLOAD=<payload>", "QUIBB_BENCH_ARCHIVE=<archive>", "bash", script,
// action, stamp (empty when the action takes none). No shell in between.
std::vector<std::string> bench_script_args(const std::string& distro, const std::string& payload_linux,
                                           const std::string& archive_linux, const std::string& script_linux,
                                           const std::string& action, const std::string& stamp);

// A bootstrap step that did not end within its bound.
inline constexpr std::string_view kBenchScriptTimeout = "run_benchmark";

// Runs the script under its action's bound and waits for it; its output whatever
// the exit code (each stream's head, plus any "PASS:" line past it).
// "wsl_absent" when wsl.exe cannot be started, "run_benchmark" past the bound.
Result<ProcessOutput> run_bench_script_in_wsl(const std::string& distro, const std::string& payload_linux,
                                              const std::string& archive_linux, const std::string& script_linux,
                                              const std::string& action, const std::string& stamp);

// The Windows path of a file of the run (wslpath -w, trimmed); nothing when wslpath fails
// or answers nothing; "wsl_absent" when wsl.exe cannot start, overruns or floods.
Result<std::optional<std::string>> bench_windows_path(const std::string& distro, const std::string& linux_path);

// The first "PASS:" line whose trimmed rest is at least 19 characters long and ends
// with ".submission.tar.zst"; nothing when there is none. Pure.
std::optional<std::string> find_submission_bundle_path(std::string_view output);

}  // namespace qfh
