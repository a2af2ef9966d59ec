// The thread pool that runs the blocking command bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "commands/pool.h"

namespace qfh {
namespace {

using namespace std::chrono_literals;

// More blocking jobs than the pool has threads: each runs once, off the
// caller's thread, at most 64 at a time; task numbers rise in push order.
TEST(BlockingPool, RunsEveryJobOffTheCallerAtMostSixtyFourAtOnce) {
  constexpr int kJobs = 80;
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  int running = 0, most = 0, finished = 0;
  std::vector<std::uint64_t> tasks(kJobs, 0);
  std::set<std::thread::id> threads;
  const auto caller = std::this_thread::get_id();

  for (int i = 0; i < kJobs; ++i) {
    auto pushed = spawn_blocking([&, i](std::uint64_t task) {
      std::unique_lock guard(lock);
      tasks[i] = task;
      threads.insert(std::this_thread::get_id());
      most = std::max(most, ++running);
      changed.notify_all();
      changed.wait(guard, [&] { return release; });
      --running;
      ++finished;
      changed.notify_all();
    });
    ASSERT_TRUE(pushed) << pushed.error();
  }
  {
    std::unique_lock guard(lock);
    EXPECT_TRUE(changed.wait_for(guard, 30s, [&] { return running == kBlockingPoolThreads; }));
    std::this_thread::sleep_for(100ms);  // a 65th would show up here
    EXPECT_EQ(running, kBlockingPoolThreads);
    release = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(guard, 30s, [&] { return finished == kJobs; }));
  }
  EXPECT_EQ(most, kBlockingPoolThreads);
  EXPECT_EQ(threads.count(caller), 0u);
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_GE(tasks[i], 1u);
    if (i > 0) {
      EXPECT_GT(tasks[i], tasks[i - 1]);
    }
  }
}

}  // namespace
}  // namespace qfh
