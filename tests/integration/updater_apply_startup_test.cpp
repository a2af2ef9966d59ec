// Apply, repair and rollback with a recording launcher; the start-up reconcile
// with the running version as an argument; the command bodies and their exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/digest.h"
#include "core/flags.h"
#include "core/update_state.h"
#include "support/test_env.h"
#include "support/updater_doubles.h"
#include "updater/apply.h"
#include "updater/check.h"
#include "updater/commands.h"
#include "updater/exits.h"
#include "updater/startup.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::RecordingLauncher;
using test::TableSignatureVerifier;
using test::TempDir;
using test::write_file;
using Clock = std::chrono::steady_clock;

// Waits out a timer of our own, started after the call under test and twice as
// long as an exit's delay: an exit that call had started would have come first.
void outlast_an_exit_timer() {
  // Shared with the callback, so the flag outlives this function if the wait below fails and
  // returns before the timer fires.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(start_delayed_exit([fired](int) { fired->store(true); }, 2 * kExitDelay));
  ASSERT_TRUE(test::wait_until([&] { return fired->load(); }));
}

// The hash is taken from the installer's content, not from a path, so a caller must write exactly
// the same bytes as the slot's installer for the release to verify.
json slot_manifest(const std::string& version, const std::string& installer) {
  return json{{"schema", "quibb.framehopper-update.v1"},
              {"version", version},
              {"architecture", "x64"},
              {"package_url", "https://release.quibb.test/worker-release/v1/setup.exe"},
              {"sha256", sha256_hex(installer)},
              {"release_notes", "n"}};
}

// Lays out a data folder with the stage, current and rollback slots under release, and runs the
// updater on it with a verifier and a launcher that touch no real installer. Tests fill the slots
// and the state file, call apply or reconcile, then look at the slots, the stored state and the
// recorded launches.
class Slots : public ::testing::Test {
 protected:
  // The flag belongs to the process, so a test that raised it would otherwise make the next one
  // look as if it were ending.
  void TearDown() override { SHUTDOWN_REQUESTED.store(false); }
  fs::path release() const { return dir.path() / "release"; }
  void put_release(const std::string& slot, const std::string& version) {
    // The bytes carry the version, so two releases never share a hash.
    const std::string installer = "installer of " + version;
    write_file(release() / slot / "manifest.json", slot_manifest(version, installer).dump());
    write_file(release() / slot / "Quibb-FrameHopper-setup.exe", installer);
  }
  // Gives nullopt when the slot has no manifest, so a test can compare a slot before and after
  // without first asking whether it exists.
  std::optional<std::string> slot_version(const std::string& slot) const {
    std::error_code ec;
    if (!fs::exists(release() / slot / "manifest.json", ec)) return std::nullopt;
    return json::parse(read_file(release() / slot / "manifest.json"))["version"].get<std::string>();
  }
  // Loaded from disk on each call, so it shows what the code under test stored and not a copy kept
  // by the test.
  json state() const { return load_update_state(dir.path()); }
  // 0.1.14 applied over 0.1.13, whose release is kept for a rollback.
  void applied_over_older() {
    // Writes by hand what an apply would leave behind. The rollback installer holds the bytes
    // "old", and its manifest is hashed from the same text, so the rollback slot passes the hash
    // check.
    put_release("stage", "0.1.14");
    put_release("current", "0.1.13");
    write_file(release() / "rollback/manifest.json", slot_manifest("0.1.13", "old").dump());
    write_file(release() / "rollback/Quibb-FrameHopper-setup.exe", "old");
    store_state({{"schema", "s"}, {"phase", "applying"}, {"target_version", "0.1.14"}, {"previous_version", "0.1.13"}});
  }
  // The recording verifier and launcher, and an exit that only raises `exited`.
  StartupEdges startup_edges(std::atomic<bool>& exited) {
    StartupEdges edges;
    edges.verifier = &verifier;
    edges.launcher = &launcher;
    edges.process_exit = [&exited](int) { exited = true; };
    return edges;
  }
  void store_state(const json& value) { write_file(release() / "update-state.json", value.dump()); }
  Result<json> apply(UpdateActionMode mode) { return apply_update(dir.path(), mode, verifier, launcher, UpdateSettings{}); }
  // Two of the three health inputs are fixed to true, so `identity_sound` alone decides whether
  // the start counts as healthy.
  Result<json> reconcile(const std::string& running, bool identity_sound = true) {
    return reconcile_update_on_startup(dir.path(), running, probe_update_health(dir.path(), identity_sound, true, true),
                                       verifier, launcher);
  }

  TempDir dir;
  TableSignatureVerifier verifier;
  RecordingLauncher launcher;
};

