// Writing the benchmark payloads into "bench-payload".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/digest.h"
#include "core/state_files.h"
#include "gpu_bench/payload.h"
#include "payload_pins.h"
#include "payloads/payloads.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;

// The order is part of the test: the rewrite test expects indices 0 to 3 to stay untouched and
// index 4 to be replaced, so bootstrap.sh has to remain last.
const char* const kFiles[] = {"zstd", "kit-payload.tar", "libSM.so.6.0.1", "libICE.so.6.3.0", "bootstrap.sh"};

// Tells whether a file was touched between two looks. A new file renamed into place changes the
// inode, a write into the same file changes mtime_ns, and the defaulted comparison covers both.
struct Stamp {
  ino_t inode = 0;
  long mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};
Stamp stamp(const fs::path& p) {
  struct stat st {};
  // lstat stamps a link itself and not its target. A failed call gives the zero Stamp, so two
  // missing files would compare equal; the test counts the files before it takes stamps.
  if (::lstat(p.c_str(), &st) != 0) return {};
  // Seconds and nanoseconds are joined in one number: 2 s and 5 ns become 2'000'000'005.
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000L + st.st_mtim.tv_nsec};
}

TEST(BenchPayloadMaterialize, WritesFiveFilesThenRewritesOnlyTheScript) {
  test::TempDir dir;
  auto folder = materialize_bench_payload(dir.path());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, dir.path() / "bench-payload");
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(*folder)) {
    (void)entry;
    ++count;
  }
  EXPECT_EQ(count, 5u);  // no temporary file left behind
  EXPECT_EQ(test::read_file(*folder / "zstd"), std::string(payloads::zstd_bytes()));
  EXPECT_EQ(test::read_file(*folder / "kit-payload.tar"), std::string(payloads::kit_bytes()));
  EXPECT_EQ(sha256_hex(test::read_file(*folder / "libSM.so.6.0.1")), pins::kLibSmSha256);

  Stamp before[5];
  // Taken between the two calls, so a later difference can come only from the second one.
  for (int i = 0; i < 5; ++i) before[i] = stamp(*folder / kFiles[i]);
  ASSERT_TRUE(materialize_bench_payload(dir.path()));
  // Same inode and same time: an intact payload was neither replaced nor written in place.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(stamp(*folder / kFiles[i]), before[i]) << kFiles[i];
  EXPECT_NE(stamp(*folder / "bootstrap.sh").inode, before[4].inode);  // a new file, renamed into place
}

TEST(BenchPayloadMaterialize, RepairsAlteredFilesAndReplacesLinks) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "bench-payload";
  ASSERT_TRUE(materialize_bench_payload(dir.path()));
  // Together with the test above this fixes both halves of the rule: a good copy is left alone, a
  // copy with other content is written again.
  test::write_file(folder / "zstd", "altered");
  test::write_file(folder / "bootstrap.sh", "edited\n");
  // A link in place of a library is replaced, never written through.
  const fs::path victim = dir.path() / "victim";
  test::write_file(victim, "keep me");
  // create_symlink fails on a name that exists, so the library has to go first.
  fs::remove(folder / "libICE.so.6.3.0");
  fs::create_symlink(victim, folder / "libICE.so.6.3.0");

  ASSERT_TRUE(materialize_bench_payload(dir.path()));
  EXPECT_EQ(sha256_hex(test::read_file(folder / "zstd")), pins::kZstdSha256);
  EXPECT_EQ(test::read_file(folder / "bootstrap.sh"), std::string(payloads::bootstrap_bytes()));
  // read_file would follow a link, so the digest below could not by itself show that a real file
  // now stands here.
  EXPECT_FALSE(fs::is_symlink(folder / "libICE.so.6.3.0"));
  EXPECT_EQ(sha256_hex(test::read_file(folder / "libICE.so.6.3.0")), pins::kLibIceSha256);
  EXPECT_EQ(test::read_file(victim), "keep me");
}

TEST(BenchPayloadMaterialize, ScriptLosesItsCarriageReturns) {
  test::TempDir dir;
  BenchPayloadSet set = embedded_bench_payloads();
  const std::string windows_script = "#!/usr/bin/env bash\r\necho ok\r\n";
  // The set keeps its embedded pins and only the script differs. The call still succeeds, so a
  // changed script is normalised and written, not refused.
  set.bootstrap = windows_script;
  ASSERT_TRUE(materialize_bench_payload(dir.path(), set));
  EXPECT_EQ(test::read_file(dir.path() / "bench-payload/bootstrap.sh"), "#!/usr/bin/env bash\necho ok\n");
}

TEST(BenchPayloadMaterialize, WrongPinsAndUnusableFolders) {
  struct Case {
    std::string name;
    std::function<void(BenchPayloadSet&)> edit;
    std::string error;
    // Whether "bench-payload" exists after the failure. A wrong zstd or kit pin fails before the
    // folder is made, a wrong library pin only after it.
    bool folder_written;
  };
  // 64 digits, the length of a SHA-256 in hex, so the comparison fails on the value and not on the
  // length.
  const std::string wrong(64, '0');
  const std::vector<Case> cases = {
      {"zstd pin", [&](BenchPayloadSet& s) { s.zstd_pin = wrong; }, "zstd_corrupt", false},
      {"kit pin", [&](BenchPayloadSet& s) { s.kit_pin = wrong; }, "kit_hash_mismatch", false},
      {"library pin", [&](BenchPayloadSet& s) { s.libsm_pin = wrong; }, "runtime_hash_mismatch", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case; one left by an earlier case would spoil the check of
    // folder_written.
    test::TempDir dir;
    BenchPayloadSet set = embedded_bench_payloads();
    c.edit(set);
    auto outcome = materialize_bench_payload(dir.path(), set);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(fs::exists(dir.path() / "bench-payload"), c.folder_written);
    EXPECT_FALSE(fs::exists(dir.path() / "bench-payload/libSM.so.6.0.1"));  // no wrong copy left
  }

  test::TempDir dir;
  test::write_file(dir.path() / "bench-payload", "a file in the way");
  auto outcome = materialize_bench_payload(dir.path());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Not a directory");  // the OS text, not a code
}

// A link at the folder's name is refused with its code, whatever it points to: nothing
// is written, removed or re-moded where it leads, and the link stays.
TEST(BenchPayloadMaterialize, LinkedFolderIsRefused) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(data);
  fs::create_directories(outside);
  // Has a payload's name but other content, so a write that followed the link would show as
  // changed bytes.
  test::write_file(outside / "zstd", "not a payload");
  ::chmod((outside / "zstd").c_str(), 0644);
  fs::create_directory_symlink(outside, data / "bench-payload");

  auto outcome = materialize_bench_payload(data);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), std::string(kStateFolderLink));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename().string());
  // Equality with a list of one name rules out both an added file and a removed one.
  EXPECT_EQ(names, std::vector<std::string>{"zstd"});
  EXPECT_EQ(test::read_file(outside / "zstd"), "not a payload");
  // Still the 0644 set above: read and write for the owner, read for group and others. The mask
  // drops bits outside 0777.
  EXPECT_EQ(fs::status(outside / "zstd").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(fs::is_symlink(data / "bench-payload"));
}

}  // namespace
}  // namespace qfh
