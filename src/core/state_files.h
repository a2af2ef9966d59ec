#pragma once
// The data directory and its JSON state files.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kAppIdentifier = "com.quibb.framehopper";

// The window shell's per-user application-data folder for this application.
using AppDataDirFn = std::function<Result<std::filesystem::path>()>;

// QUIBB_FH_DATA_DIR when set (untrimmed; empty means the working folder, returned
// as "."), else the shell's folder. Creates the folder and its parents on every call.
Result<std::filesystem::path> resolve_data_dir(const AppDataDirFn& shell_app_data_dir);

// QUIBB_FH_DATA_DIR, else $APPDATA joined with the identifier, else "appdata_missing".
Result<std::filesystem::path> resolve_data_dir_headless();

// nullopt: no file there (metadata unreadable). Error: unreadable or not JSON.
Result<std::optional<json>> read_json_file(const std::filesystem::path& path);

// The state-file text: sorted keys, two-space indent, no final newline.
// Error text when the value cannot be rendered.
Result<std::string> state_file_text(const json& value);

// The temporary path of a write: the last extension replaced by "tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Writes through the temporary file and renames it over the target; secret-bearing
// targets are created private and hardened after the rename. Serialised with every
// other write in the target's folder, across threads and processes (core/state_lock.h).
Status write_json_atomic(const std::filesystem::path& path, const json& value);

// How write_text_atomic writes.
struct AtomicWrite {
  std::filesystem::path temp;  // the temporary file; empty: temp_path_for(target)
  bool owner_only = false;     // the temporary file is created with mode 0600
  bool harden = false;         // harden_secret_file_acl on the target after the rename
  bool flush_to_disk = false;  // fsync before the rename
};

// The one writer of state files. Creates the target's folder, then under the folder's
// lock creates the temporary file fresh (a leftover is removed, no link followed),
// writes the text and renames it over the target. Error: the OS message; a temporary
// file that was written but not renamed stays.
Status write_text_atomic(const std::filesystem::path& target, std::string_view text, const AtomicWrite& how = {});

// Writes every byte to the descriptor (retrying short writes). Error: the OS message.
Status write_all(int fd, std::string_view bytes);

// write_all, optionally fsync, and close. Error: the OS message of the first failing
// step (the descriptor is closed in every case).
Status write_all_and_close(int fd, std::string_view bytes, bool flush_to_disk = false);

// "worker-identity.json" in the data directory exists (not read, not parsed).
bool has_worker_identity(const std::filesystem::path& data_dir);

}  // namespace qfh