TEST_F(Slots, ApplyStartsTheStagedInstaller) {
  put_release("stage", "0.1.15");
  put_release("current", "0.1.14");
  // A plain file in jobs does not count as an active job; in AnActiveJobRefusesBeforeAnyWrite a
  // folder there does.
  write_file(dir.path() / "jobs/leftover.txt", "x");
  // The old error and the unknown key "kept" show that apply changes the stored state in place:
  // both must still be there afterwards.
  store_state(json{{"schema", "quibb.framehopper-update-state.v1"}, {"phase", "downloaded"}, {"error", "old"},
                   {"kept", 1}});
  auto reply = apply(UpdateActionMode::Apply);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, (json{{"ok", true}, {"action", "restart"}, {"ui", "restart_required"}, {"version", "0.1.15"},
                          {"phrase", "Restart required"}, {"action_label", "Restart now"},
                          {"installer_args", {"/S", "/UPDATE", "/R"}}}));
  ASSERT_EQ(launcher.launches.size(), 1u);
  // The installer runs from the stage slot itself. The stage becomes current only when the new
  // version starts and reconcile commits it.
  EXPECT_EQ(launcher.launches[0].installer, release() / "stage/Quibb-FrameHopper-setup.exe");
  EXPECT_EQ(launcher.launches[0].args, (std::vector<std::string>{"/S", "/UPDATE", "/R"}));
  EXPECT_EQ(json::parse(read_file(dir.path() / "availability.json"))["available"], false);
  const json s = state();
  EXPECT_EQ(s["phase"], "applying");
  EXPECT_EQ(s["ui"], "restart_required");
  EXPECT_EQ(s["target_version"], "0.1.15");
  EXPECT_EQ(s["previous_version"], "0.1.14");
  EXPECT_EQ(s["committed"], false);
  EXPECT_EQ(s["health_attempted"], false);
  EXPECT_EQ(s["availability_forced_off"], true);
  EXPECT_EQ(s["error"], "old");
  EXPECT_EQ(s["kept"], 1);
  // Apply moves the current release to rollback, so no current slot exists until the commit.
  EXPECT_EQ(slot_version("rollback"), "0.1.14");
  EXPECT_FALSE(fs::exists(release() / "current"));
}

TEST_F(Slots, RefusedApplyLeavesTheSlotsAlone) {
  // The current slot holds 0.1.13, so the refusal below cannot come from comparing the staged
  // version with that slot.
  put_release("stage", "0.1.14");
  put_release("current", "0.1.13");
  put_release("rollback", "0.1.12");
  store_state(json{{"schema", "quibb.framehopper-update-state.v1"}, {"phase", "downloaded"}});
  auto reply = apply(UpdateActionMode::Apply);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "UPDATE_SAME_VERSION");
  EXPECT_EQ(slot_version("current"), "0.1.13");
  EXPECT_EQ(slot_version("rollback"), "0.1.12");
  EXPECT_EQ(state()["phase"], "downloaded");
  // The refusal comes after availability was forced off: that mark is stored, while the phase and
  // the slots stay as they were.
  EXPECT_EQ(state()["availability_forced_off"], true);
  EXPECT_TRUE(launcher.launches.empty());
}

TEST_F(Slots, AnActiveJobRefusesBeforeAnyWrite) {
  put_release("stage", "0.1.15");
  // A folder under jobs stands for a job under way.
  fs::create_directories(dir.path() / "jobs/job-1");
  EXPECT_EQ(apply(UpdateActionMode::Apply).error(), "UPDATE_ACTIVE_JOB");
  // The job check comes before availability is turned off, so neither file has been created.
  EXPECT_FALSE(fs::exists(dir.path() / "availability.json"));
  EXPECT_FALSE(fs::exists(release() / "update-state.json"));
}

TEST_F(Slots, RepairAndRollbackChooseTheirSlots) {
  // With no current slot, repair falls back to the stage. It also accepts 0.1.14, the version that
  // Apply refuses as the same in RefusedApplyLeavesTheSlotsAlone.
  put_release("stage", "0.1.14");
  auto repair = apply(UpdateActionMode::Repair);
  ASSERT_TRUE(repair.has_value()) << repair.error();
  EXPECT_EQ(launcher.launches.back().installer, release() / "stage/Quibb-FrameHopper-setup.exe");

  // An empty current folder is enough for repair to choose it: the call fails on the missing
  // manifest and does not fall back to the good stage.
  fs::create_directories(release() / "current");
  EXPECT_EQ(apply(UpdateActionMode::Repair).error(), "manifest_missing");

  put_release("rollback", "0.1.10");
  auto rollback = apply(UpdateActionMode::Rollback);
  ASSERT_TRUE(rollback.has_value()) << rollback.error();
  // The reply and the stored state differ here: the caller is told to restart, while the file
  // records that a restore is going on.
  EXPECT_EQ((*rollback)["ui"], "restart_required");
  EXPECT_EQ(state()["ui"], "restoring");
  EXPECT_EQ(state()["phase"], "rolling_back");
  EXPECT_EQ(state()["target_version"], "0.1.10");
}

