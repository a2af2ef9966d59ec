#pragma once
// The data directory and its JSON state files.

#include <cstdint>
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

// Largest state file read: the records are a few hundred bytes.
inline constexpr std::uint64_t kMaxStateFileBytes = 1 << 20;

// nullopt: no file there (metadata unreadable, links followed). Error: unreadable or
// not JSON; also a link, a FIFO or another entry that is not a regular file
// (kNotRegularFile) and a file over kMaxStateFileBytes (kFileTooLarge), neither of
// them read. Never blocks on what stands at the name.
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

// Refusal of a state folder in the data directory that is a link.
inline constexpr std::string_view kStateFolderLink = "state_folder_link";

// Makes sure `folder` (a folder the node writes in, inside the data directory) is a
// real folder, creating it when missing (and its parent, as create_directories
// would). A link at the name, whatever it points to, gives kStateFolderLink and is
// left alone; another entry that is not a folder gives the OS message for ENOTDIR.
Status ensure_state_folder(const std::filesystem::path& folder);

// "worker-identity.json" in the data directory exists (not read, not parsed).
bool has_worker_identity(const std::filesystem::path& data_dir);

}  // namespace qfh
