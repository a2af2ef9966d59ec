// The benchmark's failure replies: the code and its sentence, the classification of
// a failed step's output, and the output head kept in a reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu_bench/failures.h"

namespace qfh {
namespace {

// Builds the result of a step from its two streams. The exit code defaults to 1, a failed step, as
// only such steps are classified.
ProcessOutput output(std::string out, std::string err, int code = 1) {
  return ProcessOutput{std::move(out), std::move(err), code};
}

// The code stands under both "error" and "stage", and the sentence under "reason" is the one
// bench_error_message gives for it.
TEST(BenchFailures, ErrorResultCarriesTheCodeTwiceAndItsSentence) {
  EXPECT_EQ(bench_error_result("session"),
            json({{"ok", false},
                  {"error", "session"},
                  {"stage", "session"},
                  {"reason", "QUIBB could not start Quibb Bench. Try again."}}));
  // A text that is no known code is still passed on unchanged in both keys; only the sentence
  // falls back to the default.
  const json other = bench_error_result("EACCES: permission denied");
  // Exactly four keys, so nothing else slips into the reply.
  EXPECT_EQ(other.size(), 4u);
  EXPECT_EQ(other["error"], "EACCES: permission denied");
  EXPECT_EQ(other["stage"], "EACCES: permission denied");
  EXPECT_EQ(other["reason"], "Quibb Bench could not finish. Try again.");
}

// Codes are matched exactly: "SESSION" and " session" get the default sentence although "session"
// has its own. "runtime_invalid" and "run_benchmark" also yield the default text, so the sentence
// alone doesn't tell a known code from an unknown one.
TEST(BenchFailures, EveryCodeHasItsSentenceAndAnyOtherTextTheDefault) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"bench_in_progress", "Quibb Bench is already running."},
      {"not_paired", "Pair this PC first, then run Quibb Bench."},
      {"wsl_absent", "Install Windows Subsystem for Linux 2, then try Quibb Bench again."},
      {"wsl1", "Quibb Bench needs WSL 2, not WSL 1."},
      {"python3_missing", "Quibb Bench needs Python 3 in WSL."},
      {"python3_install_failed", "Python 3 could not be installed in Ubuntu. Try Prepare this PC again."},
      {"gpu_passthrough_absent", "This PC's GPU is not visible to WSL."},
      {"unsupported_gpu", "This GPU cannot run Quibb Bench."},
      {"wsl_gpu_mismatch", "The WSL GPU does not match this PC's qualified NVIDIA GPU."},
      {"zstd_corrupt", "A Bench helper file is damaged. Try again."},
      {"kit_hash_mismatch", "The Bench kit did not match QUIBB's frozen copy. Try again."},
      {"runtime_hash_mismatch", "The Blender runtime did not match QUIBB's frozen copy. Try again."},
      {"network_failure", "Could not download the Bench runtime. Check the network and try again."},
      {"session", "QUIBB could not start Quibb Bench. Try again."},
      {"submission_rejection", "QUIBB did not accept this Bench result. Try again."},
      {"capability_publish_failed",
       "Qualification was saved, but capability could not be published. Try Quibb Bench again."},
      {"runtime_invalid", "Quibb Bench could not finish. Try again."},
      {"run_benchmark", "Quibb Bench could not finish. Try again."},
      {"SESSION", "Quibb Bench could not finish. Try again."},
      {" session", "Quibb Bench could not finish. Try again."},
      {"", "Quibb Bench could not finish. Try again."},
  };
  for (const auto& [code, sentence] : table) EXPECT_EQ(bench_error_message(code), sentence) << code;
}

