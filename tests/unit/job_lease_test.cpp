// The run of a job folder: its run lock, the lease it keeps, the reported mark, the
// render's process group, and the reclaim of folders whose run is gone.
#include "worker/job_lease.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>

#include "platform/platform.h"
#include "worker/job_dirs.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::read_file;
using test::write_file;

TEST(JobLeaseRecord, KeepsTheLeaseMembersAsTheyCameAndRefusesUncleanOnes) {
  struct Case {
    json job;
    std::optional<json> record;
  } cases[] = {
      {{{"job_id", " abcdefgh "}, {"attempt_id", "a-1"}, {"lease_id", "l-1"}, {"fencing_token", 7}, {"x", 1}},
       json{{"job_id", "abcdefgh"}, {"attempt_id", "a-1"}, {"lease_id", "l-1"}, {"fencing_token", 7}}},
      {{{"job_id", "abcdefgh"}, {"attempt_id", 12}, {"fencing_token", "t"}},
       json{{"job_id", "abcdefgh"}, {"fencing_token", "t"}}},
      {{{"job_id", "abcdefgh"}}, json{{"job_id", "abcdefgh"}}},
      {{{"job_id", "abc"}}, std::nullopt},
      {{{"job_id", "abcdefgh"}, {"lease_id", "l\r\nx-evil: 1"}}, std::nullopt},
      {{{"job_id", "abcdefgh"}, {"fencing_token", std::string(20'000, 'f')}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job.dump());
    EXPECT_EQ(job_lease_record(c.job), c.record);
  }
}

class JobRun : public ::testing::Test {
 protected:
  fs::path data() const { return dir_.path() / "data"; }
  fs::path folder(const std::string& id = "abcdefgh") const { return data() / "jobs" / id; }
  test::TempDir dir_;
};

TEST_F(JobRun, AFolderHeldByARunIsBusyUntilTheRunEnds) {
  auto run = open_job_folder(data(), " abcdefgh ");
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(fs::is_regular_file(folder() / "run.lock"));
  EXPECT_EQ(open_job_folder(data(), "abcdefgh").error(), "job_folder_busy");
  std::size_t reported = 0;
  EXPECT_EQ(reclaim_abandoned_job_dirs(data(), [&](const json&, const auto&) { ++reported; }), 0u);
  EXPECT_TRUE(fs::is_directory(folder()));
  *run = JobRunLock();
  EXPECT_TRUE(open_job_folder(data(), "abcdefgh"));
}

TEST_F(JobRun, ALockHeldInAnotherProcessCounts) {
  auto run = open_job_folder(data(), "abcdefgh");
  ASSERT_TRUE(run) << run.error();
  *run = JobRunLock();
  // flock(1) from util-linux holds the lock while its child sleeps.
  if (!fs::exists("/usr/bin/flock")) GTEST_SKIP() << "no flock(1)";
  const pid_t holder = fork();
  if (holder == 0) {
    setpgid(0, 0);  // flock(1) and the sleep it runs, which keeps the lock too
    execl("/usr/bin/flock", "flock", "-x", (folder() / "run.lock").c_str(), "/bin/sleep", "30", nullptr);
    _exit(127);
  }
  // Until flock(1) has the lock: a successful probe releases again at once.
  test::wait_until([&] { return !open_job_folder(data(), "abcdefgh"); });
  EXPECT_EQ(open_job_folder(data(), "abcdefgh").error(), "job_folder_busy");
  EXPECT_EQ(reclaim_abandoned_job_dirs(data(), {}), 0u);
  EXPECT_TRUE(fs::is_directory(folder()));
  kill(-holder, SIGKILL);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // Until the sleep is gone too.
  test::wait_until([&] { return reclaim_abandoned_job_dirs(data(), {}) != 0 || !fs::exists(folder()); });
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(JobRun, ReclaimReportsTheKeptLeaseOnlyWhenItIsSound) {
  const json lease{{"job_id", "abcdefgh"}, {"attempt_id", "a-1"}, {"lease_id", "l-1"}, {"fencing_token", 3}};
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> damage;  // after a run kept the lease and ended
    bool reported;
  };
  const std::vector<Case> cases = {
      {"sound", [](const fs::path&) {}, true},
      {"lease of another job", [](const fs::path& f) {
         test::write_file(f / "lease.json", R"({"job_id":"zzzzzzzz","lease_id":"l-1"})");
       }, false},
      {"lease not JSON", [](const fs::path& f) { test::write_file(f / "lease.json", "{"); }, false},
      {"lease a link", [&](const fs::path& f) {
         test::write_file(f.parent_path().parent_path() / "elsewhere.json", lease.dump());
         fs::remove(f / "lease.json");
         fs::create_symlink(f.parent_path().parent_path() / "elsewhere.json", f / "lease.json");
       }, false},
      {"lock file a FIFO", [](const fs::path& f) {
         fs::remove(f / "run.lock");
         ASSERT_EQ(mkfifo((f / "run.lock").c_str(), 0600), 0);
       }, true},
      {"no lock file", [](const fs::path& f) { fs::remove(f / "run.lock"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      auto run = open_job_folder(data(), "abcdefgh");
      ASSERT_TRUE(run) << run.error();
      ASSERT_TRUE(keep_job_lease(folder(), lease));
    }
    c.damage(folder());
    std::vector<json> reports;
    EXPECT_EQ(reclaim_abandoned_job_dirs(data(),
                                         [&](const json& l, const auto& sent) {
                                           reports.push_back(l);
                                           sent();
                                         }),
              1u);
    EXPECT_EQ(reports.size(), c.reported ? 1u : 0u);
    if (c.reported && !reports.empty()) {
      EXPECT_EQ(reports[0], lease);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder())));
    EXPECT_TRUE(fs::is_directory(data() / "jobs"));
  }
  // What is not a job folder stays: a link, a name that is no job id, a file.
  fs::create_directories(dir_.path() / "outside");
  fs::create_directory_symlink(dir_.path() / "outside", data() / "jobs" / "linkedjob1");
  fs::create_directories(data() / "jobs" / "short");
  test::write_file(data() / "jobs" / "filejob01", "x");
  EXPECT_EQ(reclaim_abandoned_job_dirs(data(), {}), 0u);
  EXPECT_TRUE(fs::is_symlink(data() / "jobs" / "linkedjob1"));
  EXPECT_TRUE(fs::is_directory(data() / "jobs" / "short"));
  EXPECT_EQ(open_job_folder(data(), "linkedjob1").error(), "INVALID_JOB_ID");
  EXPECT_TRUE(fs::is_empty(dir_.path() / "outside"));
}

// A node ending right after its report of an abandoned folder went out (a child
// process that reclaims and ends within the report): the folder was marked first,
// so the next reclaim removes it without a second report.
TEST_F(JobRun, AReportThatWentOutIsNeverSentAgain) {
  const json lease{{"job_id", "abcdefgh"}, {"lease_id", "l-1"}};
  struct Case {
    std::string label;
    bool sent;            // the report went out before the end
    bool mark_blocked;    // the mark cannot be written
    std::size_t reports;  // by the next reclaim
  } cases[] = {{"sent, then the end", true, false, 0},
               {"ended before it went out", false, false, 1},
               {"sent unmarked, then the end", true, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      auto run = open_job_folder(data(), "abcdefgh");
      ASSERT_TRUE(run) << run.error();
      ASSERT_TRUE(keep_job_lease(folder(), lease));
    }
    if (c.mark_blocked) fs::create_directories(folder() / "reported.tmp" / "in-the-way");
    const pid_t node = fork();
    if (node == 0) {
      (void)reclaim_abandoned_job_dirs(data(), [&](const json&, const std::function<void()>& sent) {
        if (c.sent) sent();
        _exit(0);
      });
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(node, &status, 0), node);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(fs::is_directory(folder()));
    EXPECT_EQ(job_marked_reported(folder()), c.sent && !c.mark_blocked);

    std::vector<json> reports;
    EXPECT_EQ(reclaim_abandoned_job_dirs(data(),
                                         [&](const json& l, const auto& sent) {
                                           reports.push_back(l);
                                           sent();
                                         }),
              1u);
    EXPECT_EQ(reports.size(), c.reports);
    EXPECT_FALSE(fs::exists(folder()));
  }
  // The mark never makes a folder of its own.
  EXPECT_FALSE(mark_job_reported(folder(), "abcdefgh"));
  EXPECT_FALSE(fs::exists(folder()));
}

// A job run's report went out but its mark cannot be written, and the node ends
// before the folder goes: the mark's error is returned, the lease went with it, and
// the next reclaim removes the folder without a report.
TEST_F(JobRun, ARunsReportWhoseMarkCannotBeWrittenIsNotSentAgain) {
  {
    auto run = open_job_folder(data(), "abcdefgh");
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(keep_job_lease(folder(), json{{"job_id", "abcdefgh"}, {"lease_id", "l-1"}}));
    fs::create_directories(folder() / "reported.tmp" / "in-the-way");
    const Status marked = mark_job_reported(folder(), "abcdefgh");
    ASSERT_FALSE(marked);
    EXPECT_FALSE(marked.error().empty());
  }
  EXPECT_FALSE(job_marked_reported(folder()));
  EXPECT_FALSE(fs::exists(folder() / "lease.json"));
  std::size_t reports = 0;
  EXPECT_EQ(reclaim_abandoned_job_dirs(data(), [&](const json&, const auto& sent) {
              ++reports;
              sent();
            }),
            1u);
  EXPECT_EQ(reports, 0u);
  EXPECT_FALSE(fs::exists(folder()));
}

// A report of an abandoned folder that did not go out (the service unreachable, the
// report thrown out of): the folder stays, and the next reclaim reports it again;
// once a report went out the folder goes. A folder left long enough goes unreported.
TEST_F(JobRun, AReportThatDidNotGoOutIsTriedAgain) {
  const json lease{{"job_id", "abcdefgh"}, {"lease_id", "l-1"}};
  struct Case {
    std::string label;
    std::function<void(const std::function<void()>& sent)> first;  // the first reclaim's report
  };
  const std::vector<Case> cases = {
      {"not sent", [](const auto&) {}},
      {"thrown before it went out", [](const auto&) { throw std::runtime_error("no route"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      auto run = open_job_folder(data(), "abcdefgh");
      ASSERT_TRUE(run) << run.error();
      ASSERT_TRUE(keep_job_lease(folder(), lease));
    }
    std::size_t reports = 0;
    EXPECT_EQ(reclaim_abandoned_job_dirs(data(),
                                         [&](const json&, const std::function<void()>& sent) {
                                           ++reports;
                                           c.first(sent);
                                         }),
              0u);
    EXPECT_EQ(reports, 1u);
    ASSERT_TRUE(fs::is_directory(folder()));
    EXPECT_FALSE(job_marked_reported(folder()));
    EXPECT_EQ(read_kept_job_lease(data(), "abcdefgh"), lease);
    // The folder is free again: the next run's reclaim (or a job of this id) may take it.
    EXPECT_FALSE(job_run_may_live(folder()));

    std::vector<json> again;
    EXPECT_EQ(reclaim_abandoned_job_dirs(data(),
                                         [&](const json& l, const std::function<void()>& sent) {
                                           again.push_back(l);
                                           sent();
                                         }),
              1u);
    EXPECT_EQ(again, std::vector<json>{lease});
    EXPECT_FALSE(fs::exists(folder()));
  }
  // Left past the age of a leftover, a folder whose report never goes out goes.
  {
    auto run = open_job_folder(data(), "abcdefgh");
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(keep_job_lease(folder(), lease));
  }
  fs::last_write_time(folder(), fs::file_time_type::clock::now() - kJobSweepAge - std::chrono::minutes(1));
  std::size_t reports = 0;
  EXPECT_EQ(reclaim_abandoned_job_dirs(data(), [&](const json&, const auto&) { ++reports; }), 1u);
  EXPECT_EQ(reports, 1u);
  EXPECT_FALSE(fs::exists(folder()));
}

// The group a render's folder kept is ended only when it still is the job's.
class JobGroup : public JobRun {
 protected:
  void TearDown() override { EXPECT_TRUE(end_started()); }
  // A group whose leader starts a sleeping helper (pid written to the file), kept in
  // the folder as a render keeps its group; then the leader stays or ends. Every
  // process of it carries `marker` as an argument and `env_mark` (when not empty) in
  // its environment; the helper goes to a session of its own when `own_session`.
  struct Started {
    pid_t group;
    pid_t helper;
  };
  Started start(const std::string& marker, bool leader_stays, const std::string& env_mark = "",
                bool own_session = false) {
    const fs::path pid_file = dir_.path() / ("helper-" + std::to_string(started_++));
    const char* script =
        "import os,sys,time\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    if sys.argv[4] == 'session':\n"
        "        os.setsid()\n"
        "    open(sys.argv[2] + '.tmp', 'w').write(str(os.getpid()))\n"
        "    os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
        "    time.sleep(300)\n"
        "    os._exit(0)\n"
        "if sys.argv[3] == 'stay':\n"
        "    time.sleep(300)\n";
    platform::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {"-S", "-c", script, marker, pid_file.string(), leader_stays ? "stay" : "go",
                    own_session ? "session" : "group"};
    options.capture_output = false;
    if (!env_mark.empty()) options.extra_env = {env_mark};
    auto child = platform::spawn(options);
    if (!child) {
      ADD_FAILURE() << child.error();
      return {};
    }
    test::wait_until([&] { return fs::exists(pid_file); });
    const pid_t helper = std::stoi(read_file(pid_file));
    follow(helper, own_session ? helper : child->pid());
    JobProcesses processes;
    processes.env_mark = env_mark;
    EXPECT_TRUE(keep_job_group(folder(), processes, child->pid(), marker));
    if (leader_stays) {
      follow(child->pid(), child->pid());
    } else {
      (void)child->wait();
    }
    return {child->pid(), helper};
  }
  // A process started here, known by its start too: once gone, its id (and its
  // group's) may be another process's, so nothing is killed by id alone.
  struct Followed {
    pid_t pid;
    pid_t group;
    std::uint64_t start_ticks;
  };
  void follow(pid_t pid, pid_t group) {
    const auto stat = platform::process_stat(pid);
    if (!stat) {
      ADD_FAILURE() << "process " << pid << " is gone before it was followed";
      return;
    }
    followed_.push_back({pid, group, stat->start_ticks});
  }
  static bool runs(const Followed& f) {
    const auto stat = platform::process_stat(f.pid);
    return stat && !stat->zombie && stat->start_ticks == f.start_ticks;
  }
  // Every process followed killed and gone; the leaders this process started, reaped.
  bool end_started() {
    for (const Followed& f : followed_) (void)platform::kill_group_member(f.pid, f.group, f.start_ticks);
    const bool gone = test::wait_until([&] { return std::none_of(followed_.begin(), followed_.end(), runs); });
    for (const Followed& f : followed_) platform::reap_group(f.group);
    followed_.clear();
    return gone;
  }
  static bool alive(pid_t pid) {
    const auto stat = platform::process_stat(pid);
    return stat && !stat->zombie;
  }
  int started_ = 0;
  std::vector<Followed> followed_;
};

TEST_F(JobGroup, EndsTheJobsGroupAndNoOtherOne) {
  const std::string marker = (folder() / "job.blend").string();
  struct Case {
    std::string label;
    bool leader_stays;
    std::function<void(json&)> damage;  // of the record kept
    bool ended;
  };
  const std::vector<Case> cases = {
      {"the leader lives", true, [](json&) {}, true},
      {"the leader is gone, a helper carries the marker", false, [](json&) {}, true},
      {"the leader is gone, no process carries the marker", false, [](json& r) { r["marker"] = "/elsewhere"; },
       false},
      {"another process took the leader's id", true,
       [](json& r) {
         r["leader_start"] = r["leader_start"].get<std::uint64_t>() + 1;
         r["marker"] = "/elsewhere";
       },
       false},
      {"another boot", true, [](json& r) { r["boot_id"] = "00000000-0000-0000-0000-000000000000"; }, false},
      {"this node's own group", true, [](json& r) { r["pgid"] = ::getpgrp(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::create_directories(folder());
    const Started started = start(marker, c.leader_stays);
    ASSERT_GT(started.helper, 0);
    json record = json::parse(read_file(folder() / "group.json"));
    c.damage(record);
    write_file(folder() / "group.json", record.dump());

    EXPECT_TRUE(end_job_group(folder(), std::chrono::seconds(10)) || !c.ended);
    EXPECT_EQ(alive(started.helper), !c.ended);
    if (c.leader_stays) {
      EXPECT_EQ(alive(started.group), !c.ended);
    }
    EXPECT_TRUE(end_started());
    fs::remove_all(folder());
  }
  // No record, or one that is not a record: nothing to end.
  fs::create_directories(folder());
  EXPECT_TRUE(end_job_group(folder()));
  write_file(folder() / "group.json", "{\"pgid\": \"1\"}");
  EXPECT_TRUE(end_job_group(folder()));
}

// A process that carries the job's environment entry is ended wherever it went (a
// session of its own, its group's leader gone), unless it started before the job's
// leader; an entry of another render, or one that is not a job's, names nothing.
TEST_F(JobGroup, EndsWhatCarriesTheJobsMarkInAnySession) {
  const std::string mark = job_process_mark("abcdefgh");
  EXPECT_TRUE(mark.starts_with("QUIBB_FH_JOB_RUN=abcdefgh.")) << mark;
  EXPECT_NE(job_process_mark("abcdefgh"), mark);
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  struct Case {
    std::string label;
    std::function<void(json&)> damage;  // of the record kept
    bool ended;
  };
  const std::vector<Case> cases = {
      {"the job's mark", [](json&) {}, true},
      {"another render's mark", [](json& r) { r["env_mark"] = job_process_mark("abcdefgh"); }, false},
      {"an entry that is no job's", [&](json& r) { r["env_mark"] = std::string("PATH=") + path; }, false},
      {"started before the leader",
       [](json& r) { r["leader_start"] = r["leader_start"].get<std::uint64_t>() + 1'000'000; }, false},
      // A record kept before the render's group was known.
      {"the mark alone, no group", [](json& r) { r["pgid"] = 0, r["marker"] = ""; }, true},
      {"no group and an entry that is no job's",
       [&](json& r) { r["pgid"] = 0, r["env_mark"] = std::string("PATH=") + path; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::create_directories(folder());
    const Started started = start("/elsewhere", false, mark, true);
    ASSERT_GT(started.helper, 0);
    ASSERT_NE(::getsid(started.helper), ::getsid(0));
    json record = json::parse(read_file(folder() / "group.json"));
    EXPECT_EQ(record["env_mark"], mark);
    c.damage(record);
    write_file(folder() / "group.json", record.dump());

    EXPECT_TRUE(end_job_group(folder(), std::chrono::seconds(10)) || !c.ended);
    EXPECT_EQ(alive(started.helper), !c.ended);
    EXPECT_TRUE(end_started());
    fs::remove_all(folder());
  }
}

TEST_F(JobRun, ReclaimWithoutJobsRootOrWithALinkedOne) {
  EXPECT_EQ(reclaim_abandoned_job_dirs(data(), {}), 0u);
  EXPECT_FALSE(fs::exists(data() / "jobs"));
  fs::create_directories(dir_.path() / "outside" / "abcdefgh");
  fs::create_directories(data());
  fs::create_directory_symlink(dir_.path() / "outside", data() / "jobs");
  EXPECT_EQ(reclaim_abandoned_job_dirs(data(), {}), 0u);
  EXPECT_TRUE(fs::is_directory(dir_.path() / "outside" / "abcdefgh"));
  EXPECT_EQ(open_job_folder(data(), "abcdefgh").error(), "INVALID_JOB_ID");
  EXPECT_TRUE(fs::is_empty(dir_.path() / "outside" / "abcdefgh"));
}

}  // namespace
}  // namespace qfh
