// --worker-tick killed with SIGKILL at different moments of a job, then the next
// tick: the real binary against the worker model, the stand-ins and the fake
// Blender on a qualified node. The abandoned job is reported failed once under the
// lease it was claimed with and its folder removed; a live run's folder is left alone.
#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "support/node_process.h"
#include "support/onboarding_fixtures.h"
#include "support/pairing_files.h"
#include "support/ready_node.h"
#include "support/runtime_fixtures.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/worker_model.h"
#include "support/worker_model_credentials.h"
#include "worker/claim.h"
#include "worker/job_api.h"
#include "worker/tick.h"

namespace qfh::worker_tick_kill_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::Reply;
using test::Scenario;

const std::string kJobId = "job-kill-0001";
const std::string kInput = job_api_path(kJobId, "input");
const std::string kComplete = job_api_path(kJobId, "complete");
const std::string kFail = job_api_path(kJobId, "fail");

std::string cmdline_of(pid_t pid) {
  std::string text = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

class WorkerTickKill : public ::testing::Test {
  public:
  void SetUp() override {
    model_.attach(service_);
    auto ready = test::prepare_ready_node(data(), model_);
    ASSERT_TRUE(ready) << ready.error();
    identity_ = *ready;
    service_.clear_record();
  }
  void TearDown() override {
    end_tick();
    EXPECT_TRUE(test::wait_until_none([&] { return env_.live_processes(); }).empty());
  }

  fs::path data() const { return env_.data_dir(); }
  fs::path job_folder() const { return data() / "jobs" / kJobId; }
  json job() const { return json{{"job_id", kJobId}, {"selected_gpu_uuid", Scenario::default_gpu().uuid}}; }

  std::vector<std::string> tick_env() const {
    return test::node_env(env_, data(), {"QUIBB_API_BASE=" + service_.origin()});
  }
  // Starts `--worker-tick` without waiting for it.
  void start_tick() {
    std::string error;
    tick_ = test::start_node({.args = {"--worker-tick", (env_.root() / "killed.json").string()},
                              .env = tick_env(),
                              .cwd = env_.root()},
                             &error);
    ASSERT_GT(tick_, 0) << error;
  }
  // False once the tick has ended (it is then reaped, its status kept).
  bool tick_alive() {
    if (tick_ <= 0) return false;
    if (::waitpid(tick_, &tick_status_, WNOHANG) == 0) return true;
    tick_ = -1;
    return false;
  }
  // SIGKILL of the tick, then of whatever it left running in the sandbox (whether
  // those end with the node is not what this test looks at).
  void end_tick() {
    if (tick_ > 0) {
      ::kill(tick_, SIGKILL);
      while (::waitpid(tick_, &tick_status_, 0) < 0 && errno == EINTR) {
      }
      tick_ = -1;
    }
    for (pid_t pid : env_.live_processes()) ::kill(pid, SIGKILL);
  }
  // The tick run to its end; its reply.
  json next_tick() {
    const fs::path out = env_.root() / "tick.json";
    fs::remove(out);
    const auto r =
        test::run_node({.args = {"--worker-tick", out.string()}, .env = tick_env(), .cwd = env_.root()});
    EXPECT_EQ(r.code, 0) << r.err;
    try {
      return json::parse(test::read_file(out));
    } catch (const json::exception&) {
      return json();
    }
  }
  std::vector<std::string> job_folders() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data() / "jobs", ec))
      if (entry.is_directory()) names.push_back(entry.path().filename().string());
    return names;
  }
  std::vector<test::ModelFailure> failures_of_job() const {
    std::vector<test::ModelFailure> out;
    for (auto& f : model_.failures())
      if (f.job_id == kJobId) out.push_back(f);
    return out;
  }
  bool blender_running() const {
    for (pid_t pid : env_.live_processes())
      if (cmdline_of(pid).find("--python-expr") != std::string::npos) return true;
    return false;
  }
  bool packing() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(job_folder(), ec))
      if (entry.path().filename().string().starts_with("artifact.zip")) return true;
    return false;
  }
  // A chunked input of which the first `bytes` are sent; then the body waits.
  Reply stalled_input(std::uint64_t bytes) {
    const fs::path fifo = env_.root() / "input.fifo";
    if (::mkfifo(fifo.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
    feeder_ = std::jthread([this, fifo, bytes](std::stop_token stop) {
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      // A writer's open fails until the double opens the reading end.
      int fd = -1;
      (void)test::wait_until(
          [&] {
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0 || stop.stop_requested();
          },
          std::chrono::hours(1));
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, 0);
      const std::string block(1 << 16, 'b');
      while (fed_ < bytes) {
        const ssize_t wrote = ::write(fd, block.data(), block.size());
        if (wrote <= 0) break;
        fed_ += static_cast<std::uint64_t>(wrote);
      }
      // The rest of the body never comes: the pipe stays open until the test ends.
      std::mutex held;
      std::unique_lock lock(held);
      std::condition_variable_any().wait(lock, stop, [] { return false; });
      ::close(fd);
    });
    Reply reply = Reply::text(200, "", "application/octet-stream");
    reply.body_file = fifo;
    reply.chunked = true;
    reply.chunk_bytes = 1 << 16;
    return reply;
  }

  // The node killed mid-render, its render having left a process in its group that
  // does not name the blend file and a daemon that double-forked into a session of
  // its own: both outlive the node, and the next tick ends them before it reports
  // the job, once. With `while_group_kept`, the job folder's lock is held here from
  // the input request on, so that the node is killed while it waits to keep the
  // render's group.
  void killed_render_leaves_nothing(bool while_group_kept) {
    const fs::path leftover_file = env_.root() / "leftover.pid";
    const fs::path daemon_file = env_.root() / "daemon.pid";
    env_.set_scenario(Scenario().blender({{"delay_secs", 120},
                                          {"leftover_pid_file", leftover_file.string()},
                                          {"daemon_pid_file", daemon_file.string()}}));
    int held = -1;
    struct Release {
      test::ServiceDouble& service;
      int& fd;
      void operator()() {
        service.set_request_observer({});
        if (fd >= 0) ::close(std::exchange(fd, -1));
      }
      ~Release() { (*this)(); }
    } release{service_, held};
    if (while_group_kept)
      service_.set_request_observer([&](const test::RecordedRequest& request) {
        if (request.path != kInput) return;
        const fs::path lock_file = job_folder() / "state-files.lock";
        const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ADD_FAILURE() << "job folder lock: " << std::strerror(errno);
        held = fd;
      });
    model_.queue_job(job(), "BLENDER-v401");
    start_tick();
    ASSERT_TRUE(
        test::wait_until([&] { return (fs::exists(leftover_file) && fs::exists(daemon_file)) || !tick_alive(); }));
    ASSERT_TRUE(tick_alive());
    if (while_group_kept) {
      ASSERT_GE(held, 0);
      const json record = json::parse(test::read_file(job_folder() / "group.json"), nullptr, false);
      EXPECT_FALSE(record.is_object() && record.value("pgid", 0) > 0) << "the group was kept: " << record.dump();
    }
    // Each known by its start too, so that a reused pid is never taken for it.
    std::vector<std::pair<pid_t, std::uint64_t>> left;
    for (const fs::path& file : {leftover_file, daemon_file}) {
      const pid_t pid = std::stoi(test::read_file(file));
      const auto stat = platform::process_stat(pid);
      ASSERT_TRUE(stat && !stat->zombie) << file;
      left.emplace_back(pid, stat->start_ticks);
    }
    const auto runs = [](const std::pair<pid_t, std::uint64_t>& p) {
      const auto stat = platform::process_stat(p.first);
      return stat && !stat->zombie && stat->start_ticks == p.second;
    };

    // The node alone: the render's leader goes with it, these two do not.
    ::kill(tick_, SIGKILL);
    while (::waitpid(tick_, &tick_status_, 0) < 0 && errno == EINTR) {
    }
    tick_ = -1;
    release();
    ASSERT_TRUE(test::wait_until([&] { return !blender_running(); }));
    for (const auto& p : left) ASSERT_TRUE(runs(p)) << p.first;
    EXPECT_TRUE(service_.requests_to("POST", kFail).empty());

    const json reply = next_tick();
    EXPECT_EQ(reply["status"], "available_idle") << reply.dump(2);
    for (const auto& p : left) EXPECT_FALSE(runs(p)) << "pid " << p.first << " outlived the next tick";
    EXPECT_TRUE(job_folders().empty());
    EXPECT_EQ(service_.requests_to("POST", kFail).size(), 1u);
  }

  test::StandinEnv env_;
  test::ServiceDouble service_;
  test::WorkerModel model_;
  test::ScopedEnv base_{"QUIBB_API_BASE", service_.origin()};
  json identity_;
  pid_t tick_ = -1;
  int tick_status_ = 0;
  std::atomic<std::uint64_t> fed_{0};
  std::jthread feeder_;  // declared last: stopped and joined before the double goes
};

