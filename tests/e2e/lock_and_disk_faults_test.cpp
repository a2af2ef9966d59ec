// The real binary beside a held or unusable lock file and on a full or read-only data
// directory: every command ends with its code, writes nothing while it cannot, sends
// no request whose answer it cannot keep, and goes on once the fault is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/time_text.h"
#include "identity/pairing.h"
#include "identity/renewal.h"
#include "support/folder_snapshot.h"
#include "support/lock_holder.h"
#include "support/node_process.h"
#include "support/pairing_files.h"
#include "support/ready_node.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/worker_model.h"
#include "support/worker_model_credentials.h"

namespace qfh::lock_and_disk_faults_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::read_file;
using test::read_json;

const std::string kRenew{kRenewPath};
const std::string kPickup{kPairPickupPath};

using test::folder_snapshot;

struct NodeRun {
  int code = -1;
  json reply;
};

class NodeFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    model_.attach(service_);
    auto ready = test::prepare_ready_node(data(), model_);
    ASSERT_TRUE(ready) << ready.error();
    service_.clear_record();
  }
  void TearDown() override { EXPECT_TRUE(test::wait_until_none([&] { return env_.live_processes(); }).empty()); }

  fs::path data() const { return env_.data_dir(); }
  fs::path identity_file() const { return data() / "worker-identity.json"; }

  std::vector<std::string> node_env() const {
    return test::node_env(env_, data(), {"QUIBB_API_BASE=" + service_.origin()});
  }

  NodeRun run(std::vector<std::string> args) {
    const fs::path out = env_.root() / "reply.json";
    fs::remove(out);
    args.push_back(out.string());
    const auto r = test::run_node({.args = args, .env = node_env(), .cwd = env_.root()});
    NodeRun result{r.code, json()};
    try {
      result.reply = json::parse(read_file(out));
    } catch (const std::exception&) {
      ADD_FAILURE() << args.front() << " left no reply: " << r.err;
    }
    return result;
  }

  // One day left: the next tick renews. With more than seven days left it does not.
  void bring_renewal_due(std::uint64_t secs_left = 86'400) {
    json identity = read_json(identity_file());
    identity["expires_at"] = utc_text_from_unix(now_unix_secs() + secs_left);
    test::write_state(identity_file(), identity);
  }
  // No expiry stored: every tick renews.
  void drop_expiry() {
    json identity = read_json(identity_file());
    identity.erase("expires_at");
    test::write_state(identity_file(), identity);
  }
  // A job the node can render, queued at the model under its own id.
  void queue_job(const std::string& id) {
    model_.queue_job(json{{"job_id", id}, {"selected_gpu_uuid", test::Scenario::default_gpu().uuid}},
                     "BLENDER-v401 fixture scene");
  }

  std::string token() const { return read_json(identity_file())["token"].get<std::string>(); }
  std::size_t renewals() const { return service_.requests_to("POST", kRenew).size(); }

  test::StandinEnv env_;
  test::ServiceDouble service_;
  test::WorkerModel model_;
  test::ScopedEnv base_{"QUIBB_API_BASE", service_.origin()};
};

const std::vector<std::string> kTick = {"--worker-tick"};
const std::vector<std::string> kClaimOnly = {"--claim-only"};
const std::vector<std::string> kOff = {"--availability", "off"};

// A state lock another process holds: the command ends at its first write with
// "state_lock_busy" (a tick before its claim, whether its credential is due or not,
// though a job waits), nothing written and nothing sent.
TEST_F(NodeFaults, AHeldStateLockEndsEachCommandWithItsCodeAndWritesNothing) {
  struct Row {
    std::vector<std::string> command;
    bool renewal_due;
  };
  const std::vector<Row> rows = {{kTick, true}, {kTick, false}, {kClaimOnly, false}, {kOff, false}};
  // A first tick, the credential not yet due, leaves what every tick leaves (its
  // records, both lock files), so that only a write the held lock lets through shows.
  ASSERT_EQ(run(kTick).reply["status"], "available_idle");
  test::write_file(data() / "credential-renew.lock", "");
  queue_job("job-lock-00001");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command.front() + (row.renewal_due ? ", renewal due" : ""));
    bring_renewal_due(row.renewal_due ? 86'400 : 20 * 86'400);
    const std::string before_token = token();
    service_.clear_record();
    NodeRun r;
    {
      test::LockHolder holder(data() / "state-files.lock");
      ASSERT_TRUE(holder.held());
      const auto before = folder_snapshot(data());
      r = run(row.command);
      EXPECT_EQ(folder_snapshot(data()), before);
    }
    // The code stands as the reply's error (the command failed) or its status.
    const json named = r.reply.contains("error") ? r.reply["error"] : r.reply["status"];
    EXPECT_EQ(named, "state_lock_busy") << r.reply.dump();
    EXPECT_EQ(r.reply["ok"], false) << r.reply.dump();
    EXPECT_EQ(service_.request_count(), 0u) << "nothing is sent";
    EXPECT_EQ(token(), before_token);
  }
  // Released, the tick renews and runs the job that waited.
  bring_renewal_due();
  service_.clear_record();
  const NodeRun after = run(kTick);
  EXPECT_EQ(after.reply["status"], "complete") << after.reply.dump();
  EXPECT_EQ(renewals(), 1u);
  EXPECT_EQ(model_.completions().size(), 1u);
}

