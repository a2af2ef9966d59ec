#pragma once
// Render prerequisites: the dependency record ("dependency.json") and the pure
// tests over what wsl.exe and python3 print.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kDependencySchema = "quibb.framehopper-dependency.v1";

// ---- dependency record ---------------------------------------------------------
// The record is the JSON object itself, always with its four keys.
json default_dependency_config();
json load_dependency_config(const std::filesystem::path& data_dir);
Status save_dependency_config(const std::filesystem::path& data_dir, const json& config);
json ensure_dependency_config(const std::filesystem::path& data_dir);
std::string selected_distro(const std::filesystem::path& data_dir);
bool is_canonical_distro(std::string_view name);
Result<json> record_restart_required(const std::filesystem::path& data_dir, bool required,
                                     const std::string& reason);
json clear_restart_required(const std::filesystem::path& data_dir, bool wsl_answered);
bool contains_secret_words(const json& value);

// ---- WSL and Python output tests -----------------------------------------------
bool wsl_output_says_installed(bool succeeded, std::string_view text);
bool mentions_restart(std::string_view text);
bool distro_listed_as_wsl2(std::string_view list_text, std::string_view distro);
bool python3_version_ok(bool succeeded, std::string_view out, std::string_view err);
// "-d", name, "-u", "root", "--exec"; or "distro_not_canonical".
Result<std::vector<std::string>> wsl_root_command_base(const std::string& distro);

}  // namespace qfh
