#pragma once
// Hostile entries at a state file's name (a FIFO, an oversized file, a link leading
// out of the data directory) and the checks that what lies outside stays as it was.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "support/test_env.h"

namespace qfh::test {

enum class Hostile { fifo, huge_file, link_out };

inline const char* hostile_name(Hostile kind) {
  switch (kind) {
    case Hostile::fifo: return "fifo";
    case Hostile::huge_file: return "huge_file";
    case Hostile::link_out: return "link_out";
  }
  return "?";
}

// A file outside the data directory and what it held when it was made.
class OutsideFile {
 public:
  explicit OutsideFile(std::filesystem::path path, std::string bytes = R"({"token": "outside", "worker_id": "o"})")
      : path_(std::move(path)), bytes_(std::move(bytes)) {
    write_file(path_, bytes_);
    ::chmod(path_.c_str(), 0644);
    struct stat st {};
    ::stat(path_.c_str(), &st);
    mtime_ = st.st_mtim;
  }
  const std::filesystem::path& path() const { return path_; }
  // Same bytes, mode 0644 and modification time as when made.
  bool unchanged() const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return (st.st_mode & 07777) == 0644 && st.st_mtim.tv_sec == mtime_.tv_sec &&
           st.st_mtim.tv_nsec == mtime_.tv_nsec && read_file(path_) == bytes_;
  }

 private:
  std::filesystem::path path_;
  std::string bytes_;
  timespec mtime_{};
};

// Puts the hostile entry at `at` (its folder created): a FIFO, a sparse 100 MB file
// of zeros, or a link to `outside`.
inline bool make_hostile(Hostile kind, const std::filesystem::path& at, const std::filesystem::path& outside) {
  std::error_code ec;
  std::filesystem::create_directories(at.parent_path(), ec);
  std::filesystem::remove(at, ec);
  switch (kind) {
    case Hostile::fifo: return ::mkfifo(at.c_str(), 0600) == 0;
    case Hostile::huge_file: {
      const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      const bool sized = ::ftruncate(fd, 100LL << 20) == 0;
      ::close(fd);
      return sized;
    }
    case Hostile::link_out: std::filesystem::create_symlink(outside, at, ec); return !ec;
  }
  return false;
}

// Runs `call` on a thread and waits up to `limit` for it to end. When it does not,
// the call is stuck on the FIFO at `fifo`: its writing end is opened to release it,
// and the result is false.
inline bool ends_within(const std::function<void()>& call, const std::filesystem::path& fifo,
                        std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::packaged_task<void()> task(call);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  const bool ended = done.wait_for(limit) == std::future_status::ready;
  if (!ended) {
    // A reader blocked in open() gets the writer and then end of file; a writer
    // blocked in open() needs a reader.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
    char sink[65536];
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      if (r >= 0) (void)!::read(r, sink, sizeof sink);  // drains what a stuck writer sends
    }
    if (r >= 0) ::close(r);
  }
  runner.join();
  return ended;
}

}  // namespace qfh::test
