// The platform's module loader: absolute paths only, every failure an error text.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/module_loader.h"
#include "platform/platform.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;

// The C library this process runs with, by its absolute path.
fs::path loaded_libc() {
  Dl_info info{};
  EXPECT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &info), 0);
  return info.dli_fname;
}

TEST(ModuleLoader, FindsTheSymbolOfAModuleAtAnAbsolutePath) {
  const fs::path libc = loaded_libc();
  ASSERT_TRUE(libc.is_absolute()) << libc;
  auto address = platform::load_module_symbol(libc, "getpid");
  ASSERT_TRUE(address.has_value()) << address.error();
  EXPECT_EQ(*address, reinterpret_cast<void*>(&::getpid));
}

TEST(ModuleLoader, RefusesOrReportsEveryOtherCase) {
  test::TempDir dir;
  test::write_file(dir / "not-a-module.so", "plain text, no ELF header");
  const fs::path libc = loaded_libc();
  struct Case {
    const char* what;
    fs::path path;
    const char* symbol;
  };
  for (const auto& c : std::vector<Case>{
           // Found on the loader's search path if it were looked for there.
           {"bare name", libc.filename(), "getpid"},
           {"relative path", fs::path(".") / libc.filename(), "getpid"},
           {"missing file", dir / "missing.so", "getpid"},
           {"not a module", dir / "not-a-module.so", "getpid"},
           {"no such symbol", libc, "qfh_no_such_entry"},
       }) {
    auto address = platform::load_module_symbol(c.path, c.symbol);
    ASSERT_FALSE(address.has_value()) << c.what;
    EXPECT_FALSE(address.error().empty()) << c.what;
    if (!c.path.is_absolute()) {
      EXPECT_EQ(address.error(), platform::kModulePathNotAbsolute) << c.what;
    }
  }
}

}  // namespace
}  // namespace qfh