TEST_F(Slots, SlotChecksRefuseBadReleases) {
  // Each case spoils one thing in a release that would otherwise be accepted, so the error names
  // the check that caught it.
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"only a partial file", [&] {
         // Leaves the whole installer under its partial name only; complete bytes do not help when
         // the final name is missing.
         fs::rename(release() / "stage/Quibb-FrameHopper-setup.exe", release() / "stage/Quibb-FrameHopper-setup.exe.part");
       }, "UPDATE_PARTIAL_REJECTED"},
      {"installer is a folder", [&] {
         fs::remove(release() / "stage/Quibb-FrameHopper-setup.exe");
         fs::create_directories(release() / "stage/Quibb-FrameHopper-setup.exe");
       }, "UPDATE_PARTIAL_REJECTED"},
      {"installer is a link", [&] {
         // The link leads to the very bytes the manifest was hashed from, so it is refused for
         // being a link and not for its content.
         fs::rename(release() / "stage/Quibb-FrameHopper-setup.exe", dir.path() / "outside.exe");
         fs::create_symlink(dir.path() / "outside.exe", release() / "stage/Quibb-FrameHopper-setup.exe");
       }, "UPDATE_PARTIAL_REJECTED"},
      {"torn manifest", [&] { write_file(release() / "stage/manifest.json", "{\"schema\":"); }, "manifest_missing"},
      {"secret beside it", [&] { write_file(release() / "stage/worker-identity.json", "{}"); },
       "UPDATE_SECRETS_IN_STAGING"},
      {"changed bytes", [&] { write_file(release() / "stage/Quibb-FrameHopper-setup.exe", "other"); },
       "UPDATE_HASH_MISMATCH"},
      {"signature no longer valid", [&] {
         // The installer's bytes stay as they were and the hash still matches, so only the
         // signature check can refuse this case and the next.
         verifier.by_name["Quibb-FrameHopper-setup.exe"] = SignerInfo{"CN=Quibb Test Publisher", false, true};
       }, "UPDATE_SIGNATURE_INVALID"},
      {"signed by another", [&] {
         verifier.by_name["Quibb-FrameHopper-setup.exe"] = SignerInfo{"CN=Foreign Test Publisher", true, true};
       }, "UPDATE_SIGNATURE_INVALID"},
  };
  for (const auto& c : cases) {
    // The state file lies under release too, so this clears the slots and the state of the
    // previous case. The signer table lives in the fixture and has to be emptied separately.
    fs::remove_all(release());
    put_release("stage", "0.1.15");
    verifier.by_name.clear();
    c.spoil();
    EXPECT_EQ(apply(UpdateActionMode::Apply).error(), c.want) << c.name;
  }
  // Checked once after the loop: a launch in any of the cases would have stayed in the recorder.
  EXPECT_TRUE(launcher.launches.empty());
}

TEST(InstallerLauncher, ChecksArgumentsAndFile) {
  TempDir dir;
  DetachedInstallerLauncher launcher;
  write_file(dir / "setup.exe", "x");
  // The argument list has to match exactly: one list is too short, one has a lower-case switch,
  // one has an extra argument. The file exists, so only the arguments can be the reason.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"/S", "/UPDATE"}, {"/s", "/UPDATE", "/R"}, {"/S", "/UPDATE", "/R", "/X"}}) {
    EXPECT_EQ(launcher.launch_installer(dir / "setup.exe", args).error(), "UPDATE_COMMAND_INJECTION");
  }
  // A folder under the right name is answered like a missing file.
  fs::create_directories(dir / "folder.exe");
  EXPECT_EQ(launcher.launch_installer(dir / "folder.exe", installer_args()).error(), "UPDATE_PACKAGE_MISSING");
  EXPECT_EQ(launcher.launch_installer(dir / "absent.exe", installer_args()).error(), "UPDATE_PACKAGE_MISSING");
}

