/*
 * Settles at program start whatever an earlier update left in the saved state.
 * startup_update_health_check probes the data folder, then reconcile_update_on_startup replaces a
 * state without schema and lets the saved phase and the running version choose the outcome: offer
 * the download again, check health and commit, roll back, mark as failed, or stay idle. Each step
 * is saved before the next one begins, so a start that dies midway leaves a phase the next start
 * can act on. A rollback launches the previous installer, after which the process shuts itself
 * down.
 */
#include "updater/startup.h"

#include <mutex>

#include "availability/availability.h"
#include "base/json_members.h"
#include "core/flags.h"
#include "core/state_files.h"
#include "core/update_state.h"
#include "updater/check.h"
#include "updater/download.h"
#include "updater/manifest.h"
#include "updater/status.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUpdateHealthFailed = "UPDATE_HEALTH_FAILED";
constexpr std::string_view kUpdateRollbackUnverified = "UPDATE_ROLLBACK_UNVERIFIED";
constexpr std::string_view kUpdateApplyInterrupted = "UPDATE_APPLY_INTERRUPTED";

// Anything but a boolean true, such as a missing key, the text "true" or a state that is no
// object, counts as false.
bool is_true(const json& state, std::string_view key) {
  if (!state.is_object()) return false;
  const auto it = state.find(key);
  return it != state.end() && it->is_boolean() && it->get<bool>();
}

// A missing or non-text phase reads as idle, so a damaged state starts no update work.
std::string phase_of(const json& state) {
  if (!state.is_object()) return std::string(update_phase::kIdle);
  const auto it = state.find("phase");
  return it != state.end() && it->is_string() ? it->get<std::string>() : std::string(update_phase::kIdle);
}

// Returns an error even when the marking succeeds, so the start-up reply has ok false. The
// interrupted-apply path differs: it replies with action "failed" as a normal result.
Result<json> failed_for_health(const fs::path& data_dir) {
  if (Status marked = mark_update_failed(data_dir, kUpdateHealthFailed); !marked) return fail(marked.error());
  return fail(std::string(kUpdateHealthFailed));
}

}  // namespace

// The first five flags must be true and the last must be false, so {true, true, true, true, true,
// false} is the one healthy combination.
bool UpdateHealthReport::healthy() const {
  return flags[0] && flags[1] && flags[2] && flags[3] && flags[4] && !flags[5];
}

bool identity_file_sound(const fs::path& data_dir) {
  const fs::path path = worker_identity_path(data_dir);
  std::error_code ec;
  (void)fs::status(path, ec);
  // A path whose status cannot be read, as when no identity has been stored yet, counts as sound.
  // The result is false just when the status was read and read_state_file then rejects the file.
  if (ec) return true;
  return read_state_file(path).has_value();
}

UpdateHealthReport probe_update_health(const fs::path& data_dir, bool identity_sound, bool flag4, bool flag5) {
  UpdateHealthReport report;
  std::error_code ec;
  // Opening the listing is the probe itself: ec is set when the data folder cannot be read, and
  // flag 1 is then false.
  fs::directory_iterator listing(data_dir, ec);
  report.flags = {true, !ec, identity_sound, flag4, flag5, false};
  return report;
}

// Returns Ok without moving anything when the slot holds no regular installer file, no readable
// valid manifest or another version. With "0.1.14" committed, a staged "0.1.15" stays where it is.
// An error can therefore come only from replace_slot.
Status promote_stage_to_current(const fs::path& data_dir, std::string_view committed_version) {
  const fs::path stage = release_dir(data_dir) / kStageSlot;
  const fs::path current = release_dir(data_dir) / kCurrentSlot;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(stage / kInstallerFile, ec))) return {};
  // "stage" may hold another release than the one just committed (after a repair).
  const std::optional<json> stored = read_slot_manifest(stage);
  if (!stored) return {};
  auto manifest = validate_release_manifest(*stored);
  if (!manifest || manifest->version != committed_version) return {};
  return replace_slot(stage, current);
}

