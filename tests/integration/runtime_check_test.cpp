// The runtime check over real trees in a temporary data directory, the library
// files, the leftover cleanup and the promotion.
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/files.h"
#include "core/job_env.h"
#include "job_runtime/check.h"
#include "job_runtime/install.h"
#include "job_runtime/libs.h"
#include "job_runtime/runtime.h"
#include "payload_pins.h"
#include "payloads/payloads.h"
#include "support/runtime_fixtures.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Joins the path of a library in the final runtime folder. It takes the data directory, the same
// path the checks take, and touches no file, so a damage case can use it to overwrite, remove or
// replace what lies there.
fs::path lib_file(const fs::path& data_dir, const std::string& name) {
  return runtime_root(data_dir) / "lib" / name;
}

// Ties the embedded payloads to their pins by size and by digest, then to the files they were
// built from, so a wrong pin and a wrong payload show up as different failures.
TEST(RuntimeCheck, EmbeddedLibrariesMatchTheirPins) {
  EXPECT_EQ(payloads::libsm_bytes().size(), pins::kLibSmSize);
  EXPECT_EQ(payloads::libice_bytes().size(), pins::kLibIceSize);
  EXPECT_EQ(sha256_hex(payloads::libsm_bytes()), pins::kLibSmSha256);
  EXPECT_EQ(sha256_hex(payloads::libice_bytes()), pins::kLibIceSha256);
  // The embedded bytes are Debian's files, byte for byte.
  EXPECT_EQ(payloads::libsm_bytes(), test::read_file(QFH_LIBSM_FILE_FOR_TESTS));
  EXPECT_EQ(payloads::libice_bytes(), test::read_file(QFH_LIBICE_FILE_FOR_TESTS));
  // The good fixtures must have the pinned digests. Later tests copy this binary and pass
  // pinned_blender_digest(), so a stale fixture would make them fail with a hash error instead of
  // the result they are about.
  EXPECT_EQ(test::file_sha256(test::fixture_binary("good")), pinned_blender_digest());
  EXPECT_EQ(test::file_sha256(test::fixture_archive("good")), pinned_archive_digest());
}

TEST(RuntimeCheck, IntactRuntimeIsReady) {
  TempDir dir;
  test::seed_runtime(dir.path());
  auto binary = check_blender_runtime(dir.path());
  ASSERT_TRUE(binary) << binary.error();
  EXPECT_EQ(*binary, runtime_root(dir.path()) / "blender");
  EXPECT_EQ(runtime_state_code(dir.path()), "runtime_ready");
}

// One damage to a ready runtime, and what the check and the state code say.
struct DamageCase {
  // Printed with each failed expectation, since all the cases run in one loop.
  std::string label;
  // Runs on a freshly seeded data directory and gets that directory, not the runtime folder, so it
  // can also damage things beside the final folder.
  std::function<void(const fs::path& data_dir)> damage;
  std::string error;
  // Coarser than the error: secrets and hash mismatches both give "runtime_invalid", while
  // anything absent or of the wrong kind gives "runtime_missing".
  std::string state;
};