struct KillMoment {
  std::string label;
  std::function<void(WorkerTickKill&)> prepare;
  std::function<bool(const WorkerTickKill&)> reached;
  bool completion_out = false;  // the job's completion went out whole before the kill
};

std::vector<KillMoment> kill_moments() {
  Reply hang;
  hang.hang = true;
  return {
      {"claimed, before the input answers",
       [hang](WorkerTickKill& t) { t.service_.enqueue("GET", kInput, hang); },
       [](const WorkerTickKill& t) { return fs::exists(t.job_folder() / "lease.json"); }},
      {"input half received",
       [](WorkerTickKill& t) { t.service_.enqueue("GET", kInput, t.stalled_input(4 << 20)); },
       [](const WorkerTickKill& t) { return t.fed_.load() >= (4u << 20); }},
      {"render",
       [](WorkerTickKill& t) { t.env_.set_scenario(Scenario().blender({{"delay_secs", 120}})); },
       [](const WorkerTickKill& t) { return t.blender_running(); }},
      {"packing",
       [](WorkerTickKill& t) { t.env_.set_scenario(Scenario().blender({{"frame_bytes", 96 << 20}})); },
       [](const WorkerTickKill& t) { return t.packing(); }},
      {"upload",
       [hang](WorkerTickKill& t) { t.service_.enqueue("POST", kComplete, hang); },
       [](const WorkerTickKill& t) {
         return !t.service_.requests_to("POST", kComplete).empty() && fs::exists(t.job_folder() / "reported.json");
       },
       true},
  };
}

