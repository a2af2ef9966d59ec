// The WSL bridge's pure parts: Windows paths as WSL mounts, exec arguments without a
// shell, and the kernel text.
#include "core/wsl_bridge.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace qfh {
namespace {

using namespace std::string_literals;

struct MountCase {
  const char* name;
  std::string windows_path;
  std::string result;  // a path, or the error code
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MountCase. It makes a failure show the case name instead of the raw bytes of the struct.
void PrintTo(const MountCase& c, std::ostream* os) {
  *os << c.name;
}

class WindowsPathToWslMount : public ::testing::TestWithParam<MountCase> {};

// One string can hold either outcome because the two do not overlap: a converted path starts with
// "/mnt/", an error code does not.
TEST_P(WindowsPathToWslMount, Converts) {
  auto result = windows_path_to_wsl_mount(GetParam().windows_path);
  EXPECT_EQ(result ? *result : result.error(), GetParam().result);
}

// For "\\?\C:\data" the device prefix is removed, the drive letter becomes "c" and the backslashes
// turn into slashes, giving "/mnt/c/data". Prefixes are removed repeatedly, runs of slashes after
// the drive shrink to one, and a bare root leaves no trailing slash. A share has no drive letter
// and is refused. The names become test names, so they must be unique and use letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsPathToWslMount,
    ::testing::Values(MountCase{"drive_path", "C:\\Users\\Ann\\x.blend", "/mnt/c/Users/Ann/x.blend"},
                      MountCase{"bare_drive", "D:", "/mnt/d"}, MountCase{"drive_root", "D:\\", "/mnt/d"},
                      MountCase{"drive_with_many_slashes", "E:\\\\\\data", "/mnt/e/data"},
                      MountCase{"verbatim_prefix", "\\\\?\\C:\\data", "/mnt/c/data"},
                      MountCase{"repeated_device_prefixes", "\\\\?\\\\\\?\\\\\\.\\C:\\data", "/mnt/c/data"},
                      MountCase{"forward_slashes", "c:/Work Dir/a", "/mnt/c/Work Dir/a"},
                      MountCase{"blanks_around", "  F:\\x  ", "/mnt/f/x"},
                      MountCase{"mnt_path_unchanged", "/mnt/e/work", "/mnt/e/work"},
                      MountCase{"mnt_alone_is_too_short", "/mnt", "wsl_path_invalid"},
                      MountCase{"relative", "work\\scene.blend", "wsl_path_invalid"},
                      MountCase{"unc_share", "\\\\server\\share", "wsl_path_invalid"},
                      MountCase{"linux_path", "/home/ann", "wsl_path_invalid"},
                      MountCase{"digit_drive", "1:\\x", "wsl_path_invalid"},
                      MountCase{"empty", "", "wsl_path_invalid"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each argument stays a separate element, so the blank and the "$" in "C:/a b/$x" need no quoting.
// The distribution name is passed as given, blanks and case included.
TEST(WslExecArgs, PassesTheCommandWithoutAShell) {
  EXPECT_EQ(wsl_exec_args("Ubuntu", {"wslpath", "-u", "C:/a b/$x"}),
            (std::vector<std::string>{"-d", "Ubuntu", "--exec", "wslpath", "-u", "C:/a b/$x"}));
  EXPECT_EQ(wsl_exec_args(" ubuntu ", {}), (std::vector<std::string>{"-d", " ubuntu ", "--exec"}));
}

struct KernelCase {
  const char* name;
  std::string uname_stdout;
  std::string verdict;  // "ok" or the error code
};

void PrintTo(const KernelCase& c, std::ostream* os) {
  *os << c.name;
}

class KernelText : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelText, Classifies) {
  auto verdict = classify_wsl_kernel_output(GetParam().uname_stdout);
  EXPECT_EQ(verdict ? "ok" : verdict.error(), GetParam().verdict);
}

// "microsoft-standard" or "WSL2" in any letter case means ok, "Microsoft" alone means wsl1, and
// neither means wsl_absent. UTF-16 text has a zero after each letter, so it must be decoded before
// the search. The s suffix keeps those zeros in the string. The literals are split because "\0"
// directly followed by "4" would be read as the single octal escape "\04".
INSTANTIATE_TEST_SUITE_P(
    Cases, KernelText,
    ::testing::Values(KernelCase{"wsl2_kernel", "5.15.153.1-microsoft-standard-WSL2\n", "ok"},
                      KernelCase{"older_wsl2_kernel", "4.19.128-microsoft-standard\n", "ok"},
                      KernelCase{"wsl2_marker_in_capitals", "6.6.36.3-MICROSOFT-STANDARD-WSL2", "ok"},
                      KernelCase{"wsl1_kernel", "4.4.0-19041-Microsoft\n", "wsl1"},
                      KernelCase{"utf16_wsl1_text",
                                 "4\0.\0"
                                 "4\0-\0M\0i\0c\0r\0o\0s\0o\0f\0t\0"s,
                                 "wsl1"},
                      KernelCase{"utf16_wsl2_text",
                                 "W\0S\0L\0"
                                 "2\0"s,
                                 "ok"},
                      KernelCase{"plain_linux", "6.1.0-18-amd64\n", "wsl_absent"},
                      KernelCase{"empty", "", "wsl_absent"}),
    [](const auto& info) { return std::string(info.param.name); });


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

// A zero byte marks the text as UTF-16, low byte first; a byte order mark without one does not.
// "A\0B" holds one full unit and a spare byte, which is dropped. The bytes 3D D8 00 DE are the
// units D83D and DE00, which combine to U+1F600 and become F0 9F 98 80. A lone surrogate and each
// invalid UTF-8 byte become the replacement character EF BF BD.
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

// The variable is used exactly as set, outer blanks included, unlike the API origin, which is
// trimmed. A value that is not valid UTF-8 counts as unset. Each block ends its override before
// the next one begins.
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

// The command comes without arguments, so the caller adds its own, such as the list from
// wsl_exec_args. Output has to be captured because the process gets no console of its own to show
// it in.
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
