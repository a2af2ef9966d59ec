#pragma once
// The self-updater's one persistent record, "update-state.json" in the data
// directory's "release" folder: loading with a default, saving behind the secret
// guard, the updater's JSON writer, scratch removal, version comparison and the
// small readers of the record. The state is a JSON object carried whole, so keys
// an operation does not know survive every load and save.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/data_dir_table.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kUpdateStateSchema = "quibb.framehopper-update-state.v1";
inline constexpr std::string_view kUpdateSecretsInStaging = "UPDATE_SECRETS_IN_STAGING";

// UpdatePhase texts.
namespace update_phase {
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kBelowMinimum = "below_minimum";
inline constexpr std::string_view kUpdateAvailable = "update_available";
inline constexpr std::string_view kDownloading = "downloading";
inline constexpr std::string_view kVerifying = "verifying";
inline constexpr std::string_view kDownloaded = "downloaded";
inline constexpr std::string_view kApplying = "applying";
inline constexpr std::string_view kRollingBack = "rolling_back";
inline constexpr std::string_view kUpdatePendingHealth = "update_pending_health";
inline constexpr std::string_view kRollbackPendingHealth = "rollback_pending_health";
inline constexpr std::string_view kFailed = "failed";
}  // namespace update_phase

std::filesystem::path release_dir(const std::filesystem::path& data_dir);
std::filesystem::path update_state_path(const std::filesystem::path& data_dir);

// The seven-key default record (phase "idle", ui "up_to_date").
json default_update_state();

// The stored value as it is, whatever its keys; the default when the file is
// absent, unreadable, not UTF-8 or not JSON. Writes nothing.
json load_update_state(const std::filesystem::path& data_dir);

// "UPDATE_SECRETS_IN_STAGING" (nothing written) for a state holding secret
// material; else the result of write_update_json_atomic on the state file.
Status save_update_state(const std::filesystem::path& data_dir, const json& state);

// Parent folder, "<name>.tmp" created fresh and private, sorted two-space JSON, rename
// over the target (write_text_atomic, serialised with the folder's other writes), then
// the target's access list tightened whatever its name. The failing step's text.
Status write_update_json_atomic(const std::filesystem::path& path, const json& value);

// Removes the stage slot's partial installer, then "update-state.tmp"; errors ignored.
void clear_update_scratch(const std::filesystem::path& data_dir);

// The one lock around every load-change-save of the state in this process; never
// held across a request or a child process.
std::mutex& update_state_mutex();

// Under the lock: load (a stored value that is not an object becomes the default),
// apply `change`, save. The save's result.
Status change_update_state(const std::filesystem::path& data_dir, const std::function<void(json&)>& change);

// Scratch removed, then phase and ui "failed" and `error` the code; the save's result.
Status mark_update_failed(const std::filesystem::path& data_dir, std::string_view code);

// The runs of decimal digits in the text, in order; a run past 2^32 - 1 is left out.
std::vector<std::uint32_t> parse_version_numbers(std::string_view text);

// a against b by the numbers in the texts; a proper prefix is the smaller version.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// Whether the running version must not take work under this state.
bool update_blocks_work(const json& state, std::string_view running_version);

// Trimmed `target_version`, else trimmed `available_version`, when not blank.
std::optional<std::string> state_target_version(const json& state);

// `ui` or `phase` is "failed".
bool update_state_failed(const json& state);

}  // namespace qfh
