// The stored availability record: reading it, writing and storing it with the
// process flag, and the first reconcile of a fresh process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <vector>

#include "availability/availability.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Compared byte for byte with the stored file, so the indent, the key order and the absence of a
// final newline all count.
const std::string kOffText = R"({
  "available": false,
  "schema": "quibb.framehopper-availability.v1"
})";

// The first reconcile of a process is special; these run in a fresh process each.
class AvailabilityFreshProcess : public ::testing::Test {
 protected:
  // The threadsafe style starts the test program anew for each death test. A plain fork would
  // inherit the parent's state, in which the first reconcile may already have happened. It must be
  // set before EXPECT_EXIT runs.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AvailabilityFreshProcess, FirstReconcileWritesOffWhateverTheFileSays) {
  // Failed expectations in the child would not reach the parent, so the results are gathered in
  // bools and reported as exit code 0 or 1. At the end the file says true, yet effective
  // availability is off because the process flag was not raised.
  EXPECT_EXIT(
      {
        TempDir dir;
        write_file(dir / "availability.json", R"({"available": true, "schema": "x"})");
        const bool before = read_availability_file(dir.path());
        reconcile_availability(dir.path());
        const bool rewritten = read_file(dir / "availability.json") == kOffText;
        // Only the first call rewrites: a later "true" in the file survives.
        write_file(dir / "availability.json", R"({"available": true})");
        reconcile_availability(dir.path());
        const bool kept = read_availability_file(dir.path());
        std::exit(before && rewritten && kept && !availability_effective(dir.path()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AvailabilityFreshProcess, FirstReconcileAfterATurnOnKeepsIt) {
  // The order matters: the turn-on is stored before the first reconcile, which then has to leave
  // both the file and the flag alone.
  EXPECT_EXIT(
      {
        TempDir dir;
        const bool stored = store_availability(dir.path(), true).has_value();
        reconcile_availability(dir.path());
        std::exit(stored && AVAILABILITY_RECONCILED.load() && availability_effective(dir.path()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AvailabilityFreshProcess, FirstReconcileIgnoresAFailedWrite) {
  // The path names a regular file, so no record can be written beneath it. The reconcile still
  // counts as done and the flag stays down.
  EXPECT_EXIT(
      {
        TempDir dir;
        write_file(dir / "not-a-folder", "x");
        reconcile_availability(dir / "not-a-folder");
        std::exit(AVAILABILITY_RECONCILED.load() && !AVAILABILITY_ON.load() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

class AvailabilityRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    TempDir warm;  // the process's first reconcile happens here, not inside a test
    reconcile_availability(warm.path());
    // The flag belongs to the whole process, so it is put down before and after each test to keep
    // one test's turn-on out of the next.
    AVAILABILITY_ON.store(false);
  }
  void TearDown() override { AVAILABILITY_ON.store(false); }
  TempDir dir;
};

TEST_F(AvailabilityRecord, ReadingTable) {
  // Only an object whose "available" is the boolean true reads as on. The text "true", the number
  // 1, a bare true, broken JSON and invalid UTF-8 read as off without an error. The schema is not
  // needed.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"available": true, "schema": "quibb.framehopper-availability.v1"})", true},
      {R"({"available": true})", true},
      {R"({"available": false})", false},
      {R"({"available": "true"})", false},
      {R"({"available": 1})", false},
      {R"({})", false},
      {R"([true])", false},
      {"true", false},
      {"{", false},
      {"", false},
      {"\xFF\xFE", false},
  };
  EXPECT_FALSE(read_availability_file(dir.path()));  // absent
  for (const auto& [bytes, want] : cases) {
    write_file(dir / "availability.json", bytes);
    EXPECT_EQ(read_availability_file(dir.path()), want) << bytes;
  }
}

TEST_F(AvailabilityRecord, WriteLeavesTheFlagAndStoreSetsIt) {
  ASSERT_TRUE(write_availability(dir.path(), false));
  EXPECT_EQ(read_file(dir / "availability.json"), kOffText);
  ASSERT_TRUE(write_availability(dir.path(), true));
  EXPECT_TRUE(read_availability_file(dir.path()));
  EXPECT_FALSE(AVAILABILITY_ON.load());
  // Effective availability needs both halves: here the file says on but the flag is down.
  EXPECT_FALSE(availability_effective(dir.path()));

  ASSERT_TRUE(store_availability(dir.path(), true));
  EXPECT_TRUE(AVAILABILITY_ON.load());
  EXPECT_TRUE(availability_effective(dir.path()));

  // The updater writes off directly: the flag stays up, effective availability is off.
  ASSERT_TRUE(write_availability(dir.path(), false));
  EXPECT_TRUE(AVAILABILITY_ON.load());
  EXPECT_FALSE(availability_effective(dir.path()));

  ASSERT_TRUE(store_availability(dir.path(), false));
  EXPECT_FALSE(AVAILABILITY_ON.load());
}

TEST_F(AvailabilityRecord, FailedStoreLeavesTheFlagAndReturnsTheError) {
  ASSERT_TRUE(store_availability(dir.path(), true));
  // The file has to go before a folder can take its name.
  fs::remove(dir / "availability.json");
  fs::create_directories(dir / "availability.json" / "blocker");  // the rename cannot replace it
  const Status stored = store_availability(dir.path(), false);
  ASSERT_FALSE(stored);
  EXPECT_FALSE(stored.error().empty());
  // The flag follows a successful write, so a turn-off that could not be stored leaves it up. The
  // folder in the file's place reads as off.
  EXPECT_TRUE(AVAILABILITY_ON.load());
  EXPECT_FALSE(read_availability_file(dir.path()));

  write_file(dir / "file", "x");
  const Status under_file = store_availability(dir / "file", true);
  EXPECT_FALSE(under_file);
  EXPECT_TRUE(AVAILABILITY_ON.load());
}

TEST_F(AvailabilityRecord, StoreAndReconcileWaitForTheLock) {
  // Holding the lock here keeps both threads from getting on until the checks below are done.
  std::unique_lock<std::mutex> held(AVAILABILITY_LOCK);
  std::atomic<bool> store_done{false};
  std::atomic<bool> reconcile_done{false};
  // Zero means that the thread has not started yet; its real id is stored before the call that
  // blocks.
  std::atomic<int> store_thread{0};
  std::atomic<int> reconcile_thread{0};
  std::thread store([&] {
    store_thread = test::this_thread_id();
    (void)store_availability(dir.path(), true);
    store_done = true;
  });
  std::thread reconcile([&] {
    reconcile_thread = test::this_thread_id();
    reconcile_availability(dir.path());
    reconcile_done = true;
  });
  EXPECT_TRUE(test::wait_until([&] { return store_thread != 0 && reconcile_thread != 0; }));
  // Waiting until the threads are seen blocked on the lock makes the checks below meaningful:
  // nothing is done because both wait, not because they are slow to start.
  EXPECT_TRUE(test::wait_blocked_on_lock(store_thread));
  EXPECT_TRUE(test::wait_blocked_on_lock(reconcile_thread));
  EXPECT_FALSE(store_done.load());
  EXPECT_FALSE(reconcile_done.load());
  EXPECT_FALSE(fs::exists(dir / "availability.json"));
  EXPECT_FALSE(AVAILABILITY_ON.load());
  // The lock must be released before the joins, or the threads would wait for it forever.
  held.unlock();
  store.join();
  reconcile.join();
  // Either thread may get the lock first. The process's first reconcile was used up in SetUp, so
  // this one does not write the record off, and both orders end switched on.
  EXPECT_TRUE(AVAILABILITY_ON.load());
  EXPECT_TRUE(read_availability_file(dir.path()));
}

}  // namespace
}  // namespace qfh
