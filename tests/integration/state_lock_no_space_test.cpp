// A data folder whose volume has no room for a new file (a tmpfs out of inodes, in a
// private mount namespace of a forked child): the state lock and the renewal's lock
// answer the disk's code, never the system's text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "core/state_files.h"
#include "core/state_lock.h"
#include "platform/platform.h"
#include "support/forked_child.h"
#include "support/test_env.h"

namespace qfh::state_lock_no_space_test {
namespace {

namespace fs = std::filesystem;

constexpr int kNoMount = 90;  // the child may not mount: the case is skipped

// Creates empty files until the volume has no inode left.
bool use_every_inode(const fs::path& dir) {
  for (int i = 0; i < 100000; ++i) {
    const int fd = ::open((dir / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ENOSPC;
    ::close(fd);
  }
  return false;
}

// In a forked child, `dir` becomes a tmpfs of a few inodes, all used; the child's text
// is what each lock and the writer answered, one line each.
std::string answers_on_a_volume_without_inodes(const fs::path& dir) {
  const test::ForkedRun run = test::run_forked([&] {
    if (!test::mount_private_tmpfs(dir, "size=1m,nr_inodes=16,mode=0700")) ::_exit(kNoMount);
    if (!use_every_inode(dir)) ::_exit(91);
    std::string out;
    auto state = lock_state_folder(dir);
    out += (state ? std::string("locked") : state.error()) + "\n";
    auto plain = platform::lock_file_exclusive(dir / "other.lock", std::chrono::milliseconds(100));
    out += (plain ? std::string("locked") : plain.error()) + "\n";
    Status written = write_text_atomic(dir / "state.json", "{}");
    return out + (written ? std::string("written") : written.error()) + "\n";
  });
  if (run.code == kNoMount) return "no mount";
  if (run.code != 0) return "child exit " + std::to_string(run.code);
  return run.out;
}

TEST(StateLockNoSpace, ALockFileWithoutRoomAnswersTheDisksCode) {
  test::TempDir mount_point;
  const std::string out = answers_on_a_volume_without_inodes(mount_point.path());
  if (out == "no mount") GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace";
  EXPECT_EQ(out, std::string(kInsufficientDisk) + "\n" + std::string(platform::kLockNoSpace) + "\n" +
                     std::string(kInsufficientDisk) + "\n");
}

}  // namespace
}  // namespace qfh::state_lock_no_space_test