// A renewal that its own lock keeps from running (the lock held past its bound, or
// what stands at its name no lock of this user) keeps the current credential: the
// tick goes on to its claim and runs the job, due or not, and names the lock's code
// in its reply; an unusable lock is also the credential status. Once the lock is
// usable the renewal runs and the status goes.
TEST_F(NodeFaults, ARenewalLockFaultKeepsTheCredentialAndTheWork) {
  const fs::path lock = data() / "credential-renew.lock";
  struct Row {
    const char* name;
    std::function<bool()> make;  // empty: another process holds the lock
    bool expiry;                 // due in a day; else no expiry stored
  };
  const std::vector<Row> rows = {
      {"fifo", [&] { return ::mkfifo(lock.c_str(), 0600) == 0; }, true},
      {"fifo, no expiry", [&] { return ::mkfifo(lock.c_str(), 0600) == 0; }, false},
      {"folder", [&] { return fs::create_directory(lock); }, true},
      {"another user's file",
       [&] {
         test::write_file(lock, "");
         return ::chown(lock.c_str(), 12345, 12345) == 0;
       },
       true},
      {"held", {}, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(lock);
    std::optional<test::LockHolder> holder;
    if (row.make) {
      ASSERT_TRUE(row.make());
    } else {
      holder.emplace(lock);
      ASSERT_TRUE(holder->held());
    }
    const std::string code = row.make ? "renewal_lock_unusable" : "renewal_lock_busy";
    if (row.expiry)
      bring_renewal_due();
    else
      drop_expiry();
    const std::string before_token = token();
    const std::size_t completed = model_.completions().size();
    const std::string job_id = "job-lock-0000" + std::to_string(++n);
    queue_job(job_id);
    service_.clear_record();

    const NodeRun r = run(kTick);
    EXPECT_EQ(r.reply["status"], "complete") << r.reply.dump();
    EXPECT_EQ(r.reply["ok"], true);
    EXPECT_EQ(r.reply["may_claim"], true);
    EXPECT_EQ(r.reply["credential_error"], code) << r.reply.dump();
    const auto completions = model_.completions();
    ASSERT_EQ(completions.size(), completed + 1);
    EXPECT_EQ(completions.back().job_id, job_id);
    EXPECT_EQ(completions.back().status, 200) << completions.back().problem;
    EXPECT_EQ(renewals(), 0u);
    EXPECT_EQ(token(), before_token);
    if (row.make) {
      ASSERT_TRUE(fs::exists(data() / "credential-status.json"));
      EXPECT_EQ(read_json(data() / "credential-status.json")["state"], code);
      // The credential stays usable: the next tick works on and names the fault again.
      const NodeRun next = run(kTick);
      EXPECT_EQ(next.reply["status"], "available_idle") << next.reply.dump();
      EXPECT_EQ(next.reply["credential_error"], code);
    } else {
      EXPECT_FALSE(fs::exists(data() / "credential-status.json"));
    }

    holder.reset();
    fs::remove_all(lock);
    service_.clear_record();
    const NodeRun fixed = run(kTick);
    EXPECT_EQ(fixed.reply["status"], "available_idle") << fixed.reply.dump();
    EXPECT_FALSE(fixed.reply.contains("credential_error")) << fixed.reply.dump();
    EXPECT_EQ(renewals(), 1u);
    EXPECT_NE(token(), before_token);
    EXPECT_FALSE(fs::exists(data() / "credential-status.json"));
  }
}

// ---- a full or read-only data directory, in a mount namespace of its own ------------

// Whether this process may mount a tmpfs in a private mount namespace.
bool can_mount_tmpfs(const fs::path& where) {
  const auto r = test::run_program("/usr/bin/unshare",
                                   {"-m", "--propagation", "private", "mount", "-t", "tmpfs", "-o", "size=2m",
                                    "tmpfs", where.string()});
  return r.code == 0;
}

// The script run in the namespace: the data directory becomes a 2 MiB tmpfs holding
// a copy of the staged one; the fault is made, the node runs, the fault is mended,
// the node runs again; what the folder held after each run is copied out.
constexpr const char* kScript = R"SH(set -u
data="$1"; stage="$2"; out="$3"; fault="$4"; shift 4
mount -t tmpfs -o size=2m,mode=0700 tmpfs "$data" || exit 90
cp -a "$stage"/. "$data"/ || exit 91
if [ "$fault" = full ]; then
  dd if=/dev/zero of="$data/filler" bs=4096 2>/dev/null
  dd if=/dev/zero of="$data/filler2" bs=512 2>/dev/null
  [ "$(df --output=avail "$data" | tail -1 | tr -d ' ')" -le 4 ] || exit 92
else
  mount -o remount,ro "$data" || exit 93
fi
"$@" "$out/first.json"
echo $? > "$out/first.code"
ls -A "$data" > "$out/first.ls"
if [ "$fault" = full ]; then rm -f "$data/filler" "$data/filler2"; else mount -o remount,rw "$data" || exit 94; fi
"$@" "$out/second.json"
echo $? > "$out/second.code"
ls -A "$data" > "$out/second.ls"
mkdir -p "$out/final" && cp -a "$data"/. "$out/final"/
)SH";

