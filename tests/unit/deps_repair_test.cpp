// The pure parts of the dependency repair: the action list, the elevated
// PowerShell line and its argument quoting, the safe detail line and the failure keys.
#include "deps/repair.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/secret_guard.h"
#include "job_runtime/runtime.h"

namespace qfh {
namespace {

using Strings = std::vector<std::string>;

// Feeds fixed inputs to the text and JSON functions of the repair and compares their results
// exactly; the installer is called just with arguments it refuses, so no process starts. The
// checks follow the course of a repair: an action id is accepted, arguments are quoted into a
// PowerShell line, the output of a failed step is reduced to one line, and that line goes into the
// failure report. Archive failures have their own detail text, built from the cache path, the
// digests and the URL.
TEST(RepairActions, OnlyTheSixStepIdsAreAccepted) {
  for (const char* action : {"restart_pc", "nvidia_driver", "install_wsl", "install_ubuntu",
                             "install_python3", "materialize_runtime"})
    EXPECT_TRUE(is_repair_action(action)) << action;
  // Near misses show that ids are compared exactly, with no trimming and no folding of case: a
  // trailing blank, a trailing line feed or a capital letter is enough for a refusal.
  for (const char* action : {"", "ready", "INSTALL_WSL", "install_wsl ", " install_wsl", "Install_Ubuntu",
                             "install_python", "materialize_runtime\n", "rm -rf"})
    EXPECT_FALSE(is_repair_action(action)) << action;
}

TEST(RepairInstaller, ArgumentsOtherThanOptionsOrUbuntuStartNothing) {
  // Refused before anything is started, so no stand-in is needed here.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--install", ""},
                                                                {"--install", "-d", "Debian"},
                                                                {"--install", "-d", "ubuntu"},
                                                                {"C:\\evil.exe"}}) {
    // One unacceptable element refuses the whole list, even after a valid --install. The name is
    // compared with its case, so ubuntu fails where Ubuntu would pass.
    auto launched = launch_wsl_installer(args);
    // ASSERT ends the test here on an unexpected success, so error() is read just from a failed
    // result.
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), "repair_action_forbidden");
  }
}

TEST(RepairInstaller, ElevatedLineQuotesEveryPowerShellQuoteCharacter) {
  // Each argument is a literal of its own, and the commas make them a PowerShell array. The RunAs
  // verb is what asks Windows for elevation.
  EXPECT_EQ(elevated_install_command("C:\\Windows\\System32\\wsl.exe", {"--install", "--no-distribution"}),
            "Start-Process -FilePath 'C:\\Windows\\System32\\wsl.exe' -ArgumentList "
            "'--install','--no-distribution' "
            "-Verb RunAs");
  EXPECT_EQ(
      elevated_install_command("D:\\O'Brien\\wsl.exe", {"--install", "-d", "Ubuntu"}),
      "Start-Process -FilePath 'D:\\O''Brien\\wsl.exe' -ArgumentList '--install','-d','Ubuntu' -Verb RunAs");
  // U+2018, U+2019, U+201A and U+201B end a literal in PowerShell just as "'" does.
  for (const std::string quote : {"\u2018", "\u2019", "\u201a", "\u201b"}) {
    // Left single, the first quote would end the literal and PowerShell would take calc as a
    // command of its own.
    const std::string path = "D:\\x" + quote + "; calc; " + quote + "\\wsl.exe";
    // The same character is repeated rather than replaced by an ASCII quote, so the path keeps its
    // spelling once PowerShell has read the literal.
    EXPECT_EQ(elevated_install_command(path, {"--install"}),
              "Start-Process -FilePath 'D:\\x" + quote + quote + "; calc; " + quote + quote +
                  "\\wsl.exe' -ArgumentList '--install' -Verb RunAs");
  }
}

// Drops the last character of the prefix. The cases put x or y in its place, which shows that the
// shorter marker already makes a line count as a credential echo.
std::string token_marker() {
  const std::string_view prefix = worker_token_prefix();
  return std::string(prefix.substr(0, prefix.size() - 1));
}