TEST(RuntimeCheck, DamagedRuntimes) {
  // The three secret cases show how names are matched: at any depth, without regard to case
  // ("ToKeN"), and by the entry's own name, so a folder counts and so does a link whose target
  // does not exist.
  const std::vector<DamageCase> cases = {
      {"token folder deep below",
       [](const fs::path& d) { fs::create_directories(runtime_root(d) / "a" / "b" / "ToKeN"); },
       "runtime_contains_secrets", "runtime_invalid"},
      {"identity file in a staging leftover",
       [](const fs::path& d) {
         // The final runtime stays intact here. The check still fails, because the scan covers the
         // whole "runtime" folder with its staging leftovers and not just the final folder.
         fs::create_directories(d / "runtime" / ".staging-1");
         test::write_file(d / "runtime" / ".staging-1" / "Worker-Identity.json", "{}");
       },
       "runtime_contains_secrets", "runtime_invalid"},
      {"a link named availability.json",
       [](const fs::path& d) { fs::create_symlink("/nonexistent", runtime_root(d) / "availability.json"); },
       "runtime_contains_secrets", "runtime_invalid"},
      {"tampered libSM.so.6",
       [](const fs::path& d) { test::write_file(lib_file(d, "libSM.so.6"), "other bytes"); },
       "blender_runtime_hash_mismatch", "runtime_invalid"},
      {"libICE.so.6 missing", [](const fs::path& d) { fs::remove(lib_file(d, "libICE.so.6")); },
       "blender_runtime_missing", "runtime_missing"},
      {"libSM.so.6.0.1 is a folder",
       [](const fs::path& d) {
         // The seeded file has to go first, as create_directory cannot make a folder over an
         // existing file. A folder under the right name then counts as missing, not as a hash
         // mismatch.
         fs::remove(lib_file(d, "libSM.so.6.0.1"));
         fs::create_directory(lib_file(d, "libSM.so.6.0.1"));
       },
       "blender_runtime_missing", "runtime_missing"},
      {"binary of other bytes",
       [](const fs::path& d) {
         // The seeded binary is already there, and without overwrite_existing copy_file would
         // throw instead of replacing it.
         fs::copy_file(test::fixture_binary("wrong_version"), runtime_root(d) / "blender",
                       fs::copy_options::overwrite_existing);
       },
       "blender_runtime_hash_mismatch", "runtime_invalid"},
      {"binary missing", [](const fs::path& d) { fs::remove(runtime_root(d) / "blender"); },
       "blender_runtime_missing", "runtime_missing"},
      {"binary is a folder",
       [](const fs::path& d) {
         // As with the library above, an entry that is not a regular file is reported as missing
         // although the name exists.
         fs::remove(runtime_root(d) / "blender");
         fs::create_directory(runtime_root(d) / "blender");
       },
       "blender_runtime_missing", "runtime_missing"},
  };
  // Each case seeds its own directory, so damage never adds up and the error belongs to one cause.
  for (const auto& c : cases) {
    TempDir dir;
    test::seed_runtime(dir.path());
    c.damage(dir.path());
    auto checked = check_blender_runtime(dir.path());
    // Must be an ASSERT, because the next line reads error(), which has a meaning only on a failed
    // result. It also ends the remaining cases.
    ASSERT_FALSE(checked) << c.label;
    EXPECT_EQ(checked.error(), c.error) << c.label;
    EXPECT_EQ(runtime_state_code(dir.path()), c.state) << c.label;
    // The check changes nothing: the same answer again.
    EXPECT_EQ(check_blender_runtime(dir.path()).error(), c.error) << c.label;
  }
}

// The counterpart of the secret cases: near misses that must not block a runtime.
TEST(RuntimeCheck, NamesThatAreNotSecrets) {
  TempDir dir;
  test::seed_runtime(dir.path());
  // Whole names are compared, not prefixes: neither the ".bak" suffix nor the plural "tokens"
  // below makes a secret name.
  test::write_file(runtime_root(dir.path()) / "worker-identity.json.bak", "{}");
  test::write_file(runtime_root(dir.path()) / "tokens", "");
  test::write_file(dir.path() / "worker-identity.json", "{}");  // beside the runtime folder, not in it
  EXPECT_TRUE(check_blender_runtime(dir.path()));
}

// A link is judged by its own name, as the availability.json case shows, but what lies behind it
// is not part of the runtime.
TEST(RuntimeCheck, SecretScanDoesNotEnterLinks) {
  TempDir dir;
  test::seed_runtime(dir.path());
  // A folder holding a secret name, reachable from the runtime only through a link,
  // and a link cycle: neither is entered.
  fs::create_directories(dir / "outside");
  test::write_file(dir / "outside" / "token", "x");
  fs::create_directory_symlink(dir / "outside", runtime_root(dir.path()) / "linked");
  // Points back to the folder above it. A scan that followed links would go round through
  // lib/loop/lib/loop without finding anything new.
  fs::create_directory_symlink(runtime_root(dir.path()), runtime_root(dir.path()) / "lib" / "loop");
  EXPECT_FALSE(runtime_has_secret_files(dir.path() / "runtime"));
  // Control for the line above: scanned directly, the same folder does hold a secret name, so the
  // false result comes from not following the link.
  EXPECT_TRUE(runtime_has_secret_files(dir / "outside"));
  EXPECT_TRUE(check_blender_runtime(dir.path()));
}

// Tells apart the states that share the error "blender_runtime_missing": nothing was ever begun,
// or something is there without a usable runtime.
TEST(RuntimeCheck, StateWithoutARuntime) {
  TempDir dir;
  EXPECT_EQ(check_blender_runtime(dir.path()).error(), "blender_runtime_missing");
  EXPECT_EQ(runtime_state_code(dir.path()), "runtime_materialization_required");
  // The marker folder alone is enough to move the state from "runtime_materialization_required" to
  // "runtime_missing".
  fs::create_directories(stage_marker_folder(dir.path()));
  EXPECT_EQ(runtime_state_code(dir.path()), "runtime_missing");
  // Removed again so that the last expectation rests on the empty final folder alone.
  fs::remove(stage_marker_folder(dir.path()));
  fs::create_directories(runtime_root(dir.path()));
  EXPECT_EQ(runtime_state_code(dir.path()), "runtime_missing");
}

