/*
 * Small wrappers over std::filesystem that take errors through an error_code instead of throwing;
 * a failed lookup reads as absent, and status or symlink_status decides whether links are
 * followed.
 */
#include "core/files.h"

#include <system_error>

namespace qfh {

namespace fs = std::filesystem;

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool is_regular_unfollowed(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

}  // namespace qfh
