#pragma once
// What a folder holds, as far as a write would show: for a test that something wrote nothing.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>

namespace qfh::test {

// Every entry below the folder with what shows a write: kind, size, inode, mtime.
using FolderSnapshot = std::map<std::string, std::tuple<int, std::uintmax_t, ino_t, long long>>;

inline FolderSnapshot folder_snapshot(const std::filesystem::path& root) {
  FolderSnapshot out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    out[std::filesystem::relative(entry.path(), root).string()] = {
        static_cast<int>(st.st_mode & S_IFMT), static_cast<std::uintmax_t>(st.st_size), st.st_ino,
        static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return out;
}

}  // namespace qfh::test