Result<json> rollback_to_previous_release(const fs::path& data_dir, SignatureVerifier& verifier,
                                          InstallerLauncher& launcher, std::string_view reason) {
  // The phase is saved before the slot is examined, so each error return below leaves kRollingBack
  // on disk for the next start to settle.
  Status marked = change_update_state(data_dir, [&](json& state) {
    state["phase"] = update_phase::kRollingBack;
    state["ui"] = "restoring";
    state["error"] = reason;
  });
  if (!marked) return fail(marked.error());

  const fs::path slot = release_dir(data_dir) / kRollbackSlot;
  const std::optional<json> stored = read_slot_manifest(slot);
  if (!stored) return fail(std::string(kUpdateRollbackUnverified));
  auto manifest = validate_release_manifest(*stored);
  if (!manifest) return fail(std::string(kUpdateRollbackUnverified));
  // The stored package passes the same digest, signature and slot checks as a new one, and any
  // failure is reported as kUpdateRollbackUnverified, whatever its cause.
  auto installer = ready_package_path(slot, manifest->sha256);
  if (!installer) return fail(std::string(kUpdateRollbackUnverified));
  if (!verify_update_package(*installer, *manifest, verifier))
    return fail(std::string(kUpdateRollbackUnverified));

  // The target has to be saved before the launch. Going back from 0.1.15 to 0.1.14 makes 0.1.14
  // the target, and the restored program recognises itself by finding target equal to running.
  Status targeted =
      change_update_state(data_dir, [&](json& state) { state["target_version"] = manifest->version; });
  if (!targeted) return fail(targeted.error());
  if (Status launched = launcher.launch_installer(*installer, installer_args()); !launched)
    return fail(launched.error());
  return json{{"ok", true},
              {"action", "rollback"},
              {"version", manifest->version},
              {"reason", reason},
              {"phrase", ui_state_named("restoring").phrase}};
}

namespace {

// The reconcile from the state as loaded (a state without schema already replaced).
Result<json> reconcile_from_state(const fs::path& data_dir, const json& state, std::string_view running,
                                  const UpdateHealthReport& report, SignatureVerifier& verifier,
                                  InstallerLauncher& launcher) {
  const std::string phase = phase_of(state);
  const std::string target = json_member_text(state, "target_version");
  const std::string previous = json_member_text(state, "previous_version");

  // The interrupted download is not continued: its scratch files are removed and the update is
  // offered again from the start.
  if (phase == update_phase::kDownloading) {
    clear_update_scratch(data_dir);
    Status saved = change_update_state(data_dir, [](json& s) {
      s["phase"] = update_phase::kUpdateAvailable;
      s["ui"] = "update_available";
    });
    if (!saved) return fail(saved.error());
    return json{{"action", "resume_download_required"}, {"phrase", ui_state_named("update_available").phrase}};
  }

  if (phase == update_phase::kApplying || phase == update_phase::kRollingBack) {
    // The running version shows how far the installer got. With previous 0.1.13 and target 0.1.14,
    // running 0.1.14 goes on to the health check, running 0.1.13 while applying means the install
    // did not take and is rolled back, and any other version is marked as failed. A rollback that
    // did not reach its target is also marked as failed, not tried again.
    if (!target.empty() && target == running) {
      Status saved = change_update_state(data_dir, [&](json& s) {
        s["phase"] = phase == update_phase::kRollingBack ? update_phase::kRollbackPendingHealth
                                                         : update_phase::kUpdatePendingHealth;
        s["ui"] = "checking";
      });
      if (!saved) return fail(saved.error());
    } else if (phase == update_phase::kApplying && !previous.empty() && previous == running) {
      return rollback_to_previous_release(data_dir, verifier, launcher, "install_or_startup_failed");
    } else {
      if (Status marked = mark_update_failed(data_dir, kUpdateApplyInterrupted); !marked)
        return fail(marked.error());
      return json{{"action", "failed"},
                  {"error", kUpdateApplyInterrupted},
                  {"phrase", ui_state_named("failed").phrase}};
    }
  }

  // Loaded afresh because the branch above may just have saved a pending phase, while the state
  // parameter still holds the old one.
  const std::string pending = phase_of(load_update_state(data_dir));
  if (pending == update_phase::kUpdatePendingHealth || pending == update_phase::kRollbackPendingHealth) {
    const bool update = pending == update_phase::kUpdatePendingHealth;
    const json current = load_update_state(data_dir);
    // A set health_attempted without a commit means an earlier start began this check and never
    // finished it. For an update that counts as a crash on first boot; a committed state makes the
    // old mark irrelevant.
    const bool first_check = !is_true(current, "health_attempted") || is_true(current, "committed");
    if (!first_check) {
      if (update) return rollback_to_previous_release(data_dir, verifier, launcher, "first_boot_crash");
      return failed_for_health(data_dir);
    }
    // The mark is saved before the report is judged. If the program dies between here and the
    // commit, the next start finds it and does not repeat the check.
    Status marked = change_update_state(data_dir, [](json& s) { s["health_attempted"] = true; });
    if (!marked) return fail(marked.error());
    // A failed update is rolled back, but a failed rollback is only marked as failed, so two bad
    // releases cannot send the program round in a loop.
    if (!report.healthy()) {
      if (update) return rollback_to_previous_release(data_dir, verifier, launcher, kUpdateHealthFailed);
      return failed_for_health(data_dir);
    }
    // The running version is healthy whatever the slots say: a failed promotion does
    // not stop the commit, and the reply carries it.
    Status promoted;
    // A completed rollback skips promotion, since the stage slot does not hold the release it
    // restored.
    if (update)
      promoted =
          promote_stage_to_current(data_dir, json_member_text(load_update_state(data_dir), "target_version"));
    clear_update_scratch(data_dir);
    // Clearing health_attempted together with the commit gives the next update a first check of
    // its own.
    Status committed = change_update_state(data_dir, [](json& s) {
      s["phase"] = update_phase::kIdle;
      s["ui"] = "up_to_date";
      s["committed"] = true;
      s["update_committed"] = true;
      s["health_attempted"] = false;
      s["error"] = nullptr;
    });
    if (!committed) return fail(committed.error());
    json reply{{"action", "committed"},
               {"update_committed", true},
               {"version", running},
               {"phrase", ui_state_named("up_to_date").phrase}};
    put_write_error(reply, kPromoteError, promoted);
    return reply;
  }

  {
    // One lock covers load, comparison and save, so no other holder of this mutex can change the
    // state between the test and the write.
    std::unique_lock lock(update_state_mutex());
    json now = load_update_state(data_dir);
    const std::optional<std::string> failed_target = state_target_version(now);
    // A failure is dropped once the running version has reached or passed it. A failed 0.1.14 is
    // retired when 0.1.14 or 0.1.15 runs, and stays on record under 0.1.13.
    if (update_state_failed(now) && failed_target &&
        compare_versions(running, *failed_target) != std::strong_ordering::less) {
      if (!now.is_object()) now = default_update_state();
      retire_failed_update(now);
      if (Status saved = save_update_state(data_dir, now); !saved) return fail(saved.error());
      const auto last = now.find("last_failed_version");
      return json{{"action", "idle"},
                  {"retired_failed_version", last != now.end() ? *last : json(nullptr)},
                  {"phrase", ui_state_named("up_to_date").phrase}};
    }
  }
  return json{{"action", "idle"}, {"phrase", update_ui_state(load_update_state(data_dir)).phrase}};
}

}  // namespace