class WorkerTickKilled : public WorkerTickKill, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(WorkerTickKilled, NextTickReportsTheJobOnceAndLeavesNoFolder) {
  const std::vector<KillMoment> moments = kill_moments();
  ASSERT_LT(GetParam(), moments.size());
  const KillMoment& moment = moments[GetParam()];
  SCOPED_TRACE(moment.label);
  model_.queue_job(job(), "BLENDER-v401");
  moment.prepare(*this);
  start_tick();
  ASSERT_TRUE(test::wait_until([&] { return moment.reached(*this) || !tick_alive(); }));
  ASSERT_TRUE(tick_alive()) << "the tick ended before the moment was reached";
  end_tick();
  feeder_.request_stop();
  ASSERT_TRUE(test::wait_until_none([&] { return env_.live_processes(); }, 30'000).empty());
  ASSERT_EQ(job_folders(), std::vector<std::string>{kJobId});
  EXPECT_TRUE(failures_of_job().empty());

  const json reply = next_tick();
  EXPECT_EQ(reply["status"], "available_idle") << reply.dump(2);
  EXPECT_TRUE(job_folders().empty());
  // Reported once: by the completion that went out, else by the next tick.
  const auto reports = [&] { return failures_of_job().size() + service_.requests_to("POST", kComplete).size(); };
  EXPECT_EQ(reports(), 1u);
  const auto failures = failures_of_job();
  if (moment.completion_out) {
    EXPECT_TRUE(failures.empty());
  } else if (failures.size() == 1) {
    EXPECT_EQ(failures[0].body, (json{{"failure_code", "workload_failed"}, {"failure_reason", "job_run_abandoned"}}));
    const json leased = model_.jobs()[0].job;
    EXPECT_EQ(failures[0].request.header("x-quibb-attempt-id").value_or(""), leased["attempt_id"].get<std::string>());
    EXPECT_EQ(failures[0].request.header("x-quibb-lease-id").value_or(""), leased["lease_id"].get<std::string>());
    EXPECT_EQ(failures[0].request.header("x-quibb-fencing-token").value_or(""), leased["fencing_token"].dump());
  } else {
    ADD_FAILURE() << failures.size() << " failure reports";
  }

  (void)next_tick();
  EXPECT_EQ(reports(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Moments, WorkerTickKilled, ::testing::Range<std::size_t>(0, 5));

TEST_F(WorkerTickKill, EveryMomentRuns) { EXPECT_EQ(kill_moments().size(), 5u); }

// A second process's tick while a run is alive in the first leaves its folder alone,
// and the run completes.
TEST_F(WorkerTickKill, AnotherProcessLeavesALiveRunAlone) {
  const fs::path release = env_.root() / "release-render";
  env_.set_scenario(Scenario().blender({{"until_file", release.string()}}));
  model_.queue_job(job(), "BLENDER-v401");
  start_tick();
  ASSERT_TRUE(test::wait_until([&] { return blender_running() || !tick_alive(); }));
  ASSERT_TRUE(tick_alive());
  const std::string lease = test::read_file(job_folder() / "lease.json");

  const json beside = next_tick();
  EXPECT_EQ(beside["status"], "available_idle") << beside.dump(2);
  EXPECT_EQ(test::read_file(job_folder() / "lease.json"), lease);
  EXPECT_TRUE(fs::exists(job_folder() / "job.blend"));
  EXPECT_TRUE(failures_of_job().empty());

  test::write_file(release, "go");
  ASSERT_TRUE(test::wait_until([&] { return !tick_alive(); }));
  ASSERT_TRUE(WIFEXITED(tick_status_));
  EXPECT_EQ(WEXITSTATUS(tick_status_), 0);
  const json done = json::parse(test::read_file(env_.root() / "killed.json"));
  EXPECT_EQ(done["status"], "complete") << done.dump(2);
  EXPECT_TRUE(job_folders().empty());
  EXPECT_TRUE(failures_of_job().empty());
  ASSERT_EQ(model_.completions().size(), 1u);
  EXPECT_EQ(model_.completions()[0].status, 200);
}

// The node killed mid-render, then a tick with the service unreachable (a PC that
// restarts before its network is up): the folder stays for the tick after that,
// which reports the job once.
TEST_F(WorkerTickKill, AReportThatCouldNotGoOutIsSentByTheNextTick) {
  env_.set_scenario(Scenario().blender({{"delay_secs", 120}}));
  model_.queue_job(job(), "BLENDER-v401");
  start_tick();
  ASSERT_TRUE(test::wait_until([&] { return blender_running() || !tick_alive(); }));
  ASSERT_TRUE(tick_alive()) << "the tick ended before the render";
  end_tick();
  ASSERT_TRUE(test::wait_until_none([&] { return env_.live_processes(); }, 30'000).empty());
  ASSERT_EQ(job_folders(), std::vector<std::string>{kJobId});

  const auto offline =
      test::run_node({.args = {"--worker-tick", (env_.root() / "offline.json").string()},
                      .env = test::node_env(env_, data(), {"QUIBB_API_BASE=http://127.0.0.1:1"}),
                      .cwd = env_.root()});
  EXPECT_EQ(job_folders(), std::vector<std::string>{kJobId}) << offline.err;
  EXPECT_TRUE(fs::is_regular_file(job_folder() / "lease.json"));
  EXPECT_FALSE(fs::exists(job_folder() / "reported.json"));
  EXPECT_TRUE(failures_of_job().empty());

  const json reply = next_tick();
  EXPECT_EQ(reply["status"], "available_idle") << reply.dump(2);
  EXPECT_TRUE(job_folders().empty());
  const auto failures = failures_of_job();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].body, (json{{"failure_code", "workload_failed"}, {"failure_reason", "job_run_abandoned"}}));
  EXPECT_EQ(failures[0].request.header("x-quibb-lease-id").value_or(""),
            model_.jobs()[0].job["lease_id"].get<std::string>());
  (void)next_tick();
  EXPECT_EQ(failures_of_job().size(), 1u);
  EXPECT_TRUE(service_.requests_to("POST", kComplete).empty());
}

// A process that waits for a flock it does not hold (a "->" line of /proc/locks).
bool waits_for_flock(pid_t pid) {
  std::istringstream locks(test::read_file("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id, arrow, kind, mode, access, holder;
    if (fields >> id >> arrow >> kind >> mode >> access >> holder && arrow == "->" && kind == "FLOCK" &&
        holder == std::to_string(pid))
      return true;
  }
  return false;
}

bool alive(pid_t pid) {
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// The node killed while the report of an abandoned folder waits for its answer: the
// report went out, so the next tick removes the folder without a second one.
TEST_F(WorkerTickKill, AReportKilledWhileItWaitsIsNotSentAgain) {
  Reply hang;
  hang.hang = true;
  model_.queue_job(job(), "BLENDER-v401");
  service_.enqueue("GET", kInput, hang);
  start_tick();
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(job_folder() / "lease.json") || !tick_alive(); }));
  ASSERT_TRUE(tick_alive());
  end_tick();
  ASSERT_EQ(job_folders(), std::vector<std::string>{kJobId});

  service_.enqueue("POST", kFail, hang);
  start_tick();
  // The report is at the service, and the node knows it went out.
  ASSERT_TRUE(test::wait_until([&] {
    return (!service_.requests_to("POST", kFail).empty() && fs::exists(job_folder() / "reported.json")) ||
           !tick_alive();
  }));
  ASSERT_TRUE(tick_alive()) << "the tick ended while its report was unanswered";
  end_tick();

  const json reply = next_tick();
  EXPECT_EQ(reply["status"], "available_idle") << reply.dump(2);
  EXPECT_TRUE(job_folders().empty());
  EXPECT_EQ(service_.requests_to("POST", kFail).size(), 1u);
  (void)next_tick();
  EXPECT_EQ(service_.requests_to("POST", kFail).size(), 1u);
  EXPECT_TRUE(service_.requests_to("POST", kComplete).empty());
}

// The node killed right after the claim's answer, while it waits for the data
// directory's state lock (held here): the job's lease is already kept, so the next
// tick reports the job once.
TEST_F(WorkerTickKill, AKillRightAfterTheClaimStillLeavesTheJobReported) {
  model_.queue_job(job(), "BLENDER-v401");
  std::mutex held_mutex;
  int held = -1;
  const fs::path lock_file = data() / "state-files.lock";
  // Whatever ends the test: the observer goes before what it refers to, the lock with it.
  struct Release {
    test::ServiceDouble& service;
    std::mutex& mutex;
    int& fd;
    void operator()() {
      service.set_request_observer({});
      std::lock_guard lock(mutex);
      if (fd >= 0) ::close(std::exchange(fd, -1));
    }
    ~Release() { (*this)(); }
  } release{service_, held_mutex, held};
  service_.set_request_observer([&](const test::RecordedRequest& request) {
    if (request.path != kClaimPath) return;
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ADD_FAILURE() << "state lock: " << std::strerror(errno);
    std::lock_guard lock(held_mutex);
    held = fd;
  });
  start_tick();
  ASSERT_TRUE(test::wait_until([&] { return waits_for_flock(tick_) || !tick_alive(); }));
  ASSERT_TRUE(tick_alive());
  end_tick();
  {
    std::lock_guard lock(held_mutex);
    ASSERT_GE(held, 0);
  }
  release();
  EXPECT_TRUE(service_.requests_to("GET", kInput).empty());

  const json reply = next_tick();
  EXPECT_EQ(reply["status"], "available_idle") << reply.dump(2);
  EXPECT_TRUE(job_folders().empty());
  const auto reports = service_.requests_to("POST", kFail);
  ASSERT_EQ(reports.size(), 1u);
  const json leased = model_.jobs()[0].job;
  EXPECT_EQ(reports[0].header("x-quibb-lease-id").value_or(""), leased["lease_id"].get<std::string>());
  (void)next_tick();
  EXPECT_EQ(service_.requests_to("POST", kFail).size(), 1u);
}

// The node killed mid-render, its render having started a helper that lives on in
// the render's process group: the next tick ends that group before it reports the
// job, once.
TEST_F(WorkerTickKill, AGrandchildOfAKilledRenderEndsAtTheNextTick) {
  const fs::path pid_file = env_.root() / "grandchild.pid";
  env_.set_scenario(Scenario().blender({{"delay_secs", 120}, {"grandchild_pid_file", pid_file.string()}}));
  model_.queue_job(job(), "BLENDER-v401");
  start_tick();
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(pid_file) || !tick_alive(); }));
  ASSERT_TRUE(tick_alive());
  const pid_t grandchild = std::stoi(test::read_file(pid_file));
  const pid_t group = ::getpgid(grandchild);
  ASSERT_GT(group, 0);
  ASSERT_NE(group, ::getpgrp());

