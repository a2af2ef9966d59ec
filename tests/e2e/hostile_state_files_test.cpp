// A FIFO, a 100 MB file or a link leading out of the data directory at a state file's
// name, and a link at a state folder: each command of the real binary ends with its
// reply and an exit code, and the file or folder outside stays as it was.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/hostile_entries.h"
#include "support/node_process.h"
#include "support/onboarding_fixtures.h"
#include "support/ready_node.h"
#include "support/runtime_fixtures.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/worker_model.h"
#include "support/worker_model_credentials.h"

namespace qfh::hostile_state_files_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::Hostile;
using test::Scenario;

const std::string kJobId = "job-hostile-0001";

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
    // In a process group of its own, which the limit kills whole; its output is not read.
    const test::RunResult r =
        test::run_node({.args = args,
                        .env = test::node_env(env_, env_.data_dir(), {"QUIBB_API_BASE=" + service_.origin()}),
                        .cwd = env_.root(),
                        .limit = std::chrono::seconds(180),
                        .own_group = true,
                        .capture = false});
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
