// Keeping the folder of a claimed job: its run lock and its lease, or, when the lease
// cannot be kept, no folder at all (the job is then not run).
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "support/pairing_files.h"
#include "support/test_env.h"
#include "worker/job_lease.h"

namespace qfh::job_lease_keep_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(KeepClaimedJob, KeepsTheLeaseOrLeavesNoFolder) {
  const json sound{{"job_id", "abcdefgh"}, {"attempt_id", "a-1"}, {"lease_id", "l-1"}, {"fencing_token", 7}};
  struct Row {
    const char* name;
    json job;
    std::function<void(const fs::path& folder)> prepare;
  };
  const std::vector<Row> rows = {
      {"a lease no header may carry", json{{"job_id", "abcdefgh"}, {"lease_id", "l\r\nx-evil: 1"}}, {}},
      {"the lease's name taken by a folder", sound,
       [](const fs::path& folder) { fs::create_directories(folder / "lease.json" / "in-the-way"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const fs::path folder = dir / "jobs" / "abcdefgh";
    if (row.prepare) row.prepare(folder);
    auto kept = keep_claimed_job(dir.path(), row.job);
    ASSERT_FALSE(kept);
    EXPECT_FALSE(kept.error().empty());
    EXPECT_FALSE(fs::exists(folder));
  }

  test::TempDir dir;
  auto kept = keep_claimed_job(dir.path(), sound);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(kept->lock.held());
  EXPECT_EQ(kept->folder, dir / "jobs" / "abcdefgh");
  EXPECT_EQ(test::read_json(kept->folder / "lease.json"), sound);
}

}  // namespace
}  // namespace qfh::job_lease_keep_test