TEST(InstallerLauncher, StartsDetachedAndUnawaited) {
  TempDir dir;
  const fs::path script = dir / "setup.exe";
  const fs::path out = dir / "args.txt";
  const fs::path go = dir / "go";
  const fs::path pid_file = dir / "pid";
  // Held until the test lets it go (30 s at most): a launcher that awaited it would
  // return only after that.
  write_file(script, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\ni=0\nwhile [ ! -e '" + go.string() + "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                     "printf '%s\\n' \"$@\" > '" + out.string() + "'\n");
  // The script starts through its #! line whatever its file extension, but only with the execute
  // bit set.
  fs::permissions(script, fs::perms::owner_all);
  DetachedInstallerLauncher launcher;
  const auto start = Clock::now();
  ASSERT_TRUE(launcher.launch_installer(script, installer_args()).has_value());
  // The script cannot end before `go` exists or its 30 seconds run out, so a return within this
  // slack means the launcher did not wait for it.
  EXPECT_LT(Clock::now() - start, test::kLoadedSlack);  // not awaited
  // The arguments are written only after `go` appears, so this also shows that the script is still
  // held.
  EXPECT_FALSE(fs::exists(out));
  write_file(go, "");
  (void)test::wait_until([&] { return fs::exists(out) && !read_file(out).empty(); });
  // One argument on each line, so a lost, joined or reordered argument would show here.
  EXPECT_EQ(read_file(out), "/S\n/UPDATE\n/R\n");
  // Reaped in the background: soon the installer is no child of ours, not even a
  // zombie. The look (WNOWAIT) takes nothing from the launcher's own reaper; it asks
  // for the installer alone, as children of other cases may still be running.
  const auto installer = static_cast<id_t>(std::stol(read_file(pid_file)));
  // The script stored its process id before it waited for `go`, so the id was in its file by the
  // time the arguments were read. While the installer runs or is a zombie, waitid returns 0; only
  // after it has been reaped does the call fail with ECHILD.
  EXPECT_TRUE(test::wait_until([&] {
    siginfo_t info{};
    return ::waitid(P_PID, installer, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
  })) << "the installer was left unreaped";
}

// ---- start-up reconcile ------------------------------------------------------------

TEST_F(Slots, CommitAfterApplyPromotesStage) {
  put_release("stage", "0.1.15");
  put_release("current", "0.1.14");
  // Moves 0.1.14 from current to rollback and leaves 0.1.15 in the stage; the commit starts from
  // this layout.
  ASSERT_TRUE(apply(UpdateActionMode::Apply).has_value());
  // The running version equals the stored target and the health inputs are good, so the start is
  // committed.
  auto reply = reconcile("0.1.15");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, (json{{"action", "committed"}, {"update_committed", true}, {"version", "0.1.15"},
                          {"phrase", "Up to date"}}));
  const json s = state();
  EXPECT_EQ(s["phase"], "idle");
  EXPECT_EQ(s["committed"], true);
  EXPECT_EQ(s["update_committed"], true);
  EXPECT_EQ(s["health_attempted"], false);
  EXPECT_EQ(s["error"], nullptr);
  // The stage has moved into the empty current slot, and the rollback slot still holds the release
  // that apply put there.
  EXPECT_EQ(slot_version("current"), "0.1.15");
  EXPECT_EQ(slot_version("rollback"), "0.1.14");
  EXPECT_FALSE(fs::exists(release() / "stage"));
}

TEST_F(Slots, RepairCommitLeavesAForeignStage) {
  // With a current slot present, repair runs from it and needs no stage.
  put_release("current", "0.1.14");
  ASSERT_TRUE(apply(UpdateActionMode::Repair).has_value());
  put_release("stage", "0.1.16");  // a later check staged another release
  // The commit is for 0.1.14 while the stage holds 0.1.16. Promoting whatever lies in the stage
  // would put a release that was never installed into current.
  auto reply = reconcile("0.1.14");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["action"], "committed");
  EXPECT_EQ(slot_version("current"), "0.1.14");
  EXPECT_EQ(slot_version("stage"), "0.1.16");
}

TEST_F(Slots, UnhealthyStartRollsBack) {
  put_release("stage", "0.1.15");
  put_release("current", "0.1.14");
  ASSERT_TRUE(apply(UpdateActionMode::Apply).has_value());
  // The right version is running but its identity is unsound, so reconcile goes back to the
  // previous version in place of committing.
  auto reply = reconcile("0.1.15", false);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, (json{{"ok", true}, {"action", "rollback"}, {"version", "0.1.14"},
                          {"reason", "UPDATE_HEALTH_FAILED"}, {"phrase", "Restoring previous version"}}));
  // The last launch is the older installer, from the slot that apply filled; the launch before it
  // was the update.
  EXPECT_EQ(launcher.launches.back().installer, release() / "rollback/Quibb-FrameHopper-setup.exe");
  EXPECT_EQ(state()["phase"], "rolling_back");
  EXPECT_EQ(state()["target_version"], "0.1.14");
  EXPECT_EQ(state()["error"], "UPDATE_HEALTH_FAILED");
  // The rollback release is used where it lies and not moved, since the launched installer still
  // needs its file.
  EXPECT_TRUE(fs::exists(release() / "rollback/Quibb-FrameHopper-setup.exe"));
}

TEST_F(Slots, UnfinishedCheckIsAFirstBootCrashThenFailedThenRetired) {
  put_release("stage", "0.1.15");
  put_release("current", "0.1.14");
  ASSERT_TRUE(apply(UpdateActionMode::Apply).has_value());
  // Builds the state left by a start that marked its health check and never finished it. Only two
  // fields change, so the versions stored by apply stay in place.
  store_state([&] {
    json s = state();
    s["phase"] = "update_pending_health";
    s["health_attempted"] = true;
    return s;
  }());
  // The health inputs are good in this call; the leftover mark alone makes it a crash, and the
  // rollback to 0.1.14 begins.
  auto crash = reconcile("0.1.15");
  ASSERT_TRUE(crash.has_value()) << crash.error();
  EXPECT_EQ((*crash)["reason"], "first_boot_crash");
  // The restored version starts: its check is already marked.
  auto failed = reconcile("0.1.14");
  // The rollback carried the mark over, so the restored version gets no second rollback: it
  // reports an error and stores the failed phase, which stops a loop of restarts.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "UPDATE_HEALTH_FAILED");
  EXPECT_EQ(state()["phase"], "failed");
  // The start after that clears the failed phase and names the version it retired.
  auto retired = reconcile("0.1.14");
  ASSERT_TRUE(retired.has_value());
  EXPECT_EQ(*retired, (json{{"action", "idle"}, {"retired_failed_version", "0.1.14"}, {"phrase", "Up to date"}}));
  EXPECT_EQ(state()["phase"], "idle");
}

