// The safe line of a failed python3 install shown to the owner.
#include "core/wsl_python.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "build_settings.h"

namespace qfh {
namespace {

std::string upper(std::string text) {
  // The cast to unsigned char matters because std::toupper is undefined for negative values, which
  // a plain char may hold.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The first 12 characters of the worker-token prefix, in capitals.
std::string marker_line() {
  // The trailing zzz and the leading URL put the marker mid-line, so a match only at the line's
  // start or end would miss it.
  return "url=https://x/?t=" + upper(std::string(build::kWorkerTokenPrefix.substr(0, 12))) + "zzz";
}

// name also becomes the test name suffix, so it must be unique and use only letters, digits and
// underscores. detail is the expected result.
struct LineCase {
  const char* name;
  std::string out;
  std::string err;
  std::string detail;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in LineCase's namespace.
// Failures then show the case name.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class SafeInstallErrorLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(SafeInstallErrorLine, PicksTheFirstSafeLine) {
  ProcessOutput output{GetParam().out, GetParam().err, 100};
  EXPECT_EQ(safe_install_error_line(output), GetParam().detail);
}

const std::string kLock =
    "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)";

// Expected lines are trimmed, and stdout counts only when stderr yields nothing usable. In
// blank_lines_skipped, " \t\r" trims to nothing, so "E: broken" wins. When both streams hold only
// rejected lines, the fixed fallback text is expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeInstallErrorLine,
    ::testing::Values(
        LineCase{"stderr_before_stdout", "Reading package lists...\nBuilding dependency tree...\n",
                 kLock + "\n", kLock},
        LineCase{"stdout_when_stderr_is_empty", "  Reading package lists...  \r\n", "",
                 "Reading package lists..."},
        LineCase{"blank_lines_skipped", "\n\n", " \t\r\n\n  E: broken  \r\n", "E: broken"},
        LineCase{"bearer_any_case_skipped", "", "Authorization: Bearer abc\nsent bearer xyz\nE: next\n",
                 "E: next"},
        LineCase{"authorization_any_case_skipped", "", "AUTHORIZATION header rejected\nE: after\n",
                 "E: after"},
        LineCase{"token_marker_any_case_skipped", "", marker_line() + "\nE: safe\n", "E: safe"},
        LineCase{"only_unsafe_lines", "BEARER x\n", marker_line() + "\nauthorization=1\n", "apt-get failed"},
        LineCase{"nothing_printed", "", "", "apt-get failed"},
        LineCase{"invalid_utf8_replaced", "", "E: bad \xFF byte\n", "E: bad \xEF\xBF\xBD byte"},
        LineCase{"long_line_cut", "", std::string(300, 'x') + "\n", std::string(240, 'x')}),
    [](const auto& info) { return std::string(info.param.name); });

// Each accented letter takes two bytes, so 600 bytes go in and 480 must come out. A cut at 240
// bytes would keep just 120 letters.
TEST(SafeInstallErrorLine, CutsAtCharactersNotBytes) {
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";
  std::string expected;
  for (int i = 0; i < 240; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(safe_install_error_line(ProcessOutput{"", accented, 1}), expected);
}

}  // namespace
}  // namespace qfh
