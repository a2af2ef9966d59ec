// A link at a temporary name, at the lock file or at a plain record's name is never
// followed: the write lands in the data directory and the link's target outside it
// stays as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>

#include "availability/availability.h"
#include "base/files.h"
#include "capability/evidence.h"
#include "core/dependency_record.h"
#include "core/secret_guard.h"
#include "core/state_files.h"
#include "core/state_lock.h"
#include "core/update_state.h"
#include "identity/binding.h"
#include "identity/lifecycle.h"
#include "identity/record.h"
#include "identity/renewal.h"
#include "support/file_modes.h"
#include "support/hostile_entries.h"
#include "support/test_env.h"
#include "worker/job_dirs.h"
#include "worker/job_input.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;

// Each test plants a link, a FIFO or a linked folder where the state code is about to write, runs
// one real operation, and then checks both sides of the boundary. The data directory is a folder
// "data" or the temporary root itself, and a link's target stands outside it, so a followed link
// would show up there. The parameterized test takes its link, action and resulting file from
// LinkCase rows; the others build their own layout. The entry has to be in place before the
// operation runs. FIFO cases run inside ends_within, because opening a FIFO with no peer can block
// for good.
struct LinkCase {
  std::string link;     // the link's name in the data directory
  // Equal to `link` in the rows that plant the link at the record itself; in the others the link
  // sits at a temporary, staging or lock name beside it.
  std::string written;  // the state file the action writes
  // Returns nothing: the rows drop the write's own answer and the test judges by what is on disk.
  std::function<void(const fs::path& dir)> action;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in LinkCase's namespace;
// without it a failing row would print as raw bytes.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.link; }

class LinkAtAStateFileName : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkAtAStateFileName, IsReplacedNeverFollowed) {
  const LinkCase& c = GetParam();
  test::TempDir root;
  const fs::path dir = root / "data";
  const fs::path outside = root / "precious.txt";
  // create_symlink makes no parent folders. For "availability.tmp" this creates "data", for
  // "release/update-state.tmp" also "data/release".
  fs::create_directories((dir / c.link).parent_path());
  test::write_file(outside, "keep me");
  // Stored in each row because the GPU sync needs an identity to update and the credential row
  // reads its token back. No row may plant its link at this same name: create_symlink throws when
  // the name is taken.
  test::write_file(dir / "worker-identity.json", R"({"token": "qfhw_test_v1_T", "worker_id": "w"})");
  fs::create_symlink(outside, dir / c.link);

  c.action(dir);

  EXPECT_EQ(test::read_file(outside), "keep me");
  // symlink_status looks at the entry itself. Plain is_regular_file(path) would resolve a link and
  // pass for the very case this test forbids.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / c.written)));
  // Two layers: the outer result fails on a read error, the inner optional is empty when the file
  // is absent. Both must hold before the value is dereferenced.
  const auto stored = read_json_file(dir / c.written);
  ASSERT_TRUE(stored && *stored) << c.written;
  EXPECT_TRUE((*stored)->is_object());
  // The link is gone or was replaced: no link is left at any name the write used.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / c.link)));
}

