/*
 * Maps failure codes to the reply shown to the owner, and works out the code when a script step
 * fails. classify_bench_failure tries the named "FAIL:" code first, then the kit's codes, then
 * phrases in the text, and ends with a general code. Its result is meant for bench_error_result,
 * which looks up the sentence. The general code has no row in the table and so gets the default
 * sentence.
 */
#include "gpu_bench/failures.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace qfh {

namespace {

// The count must match the rows: too many rows do not compile, and a count set too high adds an
// empty pair that would answer an empty code with an empty sentence.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kSentences = {{
    {kBenchInProgress, "Quibb Bench is already running."},
    {kBenchNotPaired, "Pair this PC first, then run Quibb Bench."},
    {kWslAbsent, "Install Windows Subsystem for Linux 2, then try Quibb Bench again."},
    {kBenchWsl1, "Quibb Bench needs WSL 2, not WSL 1."},
    {kBenchPython3Missing, "Quibb Bench needs Python 3 in WSL."},
    {kBenchPython3InstallFailed, "Python 3 could not be installed in Ubuntu. Try Prepare this PC again."},
    {kBenchGpuPassthroughAbsent, "This PC's GPU is not visible to WSL."},
    {kBenchUnsupportedGpu, "This GPU cannot run Quibb Bench."},
    {kBenchWslGpuMismatch, "The WSL GPU does not match this PC's qualified NVIDIA GPU."},
    {kBenchZstdCorrupt, "A Bench helper file is damaged. Try again."},
    {kBenchKitHashMismatch, "The Bench kit did not match QUIBB's frozen copy. Try again."},
    {kBenchRuntimeHashMismatch, "The Blender runtime did not match QUIBB's frozen copy. Try again."},
    {kBenchNetworkFailure, "Could not download the Bench runtime. Check the network and try again."},
    {kBenchSession, "QUIBB could not start Quibb Bench. Try again."},
    {kBenchSubmissionRejection, "QUIBB did not accept this Bench result. Try again."},
    {kBenchCapabilityPublishFailed,
     "Qualification was saved, but capability could not be published. Try Quibb Bench again."},
}};

// Codes a "FAIL:" line may name that are passed on unchanged.
constexpr std::array<std::string_view, 7> kScriptCodes = {
    kBenchZstdCorrupt,     kBenchNetworkFailure,      kBenchPython3Missing,       kBenchUnsupportedGpu,
    kBenchKitHashMismatch, kBenchRuntimeHashMismatch, kBenchGpuPassthroughAbsent,
};

// The kit's own codes and what they mean here.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kKitCodes = {{
    {"UNSUPPORTED_GPU", kBenchUnsupportedGpu},
    {"CONTRACT_HASH_MISMATCH", kBenchRuntimeHashMismatch},
}};

// Phrases that, next to "cuda", mean the GPU cannot run the benchmark.
constexpr std::array<std::string_view, 6> kCudaFailurePhrases = {
    "no compatible", "failed to find", "unknown cuda", "not compiled", "no cuda-capable", "illegal address",
};

constexpr std::string_view kFailPrefix = "FAIL:";

// The code after the first "FAIL:" line that names one; empty when none does.
std::string first_failure_code(std::string_view text) {
  for (const std::string& raw : split_lines(text)) {
    const std::string line = trim_unicode(raw);
    if (line.size() < kFailPrefix.size() || !starts_with(line, kFailPrefix)) continue;
    std::string code = trim_unicode(std::string_view(line).substr(kFailPrefix.size()));
    // A bare "FAIL:" line is passed over, so a later line can still name the code: "FAIL:
    // zstd_corrupt" gives "zstd_corrupt".
    if (!code.empty()) return code;
  }
  return {};
}

}  // namespace

std::string_view bench_error_message(std::string_view code) {
  // The views returned point at string literals, so they stay valid for the whole program.
  for (const auto& [known, sentence] : kSentences) {
    if (code == known) return sentence;
  }
  return kBenchDefaultSentence;
}

json bench_error_result(std::string_view code) {
  return json{{"ok", false}, {"error", code}, {"stage", code}, {"reason", bench_error_message(code)}};
}

std::string classify_bench_failure(const ProcessOutput& output) {
  // Standard error comes first, so its "FAIL:" line wins over one on standard output. The newline
  // keeps the last line of one from running into the first of the other.
  const std::string text = utf8_lossy(output.err) + "\n" + utf8_lossy(output.out);

  const std::string candidate = first_failure_code(text);
  // Only the first named code is compared. An unknown one does not end the search for a cause; the
  // text tests below still run.
  for (std::string_view known : kScriptCodes) {
    if (candidate == known) return candidate;
  }
  // "FAIL: UNSUPPORTED_GPU" becomes "unsupported_gpu" here.
  for (const auto& [kit, code] : kKitCodes) {
    if (candidate == kit) return std::string(code);
  }

  // The text is lower-cased, so the phrases compared with it must be written in lower case.
  const std::string lowered = lower_unicode(text);
  // The word and the phrase may stand anywhere in the output, not necessarily on the same line.
  if (contains(lowered, "cuda")) {
    for (std::string_view phrase : kCudaFailurePhrases) {
      if (contains(lowered, phrase)) return std::string(kBenchUnsupportedGpu);
    }
  }
  if (contains(lowered, "does not look like a tar") || contains(lowered, "kit_hash")) {
    return std::string(kBenchKitHashMismatch);
  }
  return std::string(kBenchRunBenchmark);
}

std::string command_output_head(const ProcessOutput& output) {
  // Standard output comes first here, unlike in classify_bench_failure: once it fills the 2,000
  // characters, nothing of standard error is left.
  return first_chars(utf8_lossy(output.out) + "\n" + utf8_lossy(output.err), kBenchOutputHeadChars);
}

}  // namespace qfh
