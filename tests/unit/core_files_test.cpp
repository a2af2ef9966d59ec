// Folder listings that skip what the OS cannot read.
#include "core/files.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(ReadDirOkEntries, ListsEveryEntryAndNothingForAMissingFolder) {
  test::TempDir dir;
  test::write_file(dir / "a.json", "{}");
  test::write_file(dir / "b", "");
  fs::create_directory(dir / "sub");
  Strings names;
  for (const auto& entry : read_dir_ok_entries(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Strings{"a.json", "b", "sub"}));
  EXPECT_TRUE(read_dir_ok_entries(dir / "missing").empty());
  EXPECT_TRUE(read_dir_ok_entries(dir / "b").empty());
}

}  // namespace
}  // namespace qfh