TEST_F(Slots, ReconcileTable) {
  struct Case {
    std::string name;
    json state;
    std::string running;
    std::string want_action;  // empty: an error
    std::string want_error;
  };
  // Versions are compared as they stand, so "0.1.14 " with its trailing blank does not match the
  // running 0.1.14. In the unverified rollback the running version is the previous one, which
  // calls for a rollback, but there is no release in the rollback slot. Without a schema the
  // downloading phase is ignored and the answer is idle.
  const std::vector<Case> cases = {
      {"downloading", {{"schema", "s"}, {"phase", "downloading"}}, "0.1.14", "resume_download_required", ""},
      {"interrupted", {{"schema", "s"}, {"phase", "applying"}, {"target_version", ""}, {"previous_version", ""}},
       "0.1.14", "failed", ""},
      {"rollback of another version", {{"schema", "s"}, {"phase", "rolling_back"}, {"target_version", "0.1.9"}},
       "0.1.14", "failed", ""},
      {"trailing blank is another version",
       {{"schema", "s"}, {"phase", "applying"}, {"target_version", "0.1.14 "}, {"previous_version", "0.1.1"}},
       "0.1.14", "failed", ""},
      {"unverified rollback", {{"schema", "s"}, {"phase", "applying"}, {"target_version", "0.1.15"},
                               {"previous_version", "0.1.14"}}, "0.1.14", "", "UPDATE_ROLLBACK_UNVERIFIED"},
      {"nothing to do", {{"schema", "s"}, {"phase", "update_available"}, {"ui", "update_available"}}, "0.1.14",
       "idle", ""},
      {"no schema", {{"phase", "downloading"}}, "0.1.14", "idle", ""},
  };
  for (const auto& c : cases) {
    // Must come before store_state, since the state file lies in the folder being removed.
    fs::remove_all(release());
    store_state(c.state);
    // Present in each case, though only the downloading phase is about a partial file.
    write_file(release() / "stage/Quibb-FrameHopper-setup.exe.part", "partial");
    auto reply = reconcile(c.running);
    if (c.want_action.empty()) {
      ASSERT_FALSE(reply.has_value()) << c.name;
      EXPECT_EQ(reply.error(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error();
    EXPECT_EQ((*reply)["action"], c.want_action) << c.name;
  }
  // None of the rows may start an installer, not even the one that tries a rollback.
  EXPECT_TRUE(launcher.launches.empty());
}

TEST_F(Slots, DownloadingResetsToAvailableWithoutThePartialFile) {
  // A download cut off by a restart is not continued: the partial file goes, and the phase returns
  // to the one from which a new download can start.
  store_state({{"schema", "s"}, {"phase", "downloading"}});
  write_file(release() / "stage/Quibb-FrameHopper-setup.exe.part", "partial");
  auto reply = reconcile("0.1.14");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (json{{"action", "resume_download_required"}, {"phrase", "Update available"}}));
  EXPECT_EQ(state()["phase"], "update_available");
  EXPECT_FALSE(fs::exists(release() / "stage/Quibb-FrameHopper-setup.exe.part"));
}

TEST_F(Slots, StateWithoutSchemaIsReplacedByTheDefault) {
  store_state({{"phase", "failed"}});
  auto reply = reconcile("0.1.14");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (json{{"action", "idle"}, {"phrase", "Up to date"}}));
  // Compared whole, so nothing of the old record may remain, its failed phase included.
  EXPECT_EQ(state(), default_update_state());
}

// A state without schema whose replacement cannot be saved: the start-up goes on with the
// default state, and its reply carries the save's error.
TEST_F(Slots, StateWithoutSchemaThatCannotBeReplacedGoesOnAndSaysSo) {
  store_state({{"phase", "failed"}});
  const std::string before = read_file(release() / "update-state.json");
  // A folder with something in it stands where the temporary state file would be written, so the
  // save fails before it can touch the real file.
  fs::create_directories(release() / "update-state.tmp" / "in-the-way");
  auto reply = reconcile("0.1.14");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->value("action", ""), "idle") << reply->dump();
  EXPECT_NE(reply->value("state_error", ""), "") << reply->dump();
  // The failed save leaves the old bytes in place, so the next start meets the same state again;
  // the second half of this test relies on that.
  EXPECT_EQ(read_file(release() / "update-state.json"), before);

  // The start-up step passes it on.
  StartupEdges edges;
  edges.verifier = &verifier;
  edges.launcher = &launcher;
  const json step = startup_update_health_check(dir.path(), edges);
  EXPECT_EQ(step.value("action", ""), "idle") << step.dump();
  // The two defaults differ on purpose: if both replies lacked the error, "" would be compared
  // with "x" and the test would fail.
  EXPECT_EQ(step.value("state_error", ""), reply->value("state_error", "x"));
}

// An immutable file keeps a folder from being removed, renamed over or copied onto.
class ImmutableFile {
 public:
  // Sets the flag for the object's lifetime. An object declared inside a test is destroyed before
  // the fixture's folder, so the flag is gone when that folder is cleaned up.
  explicit ImmutableFile(fs::path path) : path_(std::move(path)) { set(true); }
  ~ImmutableFile() { set(false); }
  bool held() const { return held_; }

 private:
  void set(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    // A failure here or below throws nothing and leaves held_ false, which the test reads as a
    // reason to skip.
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      // Changes the one bit in the flags just read, so the file's other attributes are written
      // back unchanged.
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      // Becomes true only when the flag was really set. Clearing does not reset it, as only the
      // destructor clears.
      if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 && on) held_ = true;
    }
    ::close(fd);
  }
  fs::path path_;
  bool held_ = false;
};

