#pragma once
// File permission helpers for tests of private state files.

#include <sys/stat.h>

#include <filesystem>

namespace qfh::test {

// The permission bits of a path; kNoFile when it cannot be stat-ed.
inline constexpr unsigned kNoFile = 0xFFFFFFFF;
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kNoFile;
  return st.st_mode & 07777;
}

// Sets the process umask for the guard's lifetime.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

}  // namespace qfh::test
