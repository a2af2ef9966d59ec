/*
 * Builds the argument prefix that runs a program under WSL with a library path, and measures free
 * space for a path that may not exist yet.
 */
#include "core/job_env.h"

#include "core/wsl_bridge.h"
#include "platform/platform.h"

namespace qfh {

std::vector<std::string> blender_env_prefix(const std::string& distro, const std::string& lib_dir) {
  return wsl_exec_args(distro, {"env", "LD_LIBRARY_PATH=" + lib_dir});
}

Result<std::uint64_t> disk_free_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path asked = path;
  if (!std::filesystem::exists(std::filesystem::status(path, ec))) {
    // A bare file name has an empty parent, so the current directory is asked instead.
    asked = path.parent_path();
    if (asked.empty()) asked = ".";
  }
  auto free = platform::disk_free_bytes(asked);
  if (!free) return fail("disk_query_failed");
  return *free;
}

}  // namespace qfh
