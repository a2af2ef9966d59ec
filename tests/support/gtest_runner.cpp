// The main of every test binary: gmock's, with the listener that puts the process
// back as each case found it.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process_state.h"

int main(int argc, char** argv) {
  // The transfer library's global set-up runs here, on the main thread, as a program
  // does at its start: run first on a case's worker thread, the crypto library's state
  // for that thread is reported as a leak when the binary ends while it still runs.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new qfh::test::ProcessStateListener);
  return RUN_ALL_TESTS();
}