Result<json> reconcile_update_on_startup(const fs::path& data_dir, std::string_view running,
                                         const UpdateHealthReport& report, SignatureVerifier& verifier,
                                         InstallerLauncher& launcher) {
  json state;
  Status replaced;
  {
    // The lock ends with this block because reconcile_from_state takes the same mutex itself.
    std::lock_guard lock(update_state_mutex());
    state = load_update_state(data_dir);
    std::error_code ec;
    const bool has_schema = state.is_object() && state.contains("schema");
    // The default is written only over an existing file; a first start without a state file
    // creates none here.
    if (!has_schema && fs::exists(update_state_path(data_dir), ec)) {
      state = default_update_state();
      replaced = save_update_state(data_dir, state);
    }
  }
  // A state that could not be replaced still goes on as the default; the reply says
  // so, and the next start-up replaces it again.
  auto reply = reconcile_from_state(data_dir, state, running, report, verifier, launcher);
  if (reply) put_write_error(*reply, kStateError, replaced);
  return reply;
}

json startup_update_health_check(const fs::path& data_dir, const StartupEdges& edges) {
  PowerShellSignatureVerifier default_verifier;
  DetachedInstallerLauncher default_launcher;
  // The defaults are locals of this function, so the references stay valid for the whole reconcile
  // and no longer.
  SignatureVerifier& verifier = edges.verifier ? *edges.verifier : default_verifier;
  InstallerLauncher& launcher = edges.launcher ? *edges.launcher : default_launcher;

  const bool sound = identity_file_sound(data_dir);
  const UpdateHealthReport report = probe_update_health(data_dir, sound, true, true);
  auto reply = reconcile_update_on_startup(data_dir, kRunningVersion, report, verifier, launcher);
  if (!reply) return json{{"ok", false}, {"error", reply.error()}};
  const auto action = reply->find("action");
  // After a rollback the installer has already been launched, so this process has to make way for
  // it. Replies with other actions are returned unchanged and the program keeps running.
  if (action != reply->end() && action->is_string() &&
      (action->get_ref<const std::string&>() == "rollback" || action->get_ref<const std::string&>() == "restart")) {
    SHUTDOWN_REQUESTED.exchange(true);
    // The process ends either way; a failed off-write is in the reply.
    put_availability_error(*reply, write_availability(data_dir, false));
    // If the exit cannot be scheduled, this error replaces the whole reply, including the
    // rollback's details, although the shutdown request stays set.
    if (Status started = start_delayed_exit(edges.process_exit); !started)
      return json{{"ok", false}, {"error", started.error()}};
  }
  return *reply;
}

json startup_update_health_check(const fs::path& data_dir) {
  return startup_update_health_check(data_dir, StartupEdges{});
}

}  // namespace qfh