// Each fault of the data directory and the code it gives.
const std::vector<std::pair<std::string, std::string>> kFaults = {{"full", "insufficient_disk"},
                                                                  {"ro", "data_dir_read_only"}};

struct FaultRun {
  json first, second;
  std::string first_ls, second_ls;
  fs::path final_dir;
};

class DiskFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    model_.attach(service_);
    if (!can_mount_tmpfs(mount_probe_.path())) GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace";
  }

  // Runs the node twice in the namespace on a copy of `stage`: with the fault, then mended.
  FaultRun run_with_fault(const fs::path& stage, const std::string& fault, const std::vector<std::string>& command) {
    const fs::path out = work_.path() / ("out-" + fault);
    fs::create_directories(out);
    std::vector<std::string> args = {"-m", "--propagation", "private", "sh", "-c", kScript, "sh",
                                     data_.string(), stage.string(), out.string(), fault,
                                     test::node_exe().string()};
    args.insert(args.end(), command.begin(), command.end());
    const auto r = test::run_program(
        "/usr/bin/unshare", args, test::node_env(standins_, data_, {"QUIBB_API_BASE=" + service_.origin()}),
        work_.path());
    EXPECT_EQ(r.code, 0) << "script: " << r.err;
    FaultRun result;
    try {
      result.first = json::parse(read_file(out / "first.json"));
      result.second = json::parse(read_file(out / "second.json"));
    } catch (const std::exception&) {
      ADD_FAILURE() << "no replies: " << r.err;
    }
    result.first_ls = read_file(out / "first.ls");
    result.second_ls = read_file(out / "second.ls");
    result.final_dir = out / "final";
    return result;
  }

  // An empty staging folder and the mount point for the next row.
  void fresh_stage() {
    fs::remove_all(stage_.path());
    fs::create_directories(stage_.path());
    fs::create_directories(data_);
  }

  static bool lists(const std::string& ls, const std::string& name) {
    return ("\n" + ls).find("\n" + name + "\n") != std::string::npos;
  }
  // No temporary of a write is left: no ".new", no ".tmp".
  static void expect_no_temporary(const std::string& ls) {
    EXPECT_EQ(ls.find(".new\n"), std::string::npos) << ls;
    EXPECT_EQ(ls.find(".tmp\n"), std::string::npos) << ls;
  }

  test::ServiceDouble service_;
  test::WorkerModel model_;
  test::StandinEnv standins_;
  test::ScopedEnv base_{"QUIBB_API_BASE", service_.origin()};
  test::TempDir work_, mount_probe_, stage_;
  fs::path data_ = work_.path() / "data";
};