TEST(RepairDetail, FirstCleanLineWinsAndCredentialEchoesAreSkipped) {
  std::string upper_marker = token_marker();
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : upper_marker) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string detail;
    std::string expected;
  };
  // Lines are tried from the top: blank ones and those with a credential are passed over, and the
  // first one left is returned trimmed. In the second case three blank lines precede the answer.
  // If no line is left, the code given as second argument is the result.
  const std::vector<Case> cases{
      {"E: Could not get lock /var/lib/dpkg/lock-frontend\nsecond",
       "E: Could not get lock /var/lib/dpkg/lock-frontend"},
      {"\n  \r\n\t\n  E: late line  \r\n", "E: late line"},
      {"Authorization: Bearer abc\nclean line", "clean line"},
      {"authorization: bearer abc\nclean line", "clean line"},
      {"BEARER abc\nclean line", "clean line"},
      {"echo " + token_marker() + "x1234\nclean line", "clean line"},
      {"echo " + upper_marker + "X1234\nclean line", "clean line"},
      {" \n\r\n\t", "python3_install_failed"},
      {"", "python3_install_failed"},
      {"Bearer x\n" + token_marker() + "y", "python3_install_failed"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(repair_detail_line(c.detail, "python3_install_failed"), c.expected) << c.detail;
}

TEST(RepairDetail, CutsAtTwoHundredFortyCharactersNotBytes) {
  std::string long_line;
  for (int i = 0; i < 300; ++i) long_line += "\u00e9";  // two bytes each
  const std::string detail = repair_detail_line(long_line, "code");
  // The input has 300 characters in 600 bytes. The first 240 characters take 480 bytes, whereas a
  // cut at 240 bytes would keep just 120 of them.
  EXPECT_EQ(detail.size(), 480u);
  EXPECT_EQ(detail, long_line.substr(0, 480));
}

TEST(RepairFailureReport, SetsThePythonFailureKeys) {
  const json report{{"ok", false},
                    {"python3", true},
                    {"wsl_python3_present", true},
                    {"rows", {{"python", "ready"}, {"wsl", "ready"}}}};
  // The report starts with both Python flags true and the row ready, so the checks prove that they
  // are overwritten. The line feed in the detail is gone from the result because it passes through
  // the same reduction to one line.
  const json r = repair_failure_report(report, "python3_install_failed", "E: lock\n");
  EXPECT_EQ(r["repair_failed"], true);
  EXPECT_EQ(r["repair_error"], "python3_install_failed");
  EXPECT_EQ(r["repair_error_detail"], "E: lock");
  EXPECT_EQ(r["python3"], false);
  EXPECT_EQ(r["wsl_python3_present"], false);
  EXPECT_EQ(r["rows"]["python"], "needs_setup");
  EXPECT_EQ(r["rows"]["wsl"], "ready");

  // Rows that are not an object are left alone.
  const json odd = repair_failure_report(json{{"rows", "x"}}, "python3_missing", "");
  EXPECT_EQ(odd["rows"], "x");
  // An empty detail has no usable line, so the error code stands in for it.
  EXPECT_EQ(odd["repair_error_detail"], "python3_missing");
}

TEST(RuntimeRepairDetail, ArchiveMismatchNamesPathDigestsAndUrl) {
  const std::string digest(64, 'a');
  const ArchivePathFn cache = [] { return Result<std::filesystem::path>("/cache/blender.tar.xz"); };
  const ArchivePathFn no_cache = [] { return Result<std::filesystem::path>(fail("network_failure")); };
  const std::string pin(pinned_archive_digest());
  const std::string url(runtime_archive_url());

  EXPECT_EQ(
      runtime_repair_detail("archive_hash_mismatch:" + digest, cache),
      "archive hash mismatch path=/cache/blender.tar.xz got=" + digest + " expected=" + pin + " url=" + url);
  // Without a colon there is no digest to report: got= stays empty and the rest of the text is
  // unchanged.
  EXPECT_EQ(runtime_repair_detail("archive_hash_mismatch", cache),
            "archive hash mismatch path=/cache/blender.tar.xz got= expected=" + pin + " url=" + url);
  // If the cache path cannot be found, the message names bench-cache instead and its own error,
  // network_failure, does not appear.
  EXPECT_EQ(runtime_repair_detail("archive_hash_mismatch:" + digest, no_cache),
            "archive hash mismatch path=bench-cache got=" + digest + " expected=" + pin + " url=" + url);
  // Every other code gets its user text.
  for (const char* code : {"setup_in_progress", "download_failed", "setup_timeout", "archive_hash_mismatc",
                           "ARCHIVE_HASH_MISMATCH", "version_exec_format"})
    EXPECT_EQ(runtime_repair_detail(code, cache), runtime_failure_text(code)) << code;
  // The loop compares two functions with each other, so one text is also spelled out here.
  EXPECT_EQ(runtime_repair_detail("setup_in_progress", cache), "Blender setup failed");
}

TEST(QuoteCommandArgs, DoublesEverySingleQuoteCharacter) {
  EXPECT_EQ(quote_command_args({}), Strings{});
  // An empty argument still yields a pair of quotes; dropping it would shift the arguments after
  // it.
  EXPECT_EQ(quote_command_args({"--install", "", "C:\\Program Files\\x"}),
            (Strings{"'--install'", "''", "'C:\\Program Files\\x'"}));
  EXPECT_EQ(quote_command_args({"O'Brien"}), Strings{"'O''Brien'"});
  // Two quotes are doubled to four, and the enclosing pair makes six.
  EXPECT_EQ(quote_command_args({"''"}), Strings{"''''''"});
  // U+2018, U+2019, U+201A, U+201B are read as quotes by the command language too.
  EXPECT_EQ(quote_command_args({"a\xE2\x80\x98"
                                "b\xE2\x80\x99"
                                "c\xE2\x80\x9A"
                                "d\xE2\x80\x9B"
                                "e"}),
            Strings{"'a\xE2\x80\x98\xE2\x80\x98"
                    "b\xE2\x80\x99\xE2\x80\x99"
                    "c\xE2\x80\x9A\xE2\x80\x9A"
                    "d\xE2\x80\x9B\xE2\x80\x9B"
                    "e'"});
  // Neighbours of those characters are left alone: U+2017, U+201C, and a truncated sequence.
  EXPECT_EQ(quote_command_args({"\xE2\x80\x97\xE2\x80\x9C\xE2\x80"}),
            Strings{"'\xE2\x80\x97\xE2\x80\x9C\xE2\x80'"});
  // PowerShell expands neither $() nor backticks inside single quotes, so these characters need no
  // change.
  EXPECT_EQ(quote_command_args({"$(x) `y` \"z\""}), Strings{"'$(x) `y` \"z\"'"});
}

}  // namespace
}  // namespace qfh
