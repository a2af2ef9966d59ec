// The folder lock of the state files: re-entrant for its holder's thread, exclusive
// for every other thread.

#include "core/state_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/child_process.h"
#include "platform/platform.h"
#include "support/lock_holder.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;

TEST(StateLock, ReentrantForItsThreadExclusiveForOthers) {
  test::TempDir dir;
  std::optional<StateLock> outer;
  {
    auto taken = lock_state_folder(dir.path());
    ASSERT_TRUE(taken) << taken.error();
    outer.emplace(std::move(*taken));
  }
  // Another spelling of the same folder is the same lock: taken again at once.
  auto inner = lock_state_folder(dir / ".");
  ASSERT_TRUE(inner) << inner.error();

  std::atomic<bool> other_has_it{false};
  std::atomic<int> other_thread{0};
  std::thread other([&] {
    other_thread = test::this_thread_id();
    auto lock = lock_state_folder(dir.path());
    other_has_it.store(lock.has_value());
  });
  EXPECT_TRUE(test::wait_until([&] { return other_thread != 0; }));
  EXPECT_TRUE(test::wait_blocked_on_lock(other_thread));
  EXPECT_FALSE(other_has_it.load());
  *inner = StateLock();  // the inner guard goes: the outer one still holds the lock
  // Nothing marks a lock that stays held: a wrongly freed one would wake the other
  // thread within this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(other_has_it.load());
  outer.reset();
  other.join();
  EXPECT_TRUE(other_has_it.load());
  EXPECT_TRUE(fs::is_regular_file(dir / std::string(kStateLockFile)));
}

TEST(StateLock, AMissingFolderHasNothingToGuardAndAFileIsNoFolder) {
  test::TempDir dir;
  auto missing = lock_state_folder(dir / "not-there");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(fs::exists(dir / "not-there"));

  test::write_file(dir / "plain", "x");
  EXPECT_FALSE(lock_state_folder(dir / "plain"));
  EXPECT_EQ(with_state_lock(dir / "plain", []() -> Status { return {}; }).has_value(), false);
}

// Another process holds the folder's lock: each wait ends at its bound with the code,
// not before it and not seconds after it.
TEST(StateLock, ALockHeldElsewhereEndsTheWaitWithItsCode) {
  test::TempDir dir;
  std::optional<test::LockHolder> holder;
  holder.emplace(dir / std::string(kStateLockFile));
  ASSERT_TRUE(holder->held());
  const std::vector<std::pair<const char*, std::function<std::string()>>> waits = {
      {"lock_state_folder",
       [&] {
         auto busy = lock_state_folder(dir.path());
         return busy ? std::string("taken") : busy.error();
       }},
      {"with_state_lock",
       [&] {
         const Status done = with_state_lock(dir.path(), []() -> Status { return {}; });
         return done ? std::string("ran") : done.error();
       }},
  };
  for (const auto& [name, wait] : waits) {
    SCOPED_TRACE(name);
    test::BoundWitness witness(kStateLockWait);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(), "state_lock_busy");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, kStateLockWait - std::chrono::milliseconds(100));
    EXPECT_LT(took, kStateLockWait + witness.slack());  // the holder keeps it until it is told
  }
  holder.reset();
  EXPECT_TRUE(lock_state_folder(dir.path()));
}

// Under a watch, a folder whose lock was busy once stays busy for the watch's thread
// without another wait, even once the lock is free: a run of writes waits one bound.
// Another folder, another thread and the time after the watch are not affected.
TEST(StateLock, UnderAWatchABusyFolderFailsAtOnceUntilTheWatchGoes) {
  test::TempDir dir, other_dir;
  std::optional<test::LockHolder> holder;
  holder.emplace(dir / std::string(kStateLockFile));
  ASSERT_TRUE(holder->held());
  {
    StateLockWatch watch;
    EXPECT_FALSE(watch.met_busy(dir.path()));
    EXPECT_TRUE(lock_state_folder(other_dir.path()));
    EXPECT_FALSE(watch.met_any_busy());
    auto busy = lock_state_folder(dir.path());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "state_lock_busy");
    EXPECT_TRUE(watch.met_busy(dir.path()));
    EXPECT_TRUE(watch.met_busy(dir / "."));  // another spelling of the folder
    EXPECT_FALSE(watch.met_busy(other_dir.path()));
    EXPECT_TRUE(watch.met_any_busy());

    holder.reset();  // free now: only the watch keeps the folder busy
    auto again = lock_state_folder(dir.path());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "state_lock_busy");
    {
      StateLockWatch inner;  // a watch inside honours what the outer one met
      EXPECT_TRUE(inner.met_any_busy());
      auto nested = lock_state_folder(dir.path());
      ASSERT_FALSE(nested);
      EXPECT_EQ(nested.error(), "state_lock_busy");
    }
    EXPECT_TRUE(lock_state_folder(other_dir.path()));
    bool other_thread_locks = false;
    std::thread([&] { other_thread_locks = lock_state_folder(dir.path()).has_value(); }).join();
    EXPECT_TRUE(other_thread_locks);
  }
  EXPECT_TRUE(lock_state_folder(dir.path()));
}

// Only a regular file of this user is a lock file.
TEST(StateLock, AnEntryThatIsNoLockFileOfThisUserIsRefused) {
  struct Row {
    const char* name;
    std::function<bool(const fs::path&)> make;
  };
  const std::vector<Row> rows = {
      {"folder", [](const fs::path& p) { return fs::create_directory(p); }},
      {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"another user's file",
       [](const fs::path& p) {
         test::write_file(p, "");
         return ::chown(p.c_str(), 12345, 12345) == 0;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const fs::path path = dir / "some.lock";
    ASSERT_TRUE(row.make(path));
    auto lock = platform::lock_file_exclusive(path, std::chrono::seconds(5));
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), platform::kLockUnusable);
  }
}

}  // namespace
}  // namespace qfh
