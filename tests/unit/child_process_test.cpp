// The pieces of the child-process seam that start nothing: decoding wsl.exe's output,
// the taskkill arguments, and where wsl.exe is found.
#include "core/child_process.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace qfh {
namespace {

using namespace std::string_literals;

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string text;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class DecodeWslOutput : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeWslOutput, Decodes) {
  EXPECT_EQ(decode_wsl_output(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeWslOutput,
    ::testing::Values(DecodeCase{"utf16_with_bom", "\xFF\xFEN\0o\0 \0W\0S\0L\0\r\0\n\0"s, "No WSL\r\n"},
                      DecodeCase{"utf16_without_bom", "U\0b\0u\0n\0t\0u\0"s, "Ubuntu"},
                      DecodeCase{"plain_ascii", "5.15.153.1-microsoft-standard-WSL2\n",
                                 "5.15.153.1-microsoft-standard-WSL2\n"},
                      DecodeCase{"utf8_accent", "caf\xC3\xA9", "caf\xC3\xA9"},
                      DecodeCase{"single_zero_byte", "\0"s, ""}, DecodeCase{"empty", "", ""},
                      DecodeCase{"odd_last_byte_dropped", "A\0B"s, "A"},
                      DecodeCase{"utf16_accent", "\xE9\0"s, "\xC3\xA9"},
                      DecodeCase{"surrogate_pair", "\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},
                      DecodeCase{"unpaired_surrogate",
                                 "\x00\xD8"
                                 "A\0"s,
                                 "\xEF\xBF\xBD"
                                 "A"},
                      DecodeCase{"bom_only_is_not_utf16_without_a_zero", "\xFF\xFE",
                                 "\xEF\xBF\xBD\xEF\xBF\xBD"},
                      DecodeCase{"invalid_utf8_replaced", "a\xFFz", "a\xEF\xBF\xBDz"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TaskkillArgs, TreeKillOfThePid) {
  EXPECT_EQ(taskkill_args(4242), (std::vector<std::string>{"/PID", "4242", "/T", "/F"}));
  EXPECT_EQ(taskkill_args(1), (std::vector<std::string>{"/PID", "1", "/T", "/F"}));
}

TEST(WslExePath, SystemRootAsSetOrTheWindowsDefault) {
  namespace fs = std::filesystem;
  const fs::path fallback = fs::path("C:\\Windows") / "System32" / "wsl.exe";
  {
    test::ScopedEnv env("SYSTEMROOT", std::nullopt);
    EXPECT_EQ(wsl_exe_path(), fallback);
  }
  {
    test::ScopedEnv env("SYSTEMROOT", " /opt/win dows ");
    EXPECT_EQ(wsl_exe_path(), fs::path(" /opt/win dows ") / "System32" / "wsl.exe");
  }
  {
    test::ScopedEnv env("SYSTEMROOT", "/opt/\xFFwin");
    EXPECT_EQ(wsl_exe_path(), fallback);
  }
}

TEST(WslCommand, ConsoleLessWslExeWithNoArguments) {
  test::ScopedEnv env("SYSTEMROOT", "/srv/win");
  auto command = wsl_command();
  EXPECT_EQ(command.program, std::filesystem::path("/srv/win/System32/wsl.exe"));
  EXPECT_TRUE(command.args.empty());
  EXPECT_TRUE(command.capture_output);
  EXPECT_FALSE(command.own_console);
}

}  // namespace
}  // namespace qfh
