/*
 * Installs, repairs or rolls back a release from slot folders under the data directory.
 * apply_update drives it: it refuses while jobs exist, takes the node out of service, picks a slot
 * by mode, and checks that slot's manifest, package and version. Only then does it move slots,
 * record the new phase and start the installer. The first failing step ends the run with its
 * error, and steps already done stay done.
 */
#include "updater/apply.h"

#include "availability/availability.h"
#include "base/files.h"
#include "core/data_dir_table.h"
#include "core/update_state.h"
#include "platform/platform.h"
#include "updater/download.h"
#include "updater/status.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

// Only directories count as jobs; loose files are ignored, as is an entry whose status can't be
// read.
bool jobs_folder_busy(const fs::path& data_dir) {
  for (const auto& entry : read_dir_ok_entries(data_dir / kJobsFolder)) {
    std::error_code ec;
    if (fs::is_directory(entry.status(ec))) return true;
  }
  return false;
}

}  // namespace

Status replace_slot(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // A rename can't replace a folder that still has content, so the old slot goes first. Its error
  // is dropped because the rename below shows whether the way is free.
  fs::remove_all(to, ec);
  ec.clear();
  fs::rename(from, to, ec);
  if (!ec) return {};
  // Reached when the rename fails, for instance across file systems. The source is removed only
  // after a complete copy, so a failed copy leaves it whole.
  if (Status copied = copy_dir_recursive(from, to); !copied) return copied;
  fs::remove_all(from, ec);
  return {};
}

const std::vector<std::string>& installer_args() {
  static const std::vector<std::string> args = {"/S", "/UPDATE", "/R"};
  return args;
}

Status DetachedInstallerLauncher::launch_installer(const fs::path& installer, const std::vector<std::string>& args) {
  // The whole list is compared, so an extra, missing or reordered argument is refused before
  // anything starts.
  if (args != installer_args()) return fail(std::string(kUpdateCommandInjection));
  if (!is_regular_unfollowed(installer)) return fail("UPDATE_PACKAGE_MISSING");
  platform::SpawnOptions options;
  options.program = installer;
  options.args = args;
  options.capture_output = false;
  auto started = platform::spawn_detached(options);
  if (!started) return fail(started.error());
  return {};
}

Status copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fail(io_error_text(ec));
  fs::directory_iterator it(from, ec);
  if (ec) return fail(io_error_text(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(io_error_text(ec));
    // Reads the entry itself, not what a link points to; otherwise a link to a folder would be
    // entered and could lead outside the slot or round in a circle.
    const auto status = it->symlink_status(ec);
    if (ec) return fail(io_error_text(ec));
    const fs::path target = to / it->path().filename();
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      if (Status copied = copy_dir_recursive(it->path(), target); !copied) return copied;
    } else {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(io_error_text(ec));
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // this test keeps a partial copy from passing as a full one.
  if (ec) return fail(io_error_text(ec));
  return {};
}

Status move_current_to_rollback(const fs::path& data_dir) {
  const fs::path current = release_dir(data_dir) / kCurrentSlot;
  // Without an installer in the current slot, an existing rollback slot is kept, since
  // replace_slot would delete it first.
  if (!is_regular_unfollowed(current / kInstallerFile)) return {};
  return replace_slot(current, release_dir(data_dir) / kRollbackSlot);
}

fs::path source_slot(const fs::path& data_dir, UpdateActionMode mode) {
  const fs::path release = release_dir(data_dir);
  switch (mode) {
    case UpdateActionMode::Apply:
      return release / kStageSlot;
    case UpdateActionMode::Repair: {
      std::error_code ec;
      // Repair prefers the current slot and falls back to the staged one when current does not
      // exist.
      return fs::exists(fs::symlink_status(release / kCurrentSlot, ec)) ? release / kCurrentSlot
                                                                        : release / kStageSlot;
    }
    case UpdateActionMode::Rollback:
      return release / kRollbackSlot;
  }
  return release / kStageSlot;
}

Result<json> apply_update(const fs::path& data_dir, UpdateActionMode mode, SignatureVerifier& verifier,
                          InstallerLauncher& launcher, const UpdateSettings& settings) {
  // Tested before the first write, so a refusal for a running job changes nothing.
  if (jobs_folder_busy(data_dir)) return fail("UPDATE_ACTIVE_JOB");
  // Service goes off before the package is checked, and a later failure here does not switch it
  // back on.
  if (Status off = write_availability(data_dir, false); !off) return fail(off.error());
  if (Status forced = change_update_state(data_dir, [](json& state) { state["availability_forced_off"] = true; });
      !forced)
    return fail(forced.error());

  const fs::path slot = source_slot(data_dir, mode);
  const std::optional<json> stored = read_slot_manifest(slot);
  if (!stored) return fail(std::string(kManifestMissing));
  auto manifest = validate_release_manifest(*stored);
  if (!manifest) return fail(manifest.error());
  auto installer = ready_package_path(slot, manifest->sha256);
  if (!installer) return fail(installer.error());
  if (Status verified = verify_update_package(*installer, *manifest, verifier); !verified)
    return fail(verified.error());
  // The gate comes before any slot moves, so a refused apply leaves them alone.
  if (mode != UpdateActionMode::Rollback) {
    // The last argument is true only for Repair; Rollback skips the gate altogether.
    if (Status gate = version_gate(manifest->version, settings, mode == UpdateActionMode::Repair); !gate)
      return fail(gate.error());
  }
  if (mode == UpdateActionMode::Apply) {
    // Only Apply moves slots. With 1.2 in current and 1.3 staged, 1.2 ends up in rollback, while
    // the installer path still points into the untouched stage slot. Repair may be installing from
    // current, so moving it would break that path.
    if (Status moved = move_current_to_rollback(data_dir); !moved) return fail(moved.error());
  }
  const bool rollback = mode == UpdateActionMode::Rollback;
  // Written before the launch, so the state already names the target and previous versions when
  // the installer starts. If this write fails, nothing is launched.
  Status recorded = change_update_state(data_dir, [&](json& state) {
    state["availability_forced_off"] = true;
    state["phase"] = rollback ? update_phase::kRollingBack : update_phase::kApplying;
    state["ui"] = rollback ? "restoring" : "restart_required";
    state["target_version"] = manifest->version;
    state["previous_version"] = settings.current_version;
    state["committed"] = false;
    state["health_attempted"] = false;
  });
  if (!recorded) return fail(recorded.error());
  if (Status launched = launcher.launch_installer(*installer, installer_args()); !launched)
    return fail(launched.error());

  const UpdateUiState& restart = ui_state_named("restart_required");
  return json{{"ok", true},
              {"action", "restart"},
              {"ui", restart.name},
              {"version", manifest->version},
              {"phrase", restart.phrase},
              {"action_label", restart.action_label},
              {"installer_args", installer_args()}};
}

}  // namespace qfh
