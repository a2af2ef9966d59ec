// The pieces of the child-process seam that start nothing: decoding wsl.exe's output,
// the taskkill arguments, and where wsl.exe is found.
#include "core/child_process.h"

#include <gtest/gtest.h>

namespace qfh {
namespace {

TEST(TaskkillArgs, TreeKillOfThePid) {
  EXPECT_EQ(taskkill_args(4242), (std::vector<std::string>{"/PID", "4242", "/T", "/F"}));
  EXPECT_EQ(taskkill_args(1), (std::vector<std::string>{"/PID", "1", "/T", "/F"}));
}

}  // namespace
}  // namespace qfh
