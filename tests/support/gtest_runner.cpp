// The main of every test binary: gmock's, with the listener that puts the process
// back as each case found it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process_state.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new qfh::test::ProcessStateListener);
  return RUN_ALL_TESTS();
}