INSTANTIATE_TEST_SUITE_P(
    Names, LinkAtAStateFileName,
    ::testing::Values(
        LinkCase{"availability.tmp", "availability.json", [](const fs::path& d) { (void)write_availability(d, false); }},
        LinkCase{std::string(kStateLockFile), "availability.json",
                 [](const fs::path& d) { (void)write_availability(d, false); }},
        LinkCase{"worker-identity.json.new", "worker-identity.json",
                 [](const fs::path& d) { (void)identity_sync_gpu_uuid_to(d / "worker-identity.json", "GPU-2"); }},
        LinkCase{"pairing-pending.tmp", "pairing-pending.json",
                 [](const fs::path& d) { (void)write_json_atomic(d / "pairing-pending.json", json{{"code", "c"}}); }},
        LinkCase{"credential-status.tmp", "credential-status.json",
                 [](const fs::path& d) {
                   // The answer is to the stored token, so it counts.
                   auto stored = read_json_file(d / "worker-identity.json");
                   WriteErrors went_on;
                   // A failed or empty read becomes an empty object, so the action never
                   // dereferences a missing value.
                   record_credential_response_status(d, 401, stored && *stored ? **stored : json::object(), went_on);
                 }},
        LinkCase{"credential-renew-state.tmp", "credential-renew-state.json",
                 [](const fs::path& d) { (void)write_credential_renew_state(d, 1, "network", {}); }},
        LinkCase{"credential-renew-state.json", "credential-renew-state.json",
                 [](const fs::path& d) { (void)write_credential_renew_state(d, 1, "network", {}); }},
        LinkCase{"remove-pending-remote-revoke.json", "remove-pending-remote-revoke.json",
                 [](const fs::path& d) { (void)write_remove_pending_remote_revoke(d, "w", "c"); }},
        LinkCase{"dependency.tmp", "dependency.json",
                 [](const fs::path& d) { (void)save_dependency_config(d, default_dependency_config()); }},
        LinkCase{"release/update-state.tmp", "release/update-state.json",
                 [](const fs::path& d) { (void)save_update_state(d, default_update_state()); }},
        LinkCase{"release/state-files.lock", "release/update-state.json",
                 [](const fs::path& d) { (void)save_update_state(d, default_update_state()); }}),
    [](const auto& info) {
      // GoogleTest wants unique names of letters, digits and underscores:
      // "release/update-state.tmp" becomes "release_update_state_tmp". Two rows with the same link
      // would therefore clash.
      std::string name = info.param.link;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// A staged identity is promoted only when it is a regular file of its own: a link or
// a FIFO at "worker-identity.json.new" is dropped, its target neither read, moved,
// adopted nor re-moded, and the stored identity stays.
TEST(StagedIdentity, OnlyARegularFileIsPromoted) {
  for (const auto kind : {test::Hostile::link_out, test::Hostile::fifo}) {
    SCOPED_TRACE(test::hostile_name(kind));
    test::TempDir root;
    const fs::path dir = root / "data";
    fs::create_directories(dir);
    // The target is a well-formed identity, so a followed link would yield a record fit for
    // adoption, and the wrong token would then show in the stored file.
    test::OutsideFile outside(root / "outside.json", R"({"token": "qfhw_test_v1_OUTSIDE", "worker_id": "o"})");
    const std::string stored = R"({"token": "qfhw_test_v1_MINE", "worker_id": "w"})";
    test::write_file(dir / "worker-identity.json", stored);
    const fs::path staging = dir / "worker-identity.json.new";
    ASSERT_TRUE(test::make_hostile(kind, staging, outside.path()));

    Result<std::optional<std::string>> outcome;
    EXPECT_TRUE(test::ends_within([&] { outcome = promote_pending_identity(dir); }, staging));
    ASSERT_TRUE(outcome) << outcome.error();
    // Dropping a bad staged entry is a successful outcome with its own word, not an error.
    EXPECT_EQ(*outcome, std::optional<std::string>("discarded_invalid_new"));
    EXPECT_FALSE(entry_exists(staging));
    EXPECT_EQ(test::read_file(dir / "worker-identity.json"), stored);
    // Renaming the staged entry would move the link or FIFO itself to this name, so the entry's
    // type is checked as well as its content.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "worker-identity.json")));
    EXPECT_TRUE(outside.unchanged());
  }
}

TEST(SecretHardening, NeverFollowsALink) {
  test::TempDir root;
  test::OutsideFile outside(root / "outside.json");
  fs::create_symlink(outside.path(), root / "worker-identity.json");
  // A chmod by path resolves links, so hardening through this one would change the mode of the
  // file outside. The call has to report failure instead.
  EXPECT_FALSE(harden_secret_file_acl(root / "worker-identity.json"));
  EXPECT_TRUE(outside.unchanged());
  // The counterpart on a plain file shows that the refusal above is due to the link. The mode is
  // widened first, so that 0600 afterwards can only come from the call.
  test::write_file(root / "token", "t");
  ::chmod((root / "token").c_str(), 0644);
  EXPECT_TRUE(harden_secret_file_acl(root / "token"));
  EXPECT_EQ(test::mode_of(root / "token"), 0600u);
}

// The job input is a new file in a real job folder: a link or a FIFO at "job.blend"
// is replaced, never written through; a linked "jobs" or job folder is refused.
TEST(JobInput, IsCreatedFreshInsideTheDataDirectory) {
  const std::string id = "job-links-0001";
  const auto body = [](std::string bytes) {
    // A one-shot source: the first call hands over the whole text, the next returns 0 for the end.
    // A used one has nothing more to give, so each copy gets a fresh one. The copy does not check
    // the buffer's room, so the text must stay short.
    return [bytes, done = false](std::span<char> buffer) mutable -> Result<std::size_t> {
      if (done) return 0;
      done = true;
      std::copy(bytes.begin(), bytes.end(), buffer.begin());
      return bytes.size();
    };
  };
  for (const auto kind : {test::Hostile::link_out, test::Hostile::fifo}) {
    SCOPED_TRACE(test::hostile_name(kind));
    test::TempDir root;
    const fs::path dir = root / "data";
    test::OutsideFile outside(root / "outside.blend");
    const fs::path input = dir / "jobs" / id / "job.blend";
    ASSERT_TRUE(test::make_hostile(kind, input, outside.path()));
    Result<std::uint64_t> copied;
    // The limit of 100 is far above the five bytes of "BLEND", so it plays no part in the outcome.
    EXPECT_TRUE(test::ends_within([&] { copied = copy_input_limited(body("BLEND"), input, 100); }, input));
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(input)));
    EXPECT_EQ(test::read_file(input), "BLEND");
    EXPECT_TRUE(outside.unchanged());
  }
  // The link sits at one of two levels: through a linked "jobs" a new job folder would appear
  // outside, through a linked job folder "job.blend" itself would.
  for (const std::string& linked : std::vector<std::string>{"jobs", "jobs/" + id}) {
    SCOPED_TRACE(linked);
    test::TempDir root;
    const fs::path dir = root / "data";
    fs::create_directories((dir / linked).parent_path());
    fs::create_directories(root / "outside");
    fs::create_symlink(root / "outside", dir / linked);
    EXPECT_EQ(make_job_dir(dir / "jobs" / id), Status(fail(std::string(kStateFolderLink))));
    // Called although make_job_dir has just refused: the copy must make its own check and not rely
    // on that call having gone first.
    EXPECT_FALSE(copy_input_limited(body("BLEND"), dir / "jobs" / id / "job.blend", 100));
    (void)remove_job_dir(dir, id);
    // Checked after the removal too, whose answer is dropped: it must neither reach through the
    // link nor take the link away.
    EXPECT_TRUE(fs::is_empty(root / "outside"));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / linked)));
  }
}

