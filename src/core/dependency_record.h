#pragma once
// Render prerequisites: the dependency record ("dependency.json") and the pure
// tests over what wsl.exe and python3 print.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/state_files.h"
#include "core/wsl_output.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kDependencySchema = "quibb.framehopper-dependency.v1";

// ---- dependency record ---------------------------------------------------------
// The record is the JSON object itself, always with its four keys.
json default_dependency_config();
json load_dependency_config(const std::filesystem::path& data_dir);
Status save_dependency_config(const std::filesystem::path& data_dir, const json& config);
// The changes below go on past a failed save: what they return is right in memory and
// the file keeps its previous text until a later change saves it. A failed save goes
// to `went_on` as kDependencyRecordError (the first one under it stays).
json ensure_dependency_config(const std::filesystem::path& data_dir, WriteErrors& went_on);
std::string selected_distro(const std::filesystem::path& data_dir, WriteErrors& went_on);
// The record as one evaluation uses it, read once under the record's lock: stored with
// its defaults when there is none, and with "Ubuntu" when its distribution name is not
// one the node uses (ensure_dependency_config and selected_distro in one read).
json settle_dependency_config(const std::filesystem::path& data_dir, WriteErrors& went_on);
// select_wsl_distro_with over the record's distribution ("Ubuntu" without a data directory).
Result<std::string> select_wsl_distro(const std::optional<std::filesystem::path>& data_dir);
Result<json> record_restart_required(const std::filesystem::path& data_dir, bool required,
                                     const std::string& reason);
json clear_restart_required(const std::filesystem::path& data_dir, bool wsl_answered, WriteErrors& went_on);
bool contains_secret_words(const json& value);

}  // namespace qfh