  // The node alone: its own child goes with it, the grandchild does not.
  ::kill(tick_, SIGKILL);
  while (::waitpid(tick_, &tick_status_, 0) < 0 && errno == EINTR) {
  }
  tick_ = -1;
  ASSERT_TRUE(test::wait_until([&] { return !alive(group); }));
  ASSERT_TRUE(alive(grandchild));
  EXPECT_TRUE(service_.requests_to("POST", kFail).empty());

  const json reply = next_tick();
  EXPECT_EQ(reply["status"], "available_idle") << reply.dump(2);
  EXPECT_TRUE(test::wait_until_none([&] { return test::live_processes_in_group(group); }, 2000).empty());
  EXPECT_TRUE(job_folders().empty());
  EXPECT_EQ(service_.requests_to("POST", kFail).size(), 1u);
  EXPECT_TRUE(service_.requests_to("POST", kComplete).empty());
}

// The node killed mid-render, its render having left a process in its group that
// does not name the blend file and a daemon that double-forked into a session of
// its own: both outlive the node, and the next tick ends them before it reports the
// job, once. The same when the node is killed while it keeps the render's group
// (the job folder's lock held here from the input request on, so that write waits).
TEST_F(WorkerTickKill, WhatAKilledRenderLeftInAnyGroupEndsAtTheNextTick) { killed_render_leaves_nothing(false); }

TEST_F(WorkerTickKill, WhatARenderLeftEndsAtTheNextTickWhenTheNodeIsKilledKeepingItsGroup) {
  killed_render_leaves_nothing(true);
}

}  // namespace
}  // namespace qfh::worker_tick_kill_test
