#pragma once
// What the UI shows of the updater: the eight UI states with their phrases and
// labels, the status report, and the private-channel placeholder.

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"
#include "core/state_files.h"

namespace qfh {

using json = nlohmann::json;

struct UpdateUiState {
  int index = 0;
  std::string_view name;
  std::string_view phrase;
  std::string_view action_label;
};

// Index order: up_to_date, update_available, downloading, checking,
// ready_to_restart, failed, restoring, restart_required.
const std::array<UpdateUiState, 8>& update_ui_states();
const UpdateUiState& ui_state_named(std::string_view name);

// The stored `ui` when it names one of states 1-7, else by `phase`, else up_to_date.
const UpdateUiState& update_ui_state(const json& state);

json update_status_report(const std::filesystem::path& data_dir, std::string_view running_version);

// The seven-member reply of every update command in a build not signed by the maker.
json private_channel_status();

// Placeholder in an unsigned build; else the report with "channel".
using BuildSignedFn = std::function<bool()>;
Result<json> update_status(const AppDataDirFn& app_data_dir, const BuildSignedFn& build_signed);
Result<json> update_status(const AppDataDirFn& app_data_dir);

}  // namespace qfh
