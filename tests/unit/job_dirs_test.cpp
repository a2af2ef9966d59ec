// Job folders: their place, the careful removal and the sweep.
#include "worker/job_dirs.h"
#include "worker/job_lease.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Checks that deleting job folders by id, by path or by age leaves everything else in place. Each
// test runs on its own fixture object and so in its own temporary directory, where `data` holds
// the job folders and `outside`, a sibling, stands for files that must survive. Neither exists
// until a test writes into it, so a missing jobs root can be tried as well.
class JobDirs : public ::testing::Test {
 protected:
  fs::path data() const { return dir_.path() / "data"; }
  fs::path jobs() const { return data() / "jobs"; }
  fs::path outside() const { return dir_.path() / "outside"; }
  void make_job(const std::string& id) { write_file(jobs() / id / "out" / "frame_0001.png", "png"); }
  // Call this after the folder's contents are written: adding an entry to a directory renews its
  // modification time and would undo the ageing.
  void age(const fs::path& p, std::chrono::seconds by) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - by);
  }
  test::TempDir dir_;
};

TEST_F(JobDirs, JobDirTrimsAndRefuses) {
  EXPECT_EQ(job_dir(data(), " abcdefgh ").value(), jobs() / "abcdefgh");
  EXPECT_EQ(job_dir(data(), "../abcdefgh").error(), "INVALID_JOB_ID");
  EXPECT_FALSE(fs::exists(jobs()));
}

TEST_F(JobDirs, RemoveJobDirRemovesTheTreeAndLinksInsideAsLinks) {
  make_job("abcdefgh");
  write_file(outside() / "keep.txt", "keep");
  fs::create_directory_symlink(outside(), jobs() / "abcdefgh" / "link-to-outside");
  fs::create_symlink(outside() / "keep.txt", jobs() / "abcdefgh" / "out" / "frame_0002.png");
  ASSERT_TRUE(remove_job_dir(data(), " abcdefgh"));
  // Asks for the link's own status, because `fs::exists` on the bare path follows a link and
  // reports a dangling one as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(jobs() / "abcdefgh")));
  EXPECT_EQ(read_file(outside() / "keep.txt"), "keep");
}

TEST_F(JobDirs, RemoveJobDirRefusesALinkedJobFolder) {
  write_file(outside() / "precious.txt", "precious");
  fs::create_directories(jobs());
  fs::create_directory_symlink(outside(), jobs() / "abcdefgh");
  EXPECT_EQ(remove_job_dir(data(), "abcdefgh").error(), "INVALID_JOB_ID");
  EXPECT_EQ(read_file(outside() / "precious.txt"), "precious");
  EXPECT_TRUE(fs::is_symlink(jobs() / "abcdefgh"));
}

TEST_F(JobDirs, RemoveJobDirOfAnAbsentFolderOrInvalidId) {
  // An absent folder counts as removed, even when there is no jobs root yet.
  EXPECT_TRUE(remove_job_dir(data(), "abcdefgh"));
  EXPECT_EQ(remove_job_dir(data(), "abc").error(), "INVALID_JOB_ID");
}

TEST_F(JobDirs, RemoveJobTreeStopsAtALinkOrOutsideTheRoot) {
  make_job("abcdefgh");
  fs::create_directories(outside());
  EXPECT_EQ(remove_job_tree(jobs(), outside()).error(), "INVALID_JOB_ID");
  EXPECT_TRUE(fs::exists(outside()));
  // The alias lies directly below the root passed next, so being a link is the only ground left
  // for refusing it.
  fs::create_directory_symlink(jobs() / "abcdefgh", dir_.path() / "alias");
  EXPECT_EQ(remove_job_tree(dir_.path(), dir_.path() / "alias").error(), "INVALID_JOB_ID");
  EXPECT_TRUE(fs::exists(jobs() / "abcdefgh" / "out" / "frame_0001.png"));
}

TEST_F(JobDirs, SweepRemovesOnlyOldValidJobFolders) {
  make_job("old-job-1");
  make_job("young-job");
  make_job("sevench");  // 7 characters: never a job folder
  make_job("future-job");
  fs::create_directories(outside());
  fs::create_directory_symlink(outside(), jobs() / "linked-job");
  age(jobs() / "old-job-1", std::chrono::seconds(21'600));
  // One second short of six hours is still young, while 21,600 s is old enough. The sweep has to
  // run within a second of this line, or this folder comes of age too.
  age(jobs() / "young-job", std::chrono::seconds(21'599));
  age(jobs() / "sevench", std::chrono::seconds(100'000));
  // Gives an age of about minus one hour, which must count as young.
  fs::last_write_time(jobs() / "future-job", fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_EQ(sweep_job_dirs(data(), kJobSweepAge), 1u);
  EXPECT_FALSE(fs::exists(jobs() / "old-job-1"));
  EXPECT_TRUE(fs::exists(jobs() / "young-job"));
  EXPECT_TRUE(fs::exists(jobs() / "sevench"));
  EXPECT_TRUE(fs::exists(jobs() / "future-job"));
  EXPECT_TRUE(fs::exists(outside()));
}

TEST_F(JobDirs, SweepWithoutJobsRoot) { EXPECT_EQ(sweep_job_dirs(data(), kJobSweepAge), 0u); }

}  // namespace
}  // namespace qfh