TEST_F(Slots, CommitGoesOnPastAFailedPromotionAndSaysSo) {
  put_release("stage", "0.1.15");
  put_release("current", "0.1.14");
  ASSERT_TRUE(apply(UpdateActionMode::Apply).has_value());
  // Apply has moved current to rollback, so a new one is put back for the promotion to run into.
  put_release("current", "0.1.14");
  ImmutableFile pinned(release() / "current" / "Quibb-FrameHopper-setup.exe");
  // Setting the flag needs a privilege as well as a file system that supports it; without either
  // there is no failure to test.
  if (!pinned.held()) GTEST_SKIP() << "this file system keeps no immutable flag";
  auto reply = reconcile("0.1.15");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ((*reply)["action"], "committed");
  // The new version already runs and is healthy, so a slot that cannot be moved does not undo the
  // commit: the reply carries the error and the state is still stored as idle and committed.
  EXPECT_NE(reply->value("promote_error", ""), "") << reply->dump();
  EXPECT_EQ(state()["phase"], "idle");
  EXPECT_EQ(state()["committed"], true);
}

TEST_F(Slots, StartupRollbackEndsTheProcessLater) {
  put_release("stage", "0.1.14");
  put_release("current", "0.1.13");
  // Apply the running version's release as if from an older one, then start unhealthy.
  write_file(release() / "rollback/manifest.json", slot_manifest("0.1.13", "old").dump());
  write_file(release() / "rollback/Quibb-FrameHopper-setup.exe", "old");
  store_state({{"schema", "s"}, {"phase", "applying"}, {"target_version", "0.1.14"}, {"previous_version", "0.1.13"}});
  // An empty identity file makes the health check fail, which sets off the rollback.
  write_file(dir.path() / "worker-identity.json", "");
  // Starts as available, so the false found below must have been written by the start-up step.
  write_file(dir.path() / "availability.json", R"({"available": true})");

  std::atomic<bool> exited{false};
  std::atomic<int> code{-1};
  Clock::time_point exited_at;
  // This call takes no running version or health value, unlike the fixture's reconcile; it finds
  // both for itself.
  StartupEdges edges;
  edges.verifier = &verifier;
  edges.launcher = &launcher;
  edges.process_exit = [&](int c) {
    // A plain variable written by the timer's thread. It is set before the atomic `exited`, and
    // the test reads it only after seeing that flag, so the two threads do not race on it.
    exited_at = Clock::now();
    code = c;
    exited = true;
  };
  const auto start = Clock::now();
  const json reply = startup_update_health_check(dir.path(), edges);
  EXPECT_EQ(reply["action"], "rollback");
  EXPECT_EQ(reply["reason"], "UPDATE_HEALTH_FAILED");
  EXPECT_TRUE(SHUTDOWN_REQUESTED.load());
  EXPECT_EQ(json::parse(read_file(dir.path() / "availability.json"))["available"], false);
  ASSERT_EQ(launcher.launches.size(), 1u);
  // The reply comes back first and the exit follows from a timer, so the caller still has time to
  // use the answer.
  EXPECT_FALSE(exited.load());
  test::wait_until([&] { return exited.load(); });
  ASSERT_TRUE(exited.load());
  EXPECT_EQ(code.load(), 0);
  // Measured from before the call, so it is a lower bound only; a slow machine cannot make it
  // fail.
  EXPECT_GE(exited_at - start, std::chrono::milliseconds(400));
}

// The process still ends after a rollback whose availability off cannot be stored;
// the reply says the write failed.
TEST_F(Slots, StartupRollbackWhoseOffCannotBeStoredSaysSo) {
  applied_over_older();
  write_file(dir.path() / "worker-identity.json", "");  // unhealthy: the rollback starts
  // A folder with something in it takes the place of the file, so storing the off state fails
  // whatever the user's rights are.
  fs::create_directories(dir.path() / "availability.json" / "in-the-way");
  std::atomic<bool> exited{false};
  const json reply = startup_update_health_check(dir.path(), startup_edges(exited));
  EXPECT_EQ(reply["action"], "rollback") << reply.dump(2);
  ASSERT_TRUE(reply.contains("availability_error")) << reply.dump(2);
  EXPECT_FALSE(reply["availability_error"].get<std::string>().empty());
  EXPECT_TRUE(SHUTDOWN_REQUESTED.load());
  // Also keeps `exited` alive until the timer's thread has used it.
  test::wait_until([&] { return exited.load(); });
  EXPECT_TRUE(exited.load());
}

TEST_F(Slots, CheckAfterAStartupRollbackKeepsTheRollingBackRecord) {
  applied_over_older();
  write_file(dir.path() / "worker-identity.json", "");  // unhealthy: the rollback starts
  std::atomic<bool> exited{false};
  ASSERT_EQ(startup_update_health_check(dir.path(), startup_edges(exited))["action"], "rollback");
  ASSERT_EQ(state()["phase"], "rolling_back");

  // The start-up thread's next step, and a check from the window before the exit.
  test::MemoryReleaseTransport transport;
  // Offers a newer version at a full rollout, so that nothing in the manifest itself would stop
  // the check from recording it.
  transport.manifest_body = json{{"schema", "quibb.framehopper-update.v1"}, {"version", "0.1.15"},
                                 {"architecture", "x64"},
                                 {"package_url", "https://release.quibb.test/worker-release/v1/setup.exe"},
                                 {"sha256", sha256_hex("x")}, {"release_notes", "n"},
                                 {"rollout_id", "r"}, {"rollout_percentage", 100}}
                                .dump();
  // Taken as raw bytes, so even a rewrite with the same values in another layout would be noticed.
  const std::string before = read_file(release() / "update-state.json");
  const auto stage_before = slot_version("stage");
  auto checked = update_check(dir.path(), transport, [] { return true; });
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(state()["phase"], "rolling_back");
  EXPECT_EQ(read_file(release() / "update-state.json"), before);
  // The transport records each manifest request; an empty list means the check stopped before it
  // asked for one.
  EXPECT_TRUE(transport.manifest_urls.empty());
  EXPECT_EQ(slot_version("stage"), stage_before);  // nothing staged
  test::wait_until([&] { return exited.load(); });
  EXPECT_TRUE(exited.load());
}