// Pickup on a full and on a read-only data directory: no pickup is sent (the code is
// not spent), the reply names the fault, the pending record stays; mended, the next
// step picks up and stores the identity, and no temporary is left.
TEST_F(DiskFaults, PickupIsSentOnlyOnceTheIdentityCanBeKept) {
  for (const auto& [fault, code] : kFaults) {
    SCOPED_TRACE(fault);
    fresh_stage();
    // A pending pairing whose code the owner has approved: a pickup would answer 200.
    const auto started =
        test::run_node({.args = {"--pair-tick", (work_.path() / "start.json").string()},
                        .env = {"QUIBB_API_BASE=" + service_.origin(),
                                "QUIBB_FH_DATA_DIR=" + stage_.path().string(), "-QUIBB_WORKER_TICK_OUT"},
                        .cwd = work_.path()});
    ASSERT_EQ(started.code, 0) << started.err;
    ASSERT_TRUE(fs::exists(stage_.path() / "pairing-pending.json"));
    ASSERT_TRUE(model_.approve_latest("Ada Owner"));
    service_.clear_record();

    const FaultRun r = run_with_fault(stage_.path(), fault, {"--pair-tick"});
    EXPECT_EQ(r.first["status"], "pairing_failed") << r.first.dump();
    EXPECT_EQ(r.first["error"], code) << r.first.dump();
    EXPECT_TRUE(lists(r.first_ls, "pairing-pending.json")) << r.first_ls;
    EXPECT_FALSE(lists(r.first_ls, "worker-identity.json")) << r.first_ls;
    expect_no_temporary(r.first_ls);

    EXPECT_EQ(r.second["status"], "paired") << r.second.dump();
    EXPECT_EQ(service_.requests_to("POST", kPickup).size(), 1u) << "only the mended step picks up";
    EXPECT_FALSE(lists(r.second_ls, "pairing-pending.json")) << r.second_ls;
    expect_no_temporary(r.second_ls);
    const auto workers = model_.workers();
    ASSERT_FALSE(workers.empty());
    EXPECT_EQ(read_json(r.final_dir / "worker-identity.json")["token"], workers.back().credential.token);
  }
}

// Renewal on a full and on a read-only data directory: no renewal is sent (the
// rotated token cannot be lost), the tick ends with the fault's code; mended, the
// next tick renews and stores the new token, and no temporary is left.
TEST_F(DiskFaults, RenewalIsSentOnlyOnceTheNewTokenCanBeKept) {
  for (const auto& [fault, code] : kFaults) {
    SCOPED_TRACE(fault);
    fresh_stage();
    auto paired = test::pair_node_with_model(stage_.path(), model_);
    ASSERT_TRUE(paired) << paired.error();
    json identity = *paired;
    identity["expires_at"] = utc_text_from_unix(now_unix_secs() + 86'400);
    identity["gpu_uuid"] = test::Scenario::default_gpu().uuid;  // no GPU sync writes first
    test::write_state(stage_.path() / "worker-identity.json", identity);
    service_.clear_record();

    const FaultRun r = run_with_fault(stage_.path(), fault, {"--worker-tick"});
    // The tick names the fault: as its reply's status (a full disk at the renewal) or
    // its error (a read-only folder refuses the tick's first locked read already).
    const json named = r.first.contains("error") ? r.first["error"] : r.first["status"];
    EXPECT_EQ(named, code) << r.first.dump();
    expect_no_temporary(r.first_ls);
    EXPECT_EQ(read_json(stage_.path() / "worker-identity.json")["token"], identity["token"]);

    EXPECT_EQ(service_.requests_to("POST", kRenew).size(), 1u) << "only the mended tick renews";
    expect_no_temporary(r.second_ls);
    const json stored = read_json(r.final_dir / "worker-identity.json");
    EXPECT_NE(stored["token"], identity["token"]);
    const auto worker = model_.worker_by_token(stored["token"].get<std::string>());
    ASSERT_TRUE(worker.has_value()) << "the stored token is the one in force";
    EXPECT_FALSE(worker->credential.revoked);
  }
}

// The switch on a full and on a read-only data directory: the failed write answers
// the fault's code, never the system's text, and the stored switch stays off;
// mended, the switch turns on.
TEST_F(DiskFaults, TheSwitchNamesTheFaultOfItsWrite) {
  for (const auto& [fault, code] : kFaults) {
    SCOPED_TRACE(fault);
    fresh_stage();
    test::write_qualified_node(stage_.path());
    test::seed_runtime(stage_.path());
    test::store_availability(stage_.path(), false);

    const FaultRun r = run_with_fault(stage_.path(), fault, {"--availability", "on"});
    EXPECT_EQ(r.first, (json{{"ok", false}, {"error", code}}));
    expect_no_temporary(r.first_ls);
    EXPECT_EQ(r.second, (json{{"ok", true}, {"available", true}}));
    EXPECT_EQ(read_json(r.final_dir / "availability.json")["available"], true);
  }
}

}  // namespace
}  // namespace qfh::lock_and_disk_faults_test