// Whether the write succeeds is left open; the test only demands that nothing arrives in the
// folder behind the link.
TEST(DeviceEvidence, ALinkedFolderReceivesNothing) {
  test::TempDir root;
  const fs::path dir = root / "data";
  fs::create_directories(dir);
  fs::create_directories(root / "outside");
  fs::create_symlink(root / "outside", dir / std::string(kDeviceEvidenceDir));
  (void)write_device_evidence(dir, "job-links-0001", "", "log", DeviceSelection{}, "GPU-1", "model");
  EXPECT_TRUE(fs::is_empty(root / "outside"));
}

TEST(StateLockFile, AFifoAtItsNameHoldsNoWriteUp) {
  test::TempDir dir;
  const fs::path lock = dir / std::string(kStateLockFile);
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  // A default Status counts as success, so the check on it alone would pass for a call that never
  // finished; ends_within covers that.
  Status written;
  EXPECT_TRUE(test::ends_within(
      [&] { written = write_json_atomic(dir / "availability.json", json{{"available", false}}); }, lock));
  EXPECT_TRUE(written) << written.error();
  // The write gets past the FIFO by leaving a regular file at the lock's name, whereas
  // platform::lock_file_exclusive, given a FIFO directly, answers kLockUnusable.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
}

TEST(StateLockFile, IsPlainAndSurvivesTheWipeWithoutCountingAsResidue) {
  test::TempDir dir;
  WriteErrors went_on;
  // A real staged write creates the lock file as a side effect, so the wipe starts from a folder
  // holding both it and a token.
  ASSERT_TRUE(write_identity_staged(dir / "worker-identity.json", json{{"token", "t"}, {"worker_id", "w"}}, went_on));
  ASSERT_TRUE(fs::is_regular_file(dir / std::string(kStateLockFile)));
  // An empty lock file carries no token.
  EXPECT_EQ(test::read_file(dir / std::string(kStateLockFile)), "");
  auto cleared = clear_local_identity(dir.path());
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_FALSE(token_residue_exists(dir.path()));
  EXPECT_FALSE(has_worker_identity(dir.path()));
}

}  // namespace
}  // namespace qfh