TEST(RuntimeCheck, VersionComesFromTheBinarysOwnFolder) {
  // An earlier path segment that looks like another version does not count.
  TempDir dir;
  // The data directory sits under "blender-3.6", but the binary's direct parent is still the
  // folder of the pinned version, so the check passes.
  const fs::path data = dir / "blender-3.6" / "node";
  test::seed_runtime(data);
  EXPECT_TRUE(check_blender_runtime(data));

  // A binary whose folder names another version.
  const fs::path other = dir / "blender-4.0.2-linux-x64";
  fs::create_directories(other);
  fs::copy_file(test::fixture_binary("good"), other / "blender");
  // The bytes are the right ones and match the digest passed in, which leaves the folder's name as
  // the only reason to refuse: it says 4.0.2 where 4.1.1 is asked for.
  EXPECT_EQ(check_runtime_binary(other / "blender", pinned_blender_digest(), "4.1.1").error(),
            "blender_runtime_version_mismatch");
  // A folder name without any version is refused with the same error, so an unknown version is not
  // taken as a match.
  const fs::path plain = dir / "runtime-folder";
  fs::create_directories(plain);
  fs::copy_file(test::fixture_binary("good"), plain / "blender");
  EXPECT_EQ(check_runtime_binary(plain / "blender", pinned_blender_digest(), "4.1.1").error(),
            "blender_runtime_version_mismatch");
}

// The seeded runtime is the one other tests find ready; only the path above it differs. It is
// refused by its location, with the same error as an absent runtime.
TEST(RuntimeCheck, WindowsBlenderInstallationIsNeverAccepted) {
  TempDir dir;
  // Ordinary folders named like a Windows path. The upper-case "PROGRAM FILES" has the rule tested
  // without the usual spelling.
  const fs::path data = dir / "C:" / "PROGRAM FILES" / "Blender Foundation" / "node";
  test::seed_runtime(data);
  EXPECT_EQ(check_blender_runtime(data).error(), "blender_runtime_missing");
}

// Both libraries are written under two names each, and every name must be a full file of its own
// so that damage to one cannot spread to the other.
TEST(RuntimeLibs, WritesFourIndependentFiles) {
  TempDir dir;
  ASSERT_TRUE(install_runtime_libs(dir.path()));
  for (const auto& file : runtime_lib_files()) {
    const fs::path path = dir / "lib" / std::string(file.name);
    // symlink_status looks at the entry itself. Plain status would follow a link to its twin and
    // call it a regular file too.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << file.name;
    EXPECT_EQ(test::file_sha256(path), file.sha256) << file.name;
  }
  // Not hard links either: changing one leaves its twin alone.
  test::write_file(dir / "lib" / "libSM.so.6", "x");
  EXPECT_EQ(test::file_sha256(dir / "lib" / "libSM.so.6.0.1"), pins::kLibSmSha256);
  // The library check names the damaged file, while check_blender_runtime reports the same damage
  // as plain "blender_runtime_hash_mismatch".
  EXPECT_EQ(check_runtime_libs(dir.path()).error(), "runtime_hash_mismatch:lib/libSM.so.6");
  // A second write replaces the damaged copy.
  ASSERT_TRUE(install_runtime_libs(dir.path()));
  EXPECT_TRUE(check_runtime_libs(dir.path()));
}

TEST(RuntimeLibs, DamagedPayloadWritesNothing) {
  TempDir dir;
  std::string sm(payloads::libsm_bytes());
  // Flips one bit and keeps the size, so only the digest can notice the damage.
  sm[100] ^= 1;
  EXPECT_EQ(write_runtime_libs(dir.path(), sm, payloads::libice_bytes()).error(),
            "runtime_hash_mismatch:lib/libSM.so.6.0.1");
  // Here the first library is good and the second is not. Since no "lib" folder exists afterwards,
  // both payloads must be checked before anything is written.
  EXPECT_EQ(write_runtime_libs(dir.path(), payloads::libsm_bytes(), "x").error(),
            "runtime_hash_mismatch:lib/libICE.so.6.3.0");
  EXPECT_FALSE(fs::exists(dir / "lib"));
}

TEST(RuntimeLibs, UnwritableLibraryFolderGivesTheSystemText) {
  TempDir dir;
  // A plain file under the folder's name makes the creation fail whatever rights the test runs
  // with, which removing write permission would not do for root.
  test::write_file(dir / "lib", "a file where the folder belongs");
  auto written = install_runtime_libs(dir.path());
  ASSERT_FALSE(written);
  // The wording belongs to the system, so the test only asks that it is not empty and not passed
  // off as a hash mismatch.
  EXPECT_FALSE(written.error().starts_with("runtime_hash_mismatch")) << written.error();
  EXPECT_FALSE(written.error().empty());
}