TEST_F(Slots, CheckWhileEndingNeverWritesOverAnApplyUnderWay) {
  // The flag set while the manifest was on its way: the state under way is kept.
  store_state({{"schema", "s"}, {"phase", "applying"}, {"target_version", "0.1.15"}});
  // Raised by hand because no exit is under way in this test; TearDown lowers it again.
  SHUTDOWN_REQUESTED.store(true);
  const json manifest = {{"schema", "quibb.framehopper-update.v1"}, {"version", "0.1.16"}, {"architecture", "x64"},
                         {"package_url", "https://release.quibb.test/worker-release/v1/setup.exe"},
                         {"sha256", sha256_hex("x")}, {"release_notes", "n"},
                         {"rollout_id", "r"}, {"rollout_percentage", 100}};
  // Called with the manifest already in hand, which is the point a slow check reaches after an
  // apply has begun.
  auto checked = check_release_manifest(dir.path(), manifest, UpdateSettings{}, std::nullopt);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(state()["phase"], "applying");
  EXPECT_EQ(state()["target_version"], "0.1.15");
  EXPECT_FALSE(fs::exists(release() / "stage/manifest.json"));

  // Idle, the same late check records what it found.
  store_state({{"schema", "s"}, {"phase", "idle"}});
  // The shutdown flag is still raised here, so it is the stored phase that protects an apply, not
  // the flag alone.
  ASSERT_TRUE(check_release_manifest(dir.path(), manifest, UpdateSettings{}, std::nullopt));
  EXPECT_EQ(state()["phase"], "update_available");
}

TEST_F(Slots, StartupErrorsLetTheProcessRun) {
  // A rollback to 0.1.14 whose health check is already marked, the same position as the middle
  // step of the first-boot crash test.
  store_state({{"schema", "s"}, {"phase", "rolling_back"}, {"target_version", "0.1.14"}, {"health_attempted", true}});
  std::atomic<bool> exited{false};
  StartupEdges edges;
  edges.verifier = &verifier;
  edges.launcher = &launcher;
  edges.process_exit = [&](int) { exited = true; };
  const json reply = startup_update_health_check(dir.path(), edges);
  EXPECT_EQ(reply, (json{{"ok", false}, {"error", "UPDATE_HEALTH_FAILED"}}));
  // The callback must not run at all, and this can only be shown by waiting longer than its delay.
  // The flag checked afterwards tells the same: no shutdown was asked for.
  outlast_an_exit_timer();
  EXPECT_FALSE(exited);
  EXPECT_FALSE(SHUTDOWN_REQUESTED.load());
}

// ---- commands ----------------------------------------------------------------------

TEST_F(Slots, ApplyCommandExitsTheApplicationAfterTheReply) {
  put_release("stage", "0.1.15");
  // Names the data folder through the environment. The resolver passed below fails, so a
  // successful reply shows that the variable was used and the resolver's error did not matter.
  test::ScopedEnv data_dir("QUIBB_FH_DATA_DIR", dir.path().string());
  std::atomic<bool> exited{false};
  UpdateActionEdges edges;
  // Takes the branch for signed builds, the one that reaches the verifier and the launcher.
  edges.build_signed = [] { return true; };
  edges.verifier = &verifier;
  edges.launcher = &launcher;
  const auto start = Clock::now();
  Clock::time_point exited_at;
  auto reply = update_apply_blocking([]() -> Result<fs::path> { return fail("no shell folder"); },
                                     [&](int) { exited_at = Clock::now(); exited = true; }, edges);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ((*reply)["action"], "restart");
  EXPECT_TRUE(SHUTDOWN_REQUESTED.load());
  // The application must outlive the reply, or the window that asked for the update would never
  // receive it.
  EXPECT_FALSE(exited.load());
  test::wait_until([&] { return exited.load(); });
  ASSERT_TRUE(exited.load());
  EXPECT_GE(exited_at - start, std::chrono::milliseconds(400));
}

