// The lines of the loader's output and the missing libraries they name.
#include "job_runtime/libs.h"

#include <gtest/gtest.h>

namespace qfh {
namespace {

using Strings = std::vector<std::string>;

TEST(NextMissingLibrary, YieldsEveryMissingLibraryInLineOrder) {
  LineCursor lines(
      "\tlinux-vdso.so.1 (0x00007ffd)\r\n"
      "\tlibSM.so.6 => not found\r\n"
      "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6\n"
      ": NOT FOUND\n"
      "libfoo.so: not found\n"
      "\tlibICE.so.6 => Not Found");
  EXPECT_EQ(next_missing_library(lines), "libSM.so.6");
  EXPECT_EQ(next_missing_library(lines), "libfoo.so");  // a line left empty by the colons is passed over
  EXPECT_EQ(next_missing_library(lines), "libICE.so.6");
  EXPECT_EQ(next_missing_library(lines), std::nullopt);
  EXPECT_EQ(next_missing_library(lines), std::nullopt);
}

TEST(NextMissingLibrary, NothingWithoutNotFound) {
  LineCursor lines("libc.so.6 => /lib/libc.so.6\nstatically linked\n");
  EXPECT_EQ(next_missing_library(lines), std::nullopt);
  LineCursor empty("");
  EXPECT_EQ(next_missing_library(empty), std::nullopt);
}

TEST(LineCursor, SplitsAtNewlineAndDropsOneCarriageReturn) {
  LineCursor lines("a\r\nb\r\r\n\nc\r");
  Strings seen;
  while (auto line = lines.next_line()) seen.push_back(*line);
  EXPECT_EQ(seen, (Strings{"a", "b\r", "", "c"}));
}

}  // namespace
}  // namespace qfh
