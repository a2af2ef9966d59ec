// The desktop path loads the window's module from beside the program, and only
// from there; without it the program ends with a message, not a crash.
#include <gtest/gtest.h>

#include "support/node_process.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kModuleMessage = "the desktop module did not load";

class DesktopModuleE2E : public ::testing::Test {
 protected:
  test::TempDir install;  // a copy of the program, and what a case puts beside it
  test::TempDir runtime;
  // No display and an instance lock of its own: a loaded module fails at the window.
  std::vector<std::string> env{"-QUIBB_FH_DATA_DIR", "-APPDATA", "-DISPLAY", "-WAYLAND_DISPLAY",
                               "-LD_LIBRARY_PATH", "XDG_RUNTIME_DIR=" + runtime.path().string()};

  fs::path copied_program() {
    const fs::path copy = install / test::node_exe().filename().string();
    fs::copy_file(test::node_exe(), copy);
    return copy;
  }
};

void expect_module_message(const test::RunResult& r, const char* what) {
  EXPECT_EQ(r.code, 101) << what << "\n" << r.err;
  EXPECT_NE(r.err.find(kModuleMessage), std::string::npos) << what << "\n" << r.err;
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << what << "\n" << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << what << "\n" << r.err;
  EXPECT_EQ(r.out, "") << what;
}

TEST_F(DesktopModuleE2E, TheBuiltProgramLoadsItsModuleAndFailsOnlyAtTheMissingDisplay) {
  const auto r = test::run_node({.args = {}, .env = env, .cwd = runtime.path()});
  EXPECT_EQ(r.code, 101) << r.err;
  EXPECT_EQ(r.err.find(kModuleMessage), std::string::npos) << r.err;
}

TEST_F(DesktopModuleE2E, WithoutItsModuleTheProgramEndsWithTheMessage) {
  const fs::path program = copied_program();
  expect_module_message(test::run_program(program, {}, env, install.path()), "missing");

  // The built module in the working folder or on the loader's path is never taken.
  const fs::path built = test::node_exe().parent_path();
  ASSERT_TRUE(fs::exists(built / "qfh-desktop.so"));
  expect_module_message(test::run_program(program, {}, env, built), "working folder");
  auto with_path = env;
  with_path.push_back("LD_LIBRARY_PATH=" + built.string());
  expect_module_message(test::run_program(program, {}, with_path, install.path()), "LD_LIBRARY_PATH");

  test::write_file(install / "qfh-desktop.so", "not a shared object");
  expect_module_message(test::run_program(program, {}, env, install.path()), "not a module");
}

TEST_F(DesktopModuleE2E, CommandLineModesNeedNoModule) {
  const fs::path program = copied_program();
  test::TempDir data;
  auto with_data = env;
  with_data.push_back("QUIBB_FH_DATA_DIR=" + data.path().string());
  const auto r = test::run_program(program, {"--availability", "off", (install / "reply.json").string()}, with_data,
                                   install.path());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(install / "reply.json"));
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace qfh
