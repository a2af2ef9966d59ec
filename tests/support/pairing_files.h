#pragma once
// Small file probes the pairing and identity tests share.

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/test_env.h"

namespace qfh::test {

// The permission bits of a file; 0 when it cannot be looked at.
inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline nlohmann::json read_json(const std::filesystem::path& path) {
  return nlohmann::json::parse(read_file(path));
}

}  // namespace qfh::test
