// A FIFO, a 100 MB file or a link leading out of the data directory at a state file's
// name, and a link at a state folder: each command of the real binary ends with its
// reply and an exit code, and the file or folder outside stays as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/hostile_entries.h"
#include "support/onboarding_fixtures.h"
#include "support/ready_node.h"
#include "support/runtime_fixtures.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/worker_model.h"
#include "support/worker_model_credentials.h"

extern char** environ;

namespace qfh::hostile_state_files_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::Hostile;
using test::Scenario;

const std::string kJobId = "job-hostile-0001";

struct Ended {
  bool ended = false;
  int code = -1;
};

// Runs the node in a process group of its own and waits for its exit up to `limit`;
// past it the group is killed and the run counts as not ended.
Ended run_node_within(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const fs::path& cwd, std::chrono::seconds limit) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& entry : env) {
    const std::string name = entry[0] == '-' ? entry.substr(1) : entry.substr(0, entry.find('='));
    std::erase_if(envs, [&](const std::string& s) { return s.starts_with(name + "="); });
    if (entry[0] != '-') envs.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{test::node_exe().string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv_s[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  Ended result;
  if (rc != 0) return result;
  int status = 0;
  bool failed = false;
  const bool exited = test::wait_until(
      [&] {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        failed = done < 0 && errno != EINTR;
        return done == pid || failed;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (failed) return result;
  if (!exited) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
  }
  result.ended = true;
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

struct Row {
  std::string entry;  // in the data directory
  Hostile kind;
  std::vector<std::vector<std::string>> commands;  // each run's options before the result file
  bool job = false;                                // a job waits at the claim
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.entry << " " << test::hostile_name(row.kind); }

const std::vector<std::string> kTick = {"--worker-tick"};
const std::vector<std::string> kPair = {"--pair-tick"};
const std::vector<std::string> kOn = {"--availability", "on"};
const std::vector<std::string> kConnect = {"--connect-gpu"};
const std::vector<std::string> kPreflight = {"--dependency-preflight"};
const std::vector<std::string> kRelease = {"--release-check"};

struct FileUse {
  std::string entry;
  std::vector<std::vector<std::string>> commands;
  bool job = false;
};

std::vector<Row> rows() {
  const std::vector<FileUse> files = {
      {"availability.json", {kTick, kOn}},
      {"worker-identity.json", {kTick, kPair, kConnect}},
      {"worker-identity.json.new", {kTick, kPair}},
      {"pairing-pending.json", {kPair, kTick}},
      {"credential-status.json", {kTick, kPair}},
      {"credential-renew-state.json", {kTick}},
      {"dependency.json", {kTick, kPreflight, kOn}},
      {"capability-publication.json", {kTick, kConnect}},
      {"blender-self-proof-evidence.json", {kTick, kConnect}},
      {"last-completed-job.json", {kTick, kConnect}, true},
      {"release/update-state.json", {kRelease, kTick}},
      {"state-files.lock", {kOn, kTick}},
      {"jobs/" + kJobId + "/job.blend", {kTick}, true},
  };
  std::vector<Row> out;
  for (const FileUse& f : files)
    for (const Hostile kind : {Hostile::fifo, Hostile::huge_file, Hostile::link_out})
      out.push_back(Row{f.entry, kind, f.commands, f.job});
  return out;
}

// A paired, qualified node with its runtime, availability on, against the worker model.
class NodeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    model_.attach(service_);
    auto ready = test::prepare_ready_node(env_.data_dir(), model_);
    ASSERT_TRUE(ready) << ready.error();
  }
  void TearDown() override { EXPECT_TRUE(test::wait_until_none([&] { return env_.live_processes(); }).empty()); }

  void queue_job() {
    model_.queue_job(json{{"job_id", kJobId}, {"selected_gpu_uuid", Scenario::default_gpu().uuid}},
                     "BLENDER-v401 fixture scene");
  }

  // One command: it ends in time with an exit code of its own and leaves its reply.
  void run(std::vector<std::string> args) {
    const std::string label = args.front();
    const fs::path out = env_.root() / "reply.json";
    fs::remove(out);
    args.push_back(out.string());
    std::vector<std::string> vars = env_.env_entries();
    vars.push_back("QUIBB_FH_DATA_DIR=" + env_.data_dir().string());
    vars.push_back("QUIBB_API_BASE=" + service_.origin());
    for (const char* unset : {"-QUIBB_BENCH_WSL_DISTRO", "-QUIBB_WORKER_TICK_OUT", "-APPDATA"})
      vars.push_back(unset);
    const Ended r = run_node_within(args, vars, env_.root(), std::chrono::seconds(180));
    ASSERT_TRUE(r.ended) << label << " still running at its deadline";
    EXPECT_TRUE(r.code == 0 || r.code == 1 || r.code == 2) << label << " exit " << r.code;
    json reply;
    try {
      reply = json::parse(test::read_file(out));
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(reply.is_object()) << label << " left no reply";
  }

  test::StandinEnv env_;
  test::ServiceDouble service_;
  test::WorkerModel model_;
  test::ScopedEnv base_{"QUIBB_API_BASE", service_.origin()};
};

class HostileStateEntry : public NodeFixture, public ::testing::WithParamInterface<Row> {};

TEST_P(HostileStateEntry, EveryCommandEndsAndNothingOutsideChanges) {
  const Row& row = GetParam();
  test::OutsideFile outside(env_.root() / "outside.json");
  if (row.job) queue_job();
  ASSERT_TRUE(test::make_hostile(row.kind, env_.data_dir() / row.entry, outside.path()));
  for (const auto& command : row.commands) {
    run(command);
    EXPECT_TRUE(outside.unchanged()) << command.front();
    // A command may replace the entry; the next one meets the hostile entry again.
    if (!test::make_hostile(row.kind, env_.data_dir() / row.entry, outside.path())) ADD_FAILURE();
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, HostileStateEntry, ::testing::ValuesIn(rows()), [](const auto& info) {
  std::string name = info.param.entry + "_" + test::hostile_name(info.param.kind);
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// A state folder that is a link to a folder outside: the commands that write there end,
// and the outside folder receives nothing.
struct FolderRow {
  std::string folder;
  std::vector<std::vector<std::string>> commands;
  bool job = false;
};

void PrintTo(const FolderRow& row, std::ostream* os) { *os << row.folder; }

class LinkedStateFolder : public NodeFixture, public ::testing::WithParamInterface<FolderRow> {};

TEST_P(LinkedStateFolder, IsRefusedAndTheOutsideFolderStaysEmpty) {
  const FolderRow& row = GetParam();
  const fs::path outside = env_.root() / "outside-folder";
  fs::create_directories(outside);
  const fs::path link = env_.data_dir() / row.folder;
  fs::remove_all(link);
  fs::create_symlink(outside, link);
  if (row.job) queue_job();
  for (const auto& command : row.commands) {
    run(command);
    EXPECT_TRUE(fs::is_empty(outside)) << command.front();
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << command.front();
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, LinkedStateFolder,
                         ::testing::Values(FolderRow{"jobs", {kTick}, true},
                                           FolderRow{"device-evidence", {kTick}, true},
                                           FolderRow{"release", {kRelease, kTick}}),
                         [](const auto& info) {
                           std::string name = info.param.folder;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace qfh::hostile_state_files_test