TEST_F(Slots, RefusedActionKeepsTheApplicationRunning) {
  // The job folder makes the action refuse before it looks at a release, so no slots are needed.
  fs::create_directories(dir.path() / "jobs/job-1");
  test::ScopedEnv data_dir("QUIBB_FH_DATA_DIR", dir.path().string());
  std::atomic<bool> exited{false};
  UpdateActionEdges edges;
  edges.build_signed = [] { return true; };
  edges.verifier = &verifier;
  edges.launcher = &launcher;
  auto reply = update_rollback_blocking([]() -> Result<fs::path> { return fail("unused"); },
                                        [&](int) { exited = true; }, edges);
  EXPECT_EQ(reply.error(), "UPDATE_ACTIVE_JOB");
  // A refused action must not end the application, so the test waits past the time at which an
  // exit would have come.
  outlast_an_exit_timer();
  EXPECT_FALSE(exited);
  EXPECT_FALSE(SHUTDOWN_REQUESTED.load());
  // The refusal comes before availability is turned off, so the worker stays as its owner left it.
  EXPECT_FALSE(fs::exists(dir.path() / "availability.json"));
}

TEST_F(Slots, UnsignedBuildRepliesWithThePlaceholderAndExits) {
  test::ScopedEnv data_dir("QUIBB_FH_DATA_DIR", dir.path().string());
  std::atomic<bool> exited{false};
  UpdateActionEdges edges;
  // The verifier and the launcher are left unset, as an unsigned build answers without either.
  edges.build_signed = [] { return false; };
  auto reply = update_repair_blocking([]() -> Result<fs::path> { return fail("unused"); },
                                      [&](int) { exited = true; }, edges);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["channel"], "Private");
  // The placeholder reply touches nothing on disk; not even the release folder is created.
  EXPECT_FALSE(fs::exists(release()));
  // The exit follows this reply too, although no installer was started.
  test::wait_until([&] { return exited.load(); });
  EXPECT_TRUE(exited.load());
}

TEST(ExitAfterUpdate, TheReplyPassesAvailabilityGoesOffAndTheAppEndsLater) {
  TempDir dir;
  // Keeps a variable set in the surrounding environment from overriding the folder that the
  // resolver returns.
  test::ScopedEnv no_override("QUIBB_FH_DATA_DIR", std::nullopt);
  write_file(dir.path() / "availability.json", R"({"available": true})");
  std::atomic<int> code{-1};
  std::atomic<bool> exited{false};
  Clock::time_point exited_at;
  const json reply{{"ok", true}, {"status", "installer_started"}};
  const auto started = Clock::now();
  auto out = exit_after_update([&]() -> Result<fs::path> { return dir.path(); },
                               [&](int c) {
                                 exited_at = Clock::now();
                                 code = c;
                                 exited = true;
                               },
                               reply);
  ASSERT_TRUE(out.has_value()) << out.error();
  // When the off state could be stored, the reply comes back exactly as given, with no field
  // added.
  EXPECT_EQ(*out, reply);
  EXPECT_TRUE(SHUTDOWN_REQUESTED.load());
  EXPECT_EQ(json::parse(read_file(dir.path() / "availability.json"))["available"], false);
  EXPECT_FALSE(exited.load());
  test::wait_until([&] { return exited.load(); });
  ASSERT_TRUE(exited.load());
  EXPECT_EQ(code.load(), 0);
  // The start is taken before the call, so the whole delay must lie between the two times.
  EXPECT_GE(exited_at - started, kExitDelay);
  // These tests do not use the Slots fixture and its TearDown, so each lowers the process-wide
  // flag itself.
  SHUTDOWN_REQUESTED.store(false);
}

TEST(ExitAfterUpdate, AnOffThatCannotBeStoredIsInTheReplyAndTheAppStillEnds) {
  TempDir dir;
  test::ScopedEnv no_override("QUIBB_FH_DATA_DIR", std::nullopt);
  // The folder cannot be replaced by a file while something is inside it, so the off state cannot
  // be stored.
  fs::create_directories(dir.path() / "availability.json" / "in-the-way");
  std::atomic<bool> exited{false};
  const json reply{{"ok", true}, {"status", "installer_started"}};
  auto out = exit_after_update([&]() -> Result<fs::path> { return dir.path(); }, [&](int) { exited = true; }, reply);
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_TRUE(out->contains("availability_error")) << out->dump(2);
  EXPECT_FALSE((*out)["availability_error"].get<std::string>().empty());
  // With the error taken out, the rest must equal the reply passed in: one key is added and the
  // others are left alone.
  json rest = *out;
  rest.erase("availability_error");
  EXPECT_EQ(rest, reply);
  EXPECT_TRUE(SHUTDOWN_REQUESTED.load());
  // The installer is already running by this point in real use, so a failed write must not keep
  // the application open.
  test::wait_until([&] { return exited.load(); });
  EXPECT_TRUE(exited.load());
  SHUTDOWN_REQUESTED.store(false);
}

TEST(ExitAfterUpdate, DataDirectoryUnresolvableSkipsTheAvailabilityWrite) {
  test::ScopedEnv no_override("QUIBB_FH_DATA_DIR", std::nullopt);
  std::atomic<bool> exited{false};
  const json reply = {{"ok", true}};
  // Without a data folder there is nowhere to store the off state. Unlike a failed write, this
  // adds no error to the reply, and the exit still follows.
  auto out = exit_after_update([]() -> Result<fs::path> { return fail("gone"); }, [&](int) { exited = true; }, reply);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, reply);
  test::wait_until([&] { return exited.load(); });
  EXPECT_TRUE(exited.load());
  SHUTDOWN_REQUESTED.store(false);
}

}  // namespace
}  // namespace qfh
