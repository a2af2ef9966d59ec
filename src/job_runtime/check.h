#pragma once
// The strict check of an unpacked Blender runtime: secret names, the binary, its
// version and digest, and the four library files.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qfh {

// "runtime" in the data directory.
std::filesystem::path runtime_folder(const std::filesystem::path& data_dir);
// ".stage-blender-4.1.1-linux-x64" in the runtime folder.
std::filesystem::path stage_marker_folder(const std::filesystem::path& data_dir);

struct RuntimeLibFile {
  std::string_view name;
  std::string_view sha256;
};
// The four library files in "lib", in check order, with their pins.
const std::array<RuntimeLibFile, 4>& runtime_lib_files();

// True when any entry at any depth has a secret file name (ASCII case ignored).
// Links are tested by name but never followed.
bool runtime_has_secret_files(const std::filesystem::path& folder);

// The binary path, or "blender_runtime_missing", "blender_runtime_version_mismatch",
// "blender_runtime_hash_mismatch". The version is read from the binary's folder name.
Result<std::filesystem::path> check_runtime_binary(const std::filesystem::path& binary,
                                                   std::string_view sha256, std::string_view version);

// "blender_runtime_missing" or "runtime_hash_mismatch:lib/<file name>".
Status check_runtime_libs(const std::filesystem::path& root);

// 64 lower-case hex characters, or the I/O error's text. Within the process a file's
// digest is reused while its device, inode, size, modification and change times
// are all unchanged; anything else reads it again.
Result<std::string> runtime_file_sha256(const std::filesystem::path& path);

}  // namespace qfh
