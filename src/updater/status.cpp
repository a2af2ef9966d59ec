/*
 * Turns the stored update state into what the UI shows. One of eight fixed UI states is chosen
 * from the stored ui or phase, and the report adds versions, flags, hash and signing details to
 * it. A failed update whose target the running version has already reached is shown as up to date,
 * while the file itself is left alone. An unsigned build gets a fixed reply before the data folder
 * is even resolved.
 */
#include "updater/status.h"

#include "base/json_members.h"
#include "base/text.h"
#include "core/update_state.h"
#include "updater/manifest.h"
#include "updater/release.h"
#include "updater/signature.h"

namespace qfh {

namespace {

// A missing member, or one of another type such as 1 or "true", counts as false; the type check
// comes first because get<bool> throws on a non-boolean.
bool stored_flag(const json& state, std::string_view key) {
  const json* value = json_member(state, key);
  return value && value->is_boolean() && value->get<bool>();
}

}  // namespace

// The order is part of the contract: entry 0 is the fallback, and update_ui_state picks entries by
// position. The table is static, so references handed out stay valid.
const std::array<UpdateUiState, 8>& update_ui_states() {
  static const std::array<UpdateUiState, 8> states = {{
      {0, "up_to_date", "Up to date", "Check for update"},
      {1, "update_available", "Update available", "Download update"},
      {2, "downloading", "Downloading update", "Downloading..."},
      {3, "checking", "Checking update", "Checking..."},
      {4, "ready_to_restart", "Ready to restart", "Install and restart"},
      {5, "failed", "Update failed", "Try again"},
      {6, "restoring", "Restoring previous version", "Restoring..."},
      {7, "restart_required", "Restart required", "Restart now"},
  }};
  return states;
}

const UpdateUiState& ui_state_named(std::string_view name) {
  for (const auto& state : update_ui_states())
    if (state.name == name) return state;
  return update_ui_states()[0];
}

const UpdateUiState& update_ui_state(const json& state) {
  const auto& states = update_ui_states();
  if (const json* ui = json_member(state, "ui"); ui && ui->is_string()) {
    const auto& text = ui->get_ref<const std::string&>();
    // Starts at 1, so a stored "up_to_date" does not settle the matter and the phase is still
    // asked: ui "up_to_date" with phase "verifying" gives entry 3, "checking".
    for (std::size_t i = 1; i < states.size(); ++i)
      if (states[i].name == text) return states[i];
  }
  if (const json* phase = json_member(state, "phase"); phase && phase->is_string()) {
    // The numbers are positions in update_ui_states. The two health phases differ: one after a
    // rollback shows as restoring, one after an update as restart required. A phase not listed
    // here, such as "idle", ends at entry 0.
    static const std::array<std::pair<std::string_view, int>, 11> kByPhase = {{
        {"update_available", 1},
        {"downloading", 2},
        {"checking", 3},
        {"verifying", 3},
        {"ready", 4},
        {"downloaded", 4},
        {"failed", 5},
        {"rolling_back", 6},
        {"rollback_pending_health", 6},
        {"applying", 7},
        {"update_pending_health", 7},
    }};
    const auto& text = phase->get_ref<const std::string&>();
    for (const auto& [name, index] : kByPhase)
      if (name == text) return states[static_cast<std::size_t>(index)];
  }
  return states[0];
}

json update_status_report(const std::filesystem::path& data_dir, std::string_view running_version) {
  const json state = load_update_state(data_dir);
  const std::optional<std::string> target = state_target_version(state);
  // With a failed target of 1.4.0, running 1.4.0 or 1.5.0 sets the failure aside, while 1.3.9
  // keeps it visible. Without a target version the failure stays visible.
  const bool set_aside = update_state_failed(state) && target &&
                         compare_versions(running_version, *target) != std::strong_ordering::less;
  const UpdateUiState& ui = set_aside ? update_ui_states()[0] : update_ui_state(state);

  json phase = set_aside ? json("idle") : json_member_or_null(state, "phase");
  if (!set_aside && json_member(state, "phase") == nullptr) phase = "idle";

  bool below_minimum = false;
  if (const json* minimum = json_member(state, "minimum_supported_version");
      minimum && minimum->is_string()) {
    const auto& text = minimum->get_ref<const std::string&>();
    // A blank minimum means there is none, and running exactly the minimum is not below it.
    below_minimum = !trim_unicode(text).empty() &&
                    compare_versions(running_version, text) == std::strong_ordering::less;
  }

  json sha = nullptr;
  // The hash of the available release wins over the verified one; with neither, the report holds
  // null.
  if (const json* available = json_member(state, "available_sha256")) sha = *available;
  else if (const json* verified = json_member(state, "verified_sha256")) sha = *verified;

  const std::vector<std::string> hosts = allowed_release_hosts();
  // Setting a failure aside changes the phase, the UI texts, available_version and error; the
  // flags, error_detail and hash still come from the stored state.
  return json{{"ok", true},
              {"schema", kManifestSchema},
              {"implementation_version", running_version},
              {"phase", phase},
              {"ui", ui.name},
              {"phrase", ui.phrase},
              {"action", ui.action_label},
              {"available_version",
               set_aside ? json(nullptr) : json_member_or_null(state, "available_version")},
              {"mandatory", stored_flag(state, "mandatory")},
              {"error", set_aside ? json(nullptr) : json_member_or_null(state, "error")},
              {"error_detail", json_member_or_null(state, "error_detail")},
              {"committed", stored_flag(state, "committed")},
              {"availability_forced_off", stored_flag(state, "availability_forced_off")},
              {"blocks_claim", update_blocks_work(state, running_version)},
              {"below_minimum", below_minimum},
              {"details",
               {{"sha256", sha},
                {"publisher", expected_signer_subject()},
                {"authenticode_required", true},
                {"architecture", kArchitecture},
                {"allowed_release_hosts", hosts}}}};
}

// The UI texts repeat entry 0 of update_ui_states as literals, so a change there has to be made
// here too.
json private_channel_status() {
  return json{{"ok", true},           {"ui", "up_to_date"},
              {"phrase", "Up to date"}, {"action", "Check for update"},
              {"channel", "Private"},   {"public_manifest_checked", false},
              {"blocks_claim", false}};
}

Result<json> update_status(const AppDataDirFn& app_data_dir, const BuildSignedFn& build_signed) {
  if (!build_signed()) return private_channel_status();
  auto dir = resolve_data_dir(app_data_dir);
  if (!dir) return fail(dir.error());
  json report = update_status_report(*dir, kRunningVersion);
  report["channel"] = build_signed() ? "Production" : "Private";
  return report;
}

Result<json> update_status(const AppDataDirFn& app_data_dir) {
  return update_status(app_data_dir, [] { return running_build_signed(); });
}

}  // namespace qfh
