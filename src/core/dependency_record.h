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
// the file keeps its previous text until a later change saves it. When save_error is
// given, the first failed save's error text lands there (it is left alone otherwise).
json ensure_dependency_config(const std::filesystem::path& data_dir, std::string* save_error = nullptr);
std::string selected_distro(const std::filesystem::path& data_dir, std::string* save_error = nullptr);
// The record as one evaluation uses it, read once under the record's lock: stored with
// its defaults when there is none, and with "Ubuntu" when its distribution name is not
// one the node uses (ensure_dependency_config and selected_distro in one read).
json settle_dependency_config(const std::filesystem::path& data_dir, std::string* save_error = nullptr);
// select_wsl_distro_with over the record's distribution ("Ubuntu" without a data directory).
Result<std::string> select_wsl_distro(const std::optional<std::filesystem::path>& data_dir);
Result<json> record_restart_required(const std::filesystem::path& data_dir, bool required,
                                     const std::string& reason);
json clear_restart_required(const std::filesystem::path& data_dir, bool wsl_answered,
                            std::string* save_error = nullptr);
bool contains_secret_words(const json& value);

}  // namespace qfh