TEST(RuntimeCleanup, RemovesLeftoversWhetherFoldersOrFiles) {
  TempDir dir;
  const fs::path runtime = dir / "runtime";
  fs::create_directories(runtime_root(dir.path()));  // invalid: empty
  fs::create_directories(runtime / ".staging-1" / "deep");
  fs::create_directories(runtime / ".unpack");
  fs::create_directories(stage_marker_folder(dir.path()));
  test::write_file(runtime / ".staging-x", "a plain file named like a staging folder");
  test::write_file(runtime / ".stage-old", "");
  // The link leads to the data directory itself. A cleanup that followed it would delete keep.txt,
  // outside.txt and everything else.
  fs::create_symlink(dir.path(), runtime / ".staging-link");
  test::write_file(runtime / "keep.txt", "");
  test::write_file(dir / "outside.txt", "");

  auto removed = cleanup_runtime_leftovers(dir.path(), pinned_blender_digest());
  ASSERT_TRUE(removed) << removed.error();
  std::vector<std::string> got = *removed;
  // The order of the returned list is not part of what is tested, so it is sorted before the
  // comparison.
  std::sort(got.begin(), got.end());
  // Paths are relative to the data directory. The first entry is the stage marker folder and the
  // last is the final folder, which goes because an empty one does not pass as a runtime.
  const std::vector<std::string> expected = {"runtime/.stage-blender-4.1.1-linux-x64",
                                             "runtime/.stage-old",
                                             "runtime/.staging-1",
                                             "runtime/.staging-link",
                                             "runtime/.staging-x",
                                             "runtime/.unpack",
                                             "runtime/blender-4.1.1-linux-x64"};
  EXPECT_EQ(got, expected);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(runtime)) left.push_back(e.path().filename().string());
  // Checks the disk as well as the returned list: a leftover that was reported but not removed, or
  // removed without being reported, would show.
  EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});
  EXPECT_TRUE(fs::exists(dir / "outside.txt"));  // the link's target is untouched
}

TEST(RuntimeCleanup, KeepsAValidRuntimeAndHandlesNoFolder) {
  TempDir dir;
  // A missing runtime folder is a success with nothing removed, so the cleanup can run before any
  // installation.
  auto none = cleanup_runtime_leftovers(dir.path(), pinned_blender_digest());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  test::seed_runtime(dir.path());
  // Nothing is returned for an intact runtime, and the check below confirms that its files were
  // left whole.
  auto removed = cleanup_runtime_leftovers(dir.path(), pinned_blender_digest());
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->empty());
  EXPECT_TRUE(check_blender_runtime(dir.path()));
}

TEST(RuntimePromote, MovesTheStagedTreeIntoPlace) {
  TempDir dir;
  // The staged folder already has the versioned name, and its contents are completed before the
  // promotion: the binary first, then the libraries.
  const fs::path staged = dir / "runtime" / ".staging-5" / "blender-4.1.1-linux-x64";
  fs::create_directories(staged);
  fs::copy_file(test::fixture_binary("good"), staged / "blender");
  ASSERT_TRUE(install_runtime_libs(staged));
  fs::create_directories(runtime_root(dir.path()) / "old");  // an old final folder is replaced

  // Returns the binary's path in the final place, not in the staging folder, which is gone by
  // then.
  auto promoted = promote_runtime(staged, runtime_root(dir.path()), pinned_blender_digest(), "4.1.1");
  ASSERT_TRUE(promoted) << promoted.error();
  EXPECT_EQ(*promoted, runtime_root(dir.path()) / "blender");
  EXPECT_FALSE(fs::exists(staged));
  // The old folder is replaced as a whole. Merging the new tree into it would leave "old" behind.
  EXPECT_FALSE(fs::exists(runtime_root(dir.path()) / "old"));
  EXPECT_TRUE(check_blender_runtime(dir.path()));

  // An empty staged folder, which has neither binary nor libraries.
  const fs::path bad = dir / "runtime" / ".staging-6" / "blender-4.1.1-linux-x64";
  fs::create_directories(bad);
  EXPECT_EQ(promote_runtime(bad, runtime_root(dir.path()), pinned_blender_digest(), "4.1.1").error(),
            "blender_runtime_missing");
  EXPECT_TRUE(check_blender_runtime(dir.path()));  // a refused promotion leaves the final folder alone
}

TEST(RuntimeJobEnv, FreeSpaceOfThePathOrItsParent) {
  TempDir dir;
  auto here = disk_free_bytes(dir.path());
  ASSERT_TRUE(here) << here.error();
  EXPECT_GT(*here, 0u);
  auto not_yet = disk_free_bytes(dir / "not-created-yet");  // asked for the parent
  ASSERT_TRUE(not_yet) << not_yet.error();
  EXPECT_GT(*not_yet, 0u);
  // Only one step up is tried: "no/such" does not exist either, so the query fails instead of
  // climbing to the temporary directory.
  EXPECT_EQ(disk_free_bytes(dir / "no" / "such" / "folder").error(), "disk_query_failed");
  EXPECT_EQ(io_error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
            "No such file or directory");
}

}  // namespace
}  // namespace qfh
