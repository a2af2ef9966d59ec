#include "core/state_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "core/child_process.h"
#include "core/state_files.h"
#include "platform/platform.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

// The folder locks this thread holds, keyed by the folder's device and inode so
// that two spellings of one folder are one lock.
struct HeldLock {
  dev_t dev;
  ino_t ino;
  int depth;
  platform::FileLock lock;
};

std::vector<HeldLock>& held_locks() {
  thread_local std::vector<HeldLock> held;
  return held;
}

HeldLock* find_held(dev_t dev, ino_t ino) {
  for (HeldLock& entry : held_locks())
    if (entry.dev == dev && entry.ino == ino) return &entry;
  return nullptr;
}

// The innermost watch of this thread; null when none lives.
StateLockWatch*& current_watch() {
  thread_local StateLockWatch* watch = nullptr;
  return watch;
}

}  // namespace

StateLockWatch::StateLockWatch() : outer_(current_watch()) { current_watch() = this; }

StateLockWatch::~StateLockWatch() {
  current_watch() = outer_;
  // What this one met stays met for the run around it.
  if (outer_) outer_->busy_.insert(outer_->busy_.end(), busy_.begin(), busy_.end());
}

bool StateLockWatch::busy_at(dev_t dev, ino_t ino) const {
  for (const auto& [d, i] : busy_)
    if (d == dev && i == ino) return true;
  return outer_ && outer_->busy_at(dev, ino);
}

bool StateLockWatch::met_any_busy() const { return !busy_.empty() || (outer_ && outer_->met_any_busy()); }

bool StateLockWatch::met_busy(const fs::path& folder) const {
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && busy_at(st.st_dev, st.st_ino);
}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  if (this != &other) {
    release();
    dev_ = other.dev_;
    ino_ = other.ino_;
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

StateLock::~StateLock() { release(); }

void StateLock::release() {
  if (!std::exchange(active_, false)) return;
  auto& held = held_locks();
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (it->dev != dev_ || it->ino != ino_) continue;
    if (--it->depth == 0) held.erase(it);  // closes the lock file: the lock goes
    return;
  }
}

fs::path state_folder_of(const fs::path& file) {
  return file.parent_path();
}

Result<StateLock> lock_state_folder(const fs::path& folder) {
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return StateLock();
    return fail(os_message(errno));
  }
  if (HeldLock* entry = find_held(st.st_dev, st.st_ino)) {
    ++entry->depth;
    return StateLock(st.st_dev, st.st_ino);
  }
  StateLockWatch* watch = current_watch();
  if (watch && watch->busy_at(st.st_dev, st.st_ino)) return fail(std::string(kStateLockBusy));
  const fs::path lock_path = dir / kStateLockFile;
  // Only a regular file is a lock file: a FIFO, socket or device left at the name goes
  // (the opener removes a link itself), so no write in the folder is held up by it.
  struct stat entry {};
  if (::lstat(lock_path.c_str(), &entry) == 0 && !S_ISREG(entry.st_mode) && !S_ISLNK(entry.st_mode) &&
      !S_ISDIR(entry.st_mode))
    (void)::unlink(lock_path.c_str());
  auto lock = platform::lock_file_exclusive(lock_path, kStateLockWait);
  if (!lock && lock.error() == platform::kLockBusy) {
    if (watch) watch->busy_.emplace_back(st.st_dev, st.st_ino);
    return fail(std::string(kStateLockBusy));
  }
  if (!lock && lock.error() == platform::kLockUnusable) return fail(std::string(kStateLockUnusable));
  if (!lock && lock.error() == platform::kLockReadOnly) return fail(std::string(kDataDirReadOnly));
  if (!lock && lock.error() == platform::kLockNoSpace) return fail(std::string(kInsufficientDisk));
  if (!lock) return fail(lock.error());
  held_locks().push_back(HeldLock{st.st_dev, st.st_ino, 1, std::move(*lock)});
  return StateLock(st.st_dev, st.st_ino);
}

}  // namespace qfh
