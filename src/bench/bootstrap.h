#pragma once
// Running the bootstrap script inside the WSL distribution, and reading the
// bundle's location from its output.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/child_process.h"
#include "core/result.h"

namespace qfh {

inline constexpr std::string_view kBundleSuffix = ".submission.tar.zst";
inline constexpr std::string_view kOwnedKitText = "$HOME/.quibb/framehopper/bench-v6/kit";

// The ten wsl.exe arguments: "-d", distro, "--exec", "env",
// "QUIBB_BENCH_PAYLOAD=<payload>", "QUIBB_BENCH_ARCHIVE=<archive>", "bash", script,
// action, stamp (empty when the action takes none). No shell in between.
std::vector<std::string> bench_script_args(const std::string& distro, const std::string& payload_linux,
                                           const std::string& archive_linux, const std::string& script_linux,
                                           const std::string& action, const std::string& stamp);

// Runs the script and waits for it, without a time limit; its output whatever the
// exit code. "wsl_absent" when wsl.exe cannot be started.
Result<ProcessOutput> run_bench_script_in_wsl(const std::string& distro, const std::string& payload_linux,
                                              const std::string& archive_linux, const std::string& script_linux,
                                              const std::string& action, const std::string& stamp);

// The first "PASS:" line whose trimmed rest is at least 19 characters long and ends
// with ".submission.tar.zst"; nothing when there is none. Pure.
std::optional<std::string> find_submission_bundle_path(std::string_view output);

}  // namespace qfh
