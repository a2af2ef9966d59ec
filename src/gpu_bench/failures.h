#pragma once
// How a benchmark run fails towards the owner: the error object with its code and
// sentence, the code read from a failed bootstrap-script step, and the excerpt of
// that step's output that a reply carries. All pure.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/child_process.h"
#include "core/wsl_bridge.h"

namespace qfh {

using json = nlohmann::json;

// Failure codes with a sentence of their own; "wsl_absent" is the WSL bridge's kWslAbsent.
inline constexpr std::string_view kBenchInProgress = "bench_in_progress";
inline constexpr std::string_view kBenchNotPaired = "not_paired";
inline constexpr std::string_view kBenchWsl1 = "wsl1";
inline constexpr std::string_view kBenchPython3Missing = "python3_missing";
inline constexpr std::string_view kBenchPython3InstallFailed = "python3_install_failed";
inline constexpr std::string_view kBenchGpuPassthroughAbsent = "gpu_passthrough_absent";
inline constexpr std::string_view kBenchUnsupportedGpu = "unsupported_gpu";
inline constexpr std::string_view kBenchWslGpuMismatch = "wsl_gpu_mismatch";
inline constexpr std::string_view kBenchZstdCorrupt = "zstd_corrupt";
inline constexpr std::string_view kBenchKitHashMismatch = "kit_hash_mismatch";
inline constexpr std::string_view kBenchRuntimeHashMismatch = "runtime_hash_mismatch";
inline constexpr std::string_view kBenchNetworkFailure = "network_failure";
inline constexpr std::string_view kBenchSession = "session";
inline constexpr std::string_view kBenchSubmissionRejection = "submission_rejection";
inline constexpr std::string_view kBenchCapabilityPublishFailed = "capability_publish_failed";
// What classify_bench_failure gives when nothing more specific is found.
inline constexpr std::string_view kBenchRunBenchmark = "run_benchmark";

inline constexpr std::string_view kBenchDefaultSentence = "Quibb Bench could not finish. Try again.";
// Characters of step output a reply carries.
inline constexpr std::size_t kBenchOutputHeadChars = 2000;

// The sentence shown for a code (exact, case-sensitive match); the default
// sentence for any other text.
std::string_view bench_error_message(std::string_view code);

// {ok: false, error: code, stage: code, reason: the sentence}.
json bench_error_result(std::string_view code);

// The code of a failed bootstrap-script step: its first "FAIL:" line when that
// names a known code, else what the output's text says, else "run_benchmark".
std::string classify_bench_failure(const ProcessOutput& output);

// The first 2,000 characters of standard output, "\n", standard error (each
// decoded as UTF-8 with invalid sequences replaced).
std::string command_output_head(const ProcessOutput& output);

}  // namespace qfh
