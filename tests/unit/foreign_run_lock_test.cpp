// A job folder whose run.lock belongs to another user is no run of this node: the
// abandoned job is reported and its folder removed, not stranded. Run by an
// unprivileged user (a child that drops to nobody), as a node runs.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/test_env.h"
#include "worker/job_lease.h"

namespace qfh::foreign_run_lock_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOther = 12345;

TEST(ForeignRunLock, TheAbandonedJobIsReportedAndItsFolderGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the files to two other users";
  test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path folder = data / "jobs" / "abcdefgh";
  const json lease{{"job_id", "abcdefgh"}, {"lease_id", "l-1"}, {"attempt_id", "a-1"}};
  {
    auto run = open_job_folder(data, "abcdefgh");
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(keep_job_lease(folder, lease));
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown((folder / "run.lock").c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod((folder / "run.lock").c_str(), 0600), 0);

  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    int reports = 0;
    bool same = true;
    const std::size_t removed = reclaim_abandoned_job_dirs(data, [&](const json& got, const std::function<void()>& sent) {
      ++reports;
      sent();
      same = same && got == lease;
    });
    std::error_code ec;
    const bool gone = !fs::exists(fs::symlink_status(folder, ec));
    ::_exit(removed == 1 && reports == 1 && same && gone ? 0 : 20 + reports * 2 + (gone ? 1 : 0));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "20 + 2*reports + gone: the folder was not reported and removed once";
}

}  // namespace
}  // namespace qfh::foreign_run_lock_test
