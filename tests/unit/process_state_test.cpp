// The test listener that puts every process-wide global back after a case.
#include "support/process_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "availability/availability.h"
#include "core/flags.h"
#include "core/job_phase.h"
#include "job_runtime/runtime.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;

// A case that changes every piece of process-wide state the listener keeps, between
// its start and its end; the end puts each back.
TEST(ProcessStateListener, PutsBackEveryGlobalACaseChanged) {
  // The listener is called by hand here and needs a TestInfo, so it gets the one of the running
  // test.
  const ::testing::TestInfo& info = *::testing::UnitTest::GetInstance()->current_test_info();
  test::TempDir dir;
  test::ProcessStateListener listener;
  const std::string phase_before = job_phase_get();
  const nlohmann::json setup_before = runtime_setup_snapshot();
  const fs::path cwd_before = fs::current_path();
  // umask can be read only by setting it, so the old value is put back at once.
  const mode_t umask_before = ::umask(022);
  ::umask(umask_before);
  const char* home = std::getenv("HOME");
  // Copied into a string, because the pointer from getenv may no longer hold after the setenv
  // below.
  const std::string home_before = home ? home : "";
  const std::uint64_t tick_before = LAST_TICK_UNIX.load();
  const bool availability_before = AVAILABILITY_ON.load();
  const std::string style_before = GTEST_FLAG_GET(death_test_style);

  // The listener has to see the state before the first change; anything changed earlier would
  // count as the state to restore.
  listener.OnTestStart(info);
  JOB_IN_PROGRESS = true;
  WORKER_TICK_BUSY = true;
  LAST_TICK_UNIX = 12345;
  BENCH_IN_PROGRESS = true;
  RUNTIME_SETUP_IN_PROGRESS = true;
  PAIRING_BUSY = true;
  // Flipped, not set to a fixed value, so it is a real change whatever the state was before. The
  // death test style below is switched for the same reason.
  AVAILABILITY_ON = !AVAILABILITY_ON.load();
  job_phase_set("rendering");
  set_runtime_setup_status("downloading", 40, "", true);
  ::setenv("QFH_PROCESS_STATE_TEST_ADDED", "1", 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  // The process now stands inside the temporary folder, so the listener must move it back before
  // that folder object goes out of scope.
  fs::current_path(dir.path());
  ::umask(077);
  GTEST_FLAG_SET(death_test_style, style_before == "fast" ? "threadsafe" : "fast");
  listener.OnTestEnd(info);

  // The busy flags are expected to be false outright, while the tick time and availability are
  // compared with the values noted above.
  EXPECT_FALSE(JOB_IN_PROGRESS.load());
  EXPECT_FALSE(WORKER_TICK_BUSY.load());
  EXPECT_EQ(LAST_TICK_UNIX.load(), tick_before);
  EXPECT_FALSE(BENCH_IN_PROGRESS.load());
  EXPECT_FALSE(RUNTIME_SETUP_IN_PROGRESS.load());
  EXPECT_FALSE(PAIRING_BUSY.load());
  EXPECT_EQ(AVAILABILITY_ON.load(), availability_before);
  EXPECT_EQ(job_phase_get(), phase_before);
  EXPECT_EQ(runtime_setup_snapshot(), setup_before);
  // An added variable must be gone, not merely empty: getenv would return a non-null pointer for
  // an empty one.
  EXPECT_EQ(std::getenv("QFH_PROCESS_STATE_TEST_ADDED"), nullptr);
  EXPECT_EQ(std::getenv("HOME") ? std::string(std::getenv("HOME")) : "", home_before);
  EXPECT_EQ(fs::current_path(), cwd_before);
  const mode_t umask_after = ::umask(022);
  ::umask(umask_after);
  EXPECT_EQ(umask_after, umask_before);
  EXPECT_EQ(GTEST_FLAG_GET(death_test_style), style_before);
}

}  // namespace
}  // namespace qfh
