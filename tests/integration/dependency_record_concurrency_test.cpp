// Overlapping evaluations and repairs change "dependency.json" from several
// threads at once (they share its temporary file): the record must stay whole.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/dependency_record.h"
#include "support/test_env.h"

namespace qfh {
namespace {

using nlohmann::json;

TEST(DependencyRecordConcurrency, ConcurrentChangesNeverLeaveABrokenRecord) {
  test::TempDir dir;
  constexpr int kRounds = 300;
  std::atomic<bool> go{false};
  std::atomic<int> broken{0};
  std::vector<std::thread> threads;

  // Restart recorded (long reason), cleared (empty reason), a foreign distribution
  // replaced: three writers of records of different lengths.
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      if (!record_restart_required(dir.path(), true, "Ubuntu install requires restart")) ++broken;
    }
  });
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    WriteErrors went_on;
    for (int i = 0; i < kRounds; ++i) (void)clear_restart_required(dir.path(), true, went_on);
  });
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      json record = default_dependency_config();
      record["selected_distro"] = "Debian GNU/Linux with a long name";
      (void)save_dependency_config(dir.path(), record);
      WriteErrors went_on;
      (void)selected_distro(dir.path(), went_on);
    }
  });
  // A reader: every state it sees is a whole record.
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kRounds * 3; ++i) {
      const std::string text = test::read_file(dir / "dependency.json");
      if (text.empty()) continue;  // not written yet
      if (!json::accept(text)) ++broken;
    }
  });
  go = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(broken.load(), 0);
  const json stored = json::parse(test::read_file(dir / "dependency.json"));
  EXPECT_EQ(stored["schema"], "quibb.framehopper-dependency.v1");
  EXPECT_EQ(stored.size(), 4u);
}

}  // namespace
}  // namespace qfh
