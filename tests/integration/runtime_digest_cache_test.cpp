// The runtime check reuses a file's digest only while the file is unchanged: a
// byte written in place is found even when the modification time is put back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "job_runtime/check.h"
#include "job_runtime/runtime.h"
#include "support/runtime_fixtures.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;

void overwrite_byte_keeping_mtime(const fs::path& path, off_t at) {
  const auto mtime = fs::last_write_time(path);
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, at), 1);
  byte = static_cast<char>(byte ^ 0x5a);
  ASSERT_EQ(::pwrite(fd, &byte, 1, at), 1);
  ::close(fd);
  fs::last_write_time(path, mtime);  // as touch -r does
}

TEST(RuntimeDigestCache, ByteChangedInPlaceWithTheTimePutBackFailsTheCheck) {
  test::TempDir dir;
  test::seed_runtime(dir.path());
  ASSERT_TRUE(check_blender_runtime(dir.path()));
  ASSERT_TRUE(check_blender_runtime(dir.path()));  // the second check may reuse the digests
  const fs::path binary = runtime_root(dir.path()) / "blender";
  overwrite_byte_keeping_mtime(binary, 100);
  EXPECT_EQ(check_blender_runtime(dir.path()).error(), "blender_runtime_hash_mismatch");
  overwrite_byte_keeping_mtime(binary, 100);  // the original byte again
  EXPECT_TRUE(check_blender_runtime(dir.path()));

  const fs::path lib = runtime_root(dir.path()) / "lib" / "libSM.so.6";
  overwrite_byte_keeping_mtime(lib, 10);
  EXPECT_EQ(check_blender_runtime(dir.path()).error(), "blender_runtime_hash_mismatch");
}

TEST(RuntimeDigestCache, ReplacedFileIsHashedAgain) {
  test::TempDir dir;
  const fs::path file = dir.path() / "f.bin";
  test::write_file(file, "one");
  const auto first = runtime_file_sha256(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(runtime_file_sha256(file), first);
  test::write_file(dir.path() / "g.bin", "two");
  fs::rename(dir.path() / "g.bin", file);
  const auto second = runtime_file_sha256(file);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
}

}  // namespace
}  // namespace qfh
