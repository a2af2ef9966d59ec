// The process-wide job phase: its value, concurrent readers, and the poisoned cell.
#include "core/job_phase.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qfh {
namespace {

// The test listener puts the phase back after every case: each case starts "idle".
TEST(JobPhase, StartsIdleAndKeepsWhatIsSet) {
  EXPECT_EQ(job_phase_get(), "idle");
  job_phase_set("receiving");
  EXPECT_EQ(job_phase_get(), "receiving");
  job_phase_set("completed");
  EXPECT_EQ(job_phase_get(), "completed");
  EXPECT_EQ(job_phase_get(), "completed");  // reading does not change it
  EXPECT_FALSE(init_job_phase().poisoned());
}

TEST(JobPhase, ConcurrentReadersSeeOnlyWholePhases) {
  const std::set<std::string> phases = {"receiving", "rendering", "uploading", "completed", "failed"};
  job_phase_set("receiving");
  std::vector<std::thread> threads;
  std::atomic<bool> torn{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          job_phase_set(i % 2 ? "rendering" : "uploading");
        } else if (!phases.contains(job_phase_get())) {
          torn = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn.load());
}

TEST(PoisoningCellTest, AnExceptionInAHolderPoisonsForGood) {
  PoisoningCell<std::string> cell{std::string("idle")};
  EXPECT_TRUE(cell.with_locked([](std::string& v) { v = "rendering"; }));
  EXPECT_THROW(cell.with_locked([](std::string& v) {
    v = "half";
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_TRUE(cell.poisoned());
  bool ran = false;
  EXPECT_FALSE(cell.with_locked([&](std::string&) { ran = true; }));
  EXPECT_FALSE(ran);
  // The lock was released by the unwinding holder: a second thread gets in too.
  std::thread other([&] { EXPECT_FALSE(cell.with_locked([](std::string&) {})); });
  other.join();
}

TEST(PoisoningCellTest, AHolderTakenDuringUnwindingDoesNotPoison) {
  PoisoningCell<int> cell{0};
  struct TouchOnUnwind {
    PoisoningCell<int>& cell;
    ~TouchOnUnwind() {
      // Runs while the exception below unwinds; the holder leaves normally.
      cell.with_locked([](int& v) { v = 1; });
    }
  };
  try {
    TouchOnUnwind touch{cell};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(cell.poisoned());
  int seen = -1;
  EXPECT_TRUE(cell.with_locked([&](int& v) { seen = v; }));
  EXPECT_EQ(seen, 1);
}

// Poisons the process-wide phase for good, so it runs in a child process of its own
// (the cases after it in this process keep a working phase); the child's exit code
// carries its checks.
TEST(JobPhase, PoisonedPhaseReadsIdleAndIgnoresWrites) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        job_phase_set("failed");
        bool threw = false;
        try {
          init_job_phase().with_locked([](std::string&) { throw std::runtime_error("abnormal"); });
        } catch (const std::runtime_error&) {
          threw = true;
        }
        const std::string poisoned = job_phase_get();
        job_phase_set("rendering");
        const std::string after_write = job_phase_get();
        std::fprintf(stderr, "threw=%d poisoned=%s after_write=%s\n", threw, poisoned.c_str(), after_write.c_str());
        std::exit(threw && poisoned == "idle" && after_write == "idle" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "threw=1 poisoned=idle after_write=idle");
  EXPECT_FALSE(init_job_phase().poisoned());
}

}  // namespace
}  // namespace qfh
