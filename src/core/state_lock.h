#pragma once
// The lock of a folder of state files. One advisory lock per folder, held through
// "state-files.lock" in it (an empty file, no secret), serialises every write of a
// state file in that folder and every read-modify-write of the identity, between
// the threads of this process and between processes sharing the data directory.

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/data_dir_table.h"

namespace qfh {

// Held while the object lives. Re-entrant: a thread that holds a folder's lock takes
// it again at once (the lock goes with the outermost guard). A guard is released on
// the thread that took it. Hold it for local file work only, never across a request
// or a child process.
class StateLock {
 public:
  StateLock() = default;
  StateLock(StateLock&& other) noexcept
      : dev_(other.dev_), ino_(other.ino_), active_(std::exchange(other.active_, false)) {}
  StateLock& operator=(StateLock&& other) noexcept;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();

 private:
  friend Result<StateLock> lock_state_folder(const std::filesystem::path& folder);
  StateLock(dev_t dev, ino_t ino) : dev_(dev), ino_(ino), active_(true) {}
  void release();

  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool active_ = false;
};

// Waits for the lock of the folder (the empty path: the working folder), at most
// kStateLockWait (core/child_process.h), then "state_lock_busy". A folder that does
// not exist holds nothing to guard: the guard is then empty. "state_lock_unusable"
// for a lock file that is not this user's regular file; the OS message when it
// cannot be opened or locked. Under a StateLockWatch, a folder whose lock was busy
// once fails "state_lock_busy" at once.
Result<StateLock> lock_state_folder(const std::filesystem::path& folder);

// Held on a thread by a run of many state writes that ends at a held lock (a worker
// tick), so that it waits one bound, not one per write: from the first wait for a
// folder's lock that ended "state_lock_busy", every later lock of that folder on
// this thread fails so at once, nothing written, until the watch goes. Watches nest:
// an inner one also honours what the outer ones met.
class StateLockWatch {
 public:
  StateLockWatch();
  ~StateLockWatch();
  StateLockWatch(const StateLockWatch&) = delete;
  StateLockWatch& operator=(const StateLockWatch&) = delete;

  // A wait for the folder's lock ended busy on this thread while the watch lived.
  bool met_busy(const std::filesystem::path& folder) const;
  // A wait for any folder's lock ended busy on this thread while the watch lived.
  bool met_any_busy() const;

 private:
  friend Result<StateLock> lock_state_folder(const std::filesystem::path& folder);
  bool busy_at(dev_t dev, ino_t ino) const;

  StateLockWatch* outer_;
  std::vector<std::pair<dev_t, ino_t>> busy_;
};

// The folder whose lock guards a state file: the one holding it.
std::filesystem::path state_folder_of(const std::filesystem::path& file);

// Runs `fn` (which returns a Result or Status) under the folder's lock; the lock's
// error when it cannot be taken.
template <class Fn>
std::invoke_result_t<Fn> with_state_lock(const std::filesystem::path& folder, Fn&& fn) {
  auto lock = lock_state_folder(folder);
  if (!lock) return fail(lock.error());
  return std::forward<Fn>(fn)();
}

}  // namespace qfh