// Standard error is searched before standard output for a line that starts with FAIL: after blanks
// are trimmed. The first one with a non-empty code ends the walk, even if the code is unknown:
// OUTPUT_MISMATCH followed by zstd_corrupt gives run_benchmark.
TEST(BenchFailures, ClassifiesTheFirstFailureLineAndTheOutputText) {
  struct Case {
    const char* name;
    ProcessOutput run;
    // The code expected back, which can differ from the one in the output: the kit's
    // CONTRACT_HASH_MISMATCH becomes runtime_hash_mismatch.
    const char* code;
  };
  // When no known code is found, the text of the output decides. CUDA together with a failure
  // phrase gives unsupported_gpu and is tried first; an unreadable tar or the kit digest text
  // gives kit_hash_mismatch; anything else is run_benchmark. Neither CUDA nor a failure phrase is
  // enough alone. A stray byte at the end of a code becomes part of it, so zstd_corrupt followed
  // by \xc3 is unknown, while bad bytes on an earlier line do no harm.
  const std::vector<Case> cases = {
      {"standard error is read first", output("FAIL:network_failure\n", "FAIL:zstd_corrupt\n"),
       "zstd_corrupt"},
      {"standard output alone", output("PASS:ensure\nFAIL:network_failure\n", ""), "network_failure"},
      {"blanks around the line and the code", output("", "   FAIL:   kit_hash_mismatch  \r\n"),
       "kit_hash_mismatch"},
      {"an empty code is skipped", output("FAIL:   \nFAIL:python3_missing", ""), "python3_missing"},
      {"a last line without a break", output("", "FAIL:gpu_passthrough_absent"), "gpu_passthrough_absent"},
      {"each known code", output("FAIL:runtime_hash_mismatch\n", ""), "runtime_hash_mismatch"},
      {"unsupported gpu passes", output("FAIL:unsupported_gpu\n", ""), "unsupported_gpu"},
      {"the kit's contract code", output("FAIL:CONTRACT_HASH_MISMATCH\n", ""), "runtime_hash_mismatch"},
      {"the kit's GPU code", output("FAIL:UNSUPPORTED_GPU\n", ""), "unsupported_gpu"},
      {"an unknown kit code", output("FAIL:BINARY_HASH_MISMATCH\n", ""), "run_benchmark"},
      {"an unknown script code", output("", "FAIL:BAD_STAMP\n"), "run_benchmark"},
      {"the unknown code plus a CUDA failure",
       output("FAIL:BINARY_HASH_MISMATCH\n", "Cycles: CUDA error: an ILLEGAL ADDRESS was encountered\n"),
       "unsupported_gpu"},
      {"the walk stops at the first code", output("FAIL:OUTPUT_MISMATCH\nFAIL:zstd_corrupt\n", ""),
       "run_benchmark"},
      {"codes compare exactly", output("FAIL:Zstd_Corrupt\n", ""), "run_benchmark"},
      {"a FAIL: inside a line is no failure line", output("note FAIL:zstd_corrupt\n", ""), "run_benchmark"},
      {"cuda without a failure phrase", output("Using CUDA device 0\n", ""), "run_benchmark"},
      {"no CUDA-capable device", output("", "cudaGetDeviceCount: no CUDA-capable device is detected"),
       "unsupported_gpu"},
      {"a phrase without cuda", output("failed to find the scene\n", ""), "run_benchmark"},
      {"an unreadable kit archive", output("", "tar: This does not look like a tar archive\n"),
       "kit_hash_mismatch"},
      {"the kit digest text", output("KIT_HASH check failed\n", ""), "kit_hash_mismatch"},
      {"CUDA comes before the tar rule",
       output("", "tar: This does not look like a tar archive\nCUDA not compiled in\n"), "unsupported_gpu"},
      {"nothing at all", output("", "", 2), "run_benchmark"},
      {"invalid UTF-8 around the line", output("\xff\xfe\nFAIL:zstd_corrupt\xc3\n", "\x80"), "run_benchmark"},
      {"invalid UTF-8 before the line", output("\xff\xfe\nFAIL:zstd_corrupt\n", "\x80"), "zstd_corrupt"},
  };
  // The exit code changes nothing in these cases: the empty output with code 2 gets the same
  // general code as unmatched output with code 1.
  for (const auto& c : cases) EXPECT_EQ(classify_bench_failure(c.run), c.code) << c.name;
}

// The head is standard output, one line break and standard error, joined first and then cut to
// 2,000 characters. Long standard output can therefore push standard error out completely.
TEST(BenchFailures, OutputHeadIsStandardOutputFirstCutAfterTwoThousandCharacters) {
  // The break between the streams is added even when both are empty, so the head is never an empty
  // text.
  EXPECT_EQ(command_output_head(output("", "")), "\n");
  EXPECT_EQ(command_output_head(output("out", "err")), "out\nerr");

  const std::string long_out(3000, 'a');
  // Standard output alone fills the limit, so neither the break nor "ERR" is left.
  EXPECT_EQ(command_output_head(output(long_out, "ERR")), std::string(2000, 'a'));
  // 1,999 letters and the break make 2,000, so the cut falls just before "ERR".
  EXPECT_EQ(command_output_head(output(std::string(1999, 'a'), "ERR")), std::string(1999, 'a') + "\n");
  // One letter fewer leaves room for the break and the first character of standard error: 1,998 +
  // 1 + 1.
  EXPECT_EQ(command_output_head(output(std::string(1998, 'a'), "ERR")), std::string(1998, 'a') + "\nE");

  // Characters, not bytes: 2,000 two-byte letters stay whole.
  std::string umlauts;
  // 2,100 letters of two bytes are 4,200 bytes. A limit counted in bytes would stop after 1,000
  // letters.
  for (int i = 0; i < 2100; ++i) umlauts += "\xc3\xa4";
  const std::string head = command_output_head(output(umlauts, ""));
  // 2,000 letters of two bytes each; the break after standard output lies beyond the cut.
  EXPECT_EQ(head.size(), 4000u);
  EXPECT_EQ(head, umlauts.substr(0, 4000));

  // Invalid bytes become U+FFFD, each counted as one character.
  EXPECT_EQ(command_output_head(output("a\xff", "b")), "a\xef\xbf\xbd\nb");
}

}  // namespace
}  // namespace qfh
