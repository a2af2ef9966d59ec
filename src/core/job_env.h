#pragma once
// What a render job needs of its surroundings: the Blender environment prefix and
// free disk space.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace qfh {

// wsl.exe arguments "-d", distro, "--exec", "env", "LD_LIBRARY_PATH=<lib_dir>"; the
// caller appends the program and its arguments.
std::vector<std::string> blender_env_prefix(const std::string& distro, const std::string& lib_dir);

// Bytes the calling user may still use on the volume of `path` (its parent when
// the path does not exist); "disk_query_failed" when the query fails.
Result<std::uint64_t> disk_free_bytes(const std::filesystem::path& path);

}  // namespace qfh
