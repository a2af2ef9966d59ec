// The local wipe and the pending-removal record, on real files: order, links,
// leftovers, containment, failures.
#include "identity/lifecycle.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state_lock.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Every test gets a fresh temporary root with two sibling folders: the data directory to be wiped,
// and one beside it that holds link targets which must survive.
class LocalWipe : public ::testing::Test {
 protected:
  // Declared first because members are initialised in declaration order and the two paths below
  // are built from it.
  test::TempDir root;
  fs::path dir = root / "data";
  fs::path outside = root / "outside";

  void SetUp() override {
    fs::create_directories(dir);
    fs::create_directories(outside);
  }
  void touch(const std::string& name, const std::string& text = "{}") { write_file(dir / name, text); }
  // Uses EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
  // value. A failed reply yields a null json, so the caller's comparison fails too instead of
  // reading a missing result.
  json removed_of(const Result<json>& reply) {
    EXPECT_TRUE(reply) << reply.error();
    return reply ? (*reply)["removed"] : json();
  }
};

TEST_F(LocalWipe, RemovesEveryListedEntryInOrderAndNothingElse) {
  // The names as text, not taken from the wipe's lists, so a name left out of a list
  // stays behind and fails the test. Created in reverse so directory order cannot
  // pass for the required order.
  const std::vector<std::string> wiped{"worker-identity.json",        "pairing-pending.json",
                                       "capability-publication.json", "credential-status.json",
                                       "availability.json",           "account-display.json",
                                       "remove-pending-remote-revoke.json", "credential-renew-state.json",
                                       "worker-identity.json.new",    "last-completed-job.json",
                                       "worker-identity.tmp",         "pairing-pending.tmp",
                                       "credential-status.tmp"};
  for (auto it = wiped.rbegin(); it != wiped.rend(); ++it) touch(*it);
  // Both folders get nested content, so removing them takes a recursive delete and not just the
  // removal of an empty directory.
  fs::create_directories(dir / "release" / "stage");
  touch("release/update-state.json");
  fs::create_directories(dir / "jobs" / "job-1");
  touch("jobs/job-1/input.bin", "x");
  // Near misses that must survive; the .bak name shares its whole beginning with a wiped file, so
  // a loose prefix match would fail here.
  const std::vector<std::string> kept{"dependency.json", "blender-self-proof-evidence.json",
                                      "worker-identity.json.bak"};
  for (const auto& name : kept) touch(name);
  fs::create_directories(dir / "runtime" / "bin");
  fs::create_directories(dir / "bench-payload");

  auto reply = clear_local_identity(dir);
  ASSERT_TRUE(reply) << reply.error();
  // JSON arrays compare element by element, so this pins the removal order as well as the set:
  // files first, then jobs/ and release/, with folders marked by a trailing slash.
  EXPECT_EQ(
      *reply,
      (json{{"ok", true},
            {"wsl_untouched", true},
            {"status", "unpaired"},
            {"removed",
             {"worker-identity.json", "pairing-pending.json", "capability-publication.json",
              "credential-status.json", "availability.json", "account-display.json",
              "remove-pending-remote-revoke.json", "credential-renew-state.json", "worker-identity.json.new",
              "last-completed-job.json", "worker-identity.tmp", "pairing-pending.tmp", "credential-status.tmp", "jobs/", "release/"}}}));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so both lists are sorted before the comparison.
  // Exact equality catches a leftover as well as an entry deleted by mistake.
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = kept;
  expected.push_back("bench-payload");
  expected.push_back("runtime");
  expected.push_back(std::string(kStateLockFile));  // the wipe ran under the data directory's lock
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(fs::exists(dir / "runtime" / "bin"));
  EXPECT_FALSE(token_residue_exists(dir));
}

// Three wipes run on the same directory, and each reports only what it found itself. The last
// finds nothing and still succeeds, with an empty array rather than null, so repeating a wipe is
// harmless.
TEST_F(LocalWipe, ListsOnlyWhatWasThere) {
  touch("worker-identity.json");
  touch("availability.json");
  EXPECT_EQ(removed_of(clear_local_identity(dir)), (json{"worker-identity.json", "availability.json"}));
  fs::create_directories(dir / "jobs");
  touch("account-display.json");
  EXPECT_EQ(removed_of(clear_local_identity(dir)), (json{"account-display.json", "jobs/"}));
  EXPECT_EQ(removed_of(clear_local_identity(dir)), json::array());
}

TEST_F(LocalWipe, LinksAreRemovedNeverFollowed) {
  write_file(outside / "precious.txt", "keep me");
  fs::create_directories(outside / "tree");
  write_file(outside / "tree" / "file", "keep me too");
  write_file(outside / "identity-target.json", R"({"token": "elsewhere"})");

  // Here the listed folder is itself a link; following it would empty the outside directory.
  fs::create_directory_symlink(outside, dir / "jobs");
  fs::create_symlink(outside / "identity-target.json", dir / "worker-identity.json");
  fs::create_symlink(outside / "nowhere", dir / "worker-identity.json.new");  // dangling
  fs::create_directories(dir / "release");
  // A link deeper inside a real folder, which the recursive delete meets on its way down and must
  // unlink without entering.
  fs::create_directory_symlink(outside / "tree", dir / "release" / "linked-tree");

  // The dangling link is reported too, so entries have to be looked up without following links; a
  // lookup through the link would find no target and leave it behind.
  EXPECT_EQ(removed_of(clear_local_identity(dir)),
            (json{"worker-identity.json", "worker-identity.json.new", "jobs/", "release/"}));
  // symlink_status looks at the link itself. A plain exists follows it, and would report a
  // dangling link as gone while it was still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "jobs")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "worker-identity.json")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "worker-identity.json.new")));
  EXPECT_FALSE(fs::exists(dir / "release"));
  EXPECT_EQ(read_file(outside / "precious.txt"), "keep me");
  EXPECT_EQ(read_file(outside / "tree" / "file"), "keep me too");
  EXPECT_EQ(read_file(outside / "identity-target.json"), R"({"token": "elsewhere"})");
}

// The folder's real path lies under data, not under via-link. A containment check that resolved
// only one of the two paths would see jobs as outside the data directory and refuse it.
TEST_F(LocalWipe, DataDirectoryReachedThroughALinkStillContainsItsFolders) {
  fs::create_directory_symlink(dir, root / "via-link");
  fs::create_directories(dir / "jobs" / "a");
  // The braces build a one-element array, which is the shape of the removed list, not a bare
  // string.
  EXPECT_EQ(removed_of(clear_local_identity(root / "via-link")), (json{"jobs/"}));
  EXPECT_FALSE(fs::exists(dir / "jobs"));
}

// The wipe is not all or nothing: it stops at the first failure and does not restore what it
// already deleted.
TEST_F(LocalWipe, AFileThatCannotBeDeletedStopsTheWipeWithTheSystemsText) {
  touch("worker-identity.json");
  // A non-empty folder under a listed file name cannot be deleted as a file.
  fs::create_directories(dir / "pairing-pending.json" / "inner");
  // Comes directly after pairing-pending.json in the removal order, so its survival shows that the
  // wipe stopped there.
  touch("capability-publication.json");
  auto reply = clear_local_identity(dir);
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().empty());
  // The caller gets the system's own description of the failure, not this general code.
  EXPECT_NE(reply.error(), "identity_clear_failed");
  EXPECT_FALSE(fs::exists(dir / "worker-identity.json"));        // deleted before the failure
  EXPECT_TRUE(fs::exists(dir / "capability-publication.json"));  // after it: not processed
}

TEST_F(LocalWipe, TokenResidue) {
  EXPECT_FALSE(token_residue_exists(dir));
  for (const std::string name :
       {"worker-identity.json", "worker-identity.json.new", "worker-identity.tmp", "pairing-pending.tmp",
        "credential-status.tmp", "worker-identity.json.unusable-20261216T101500Z"}) {
    // Names the file in a failure message, since every pass runs the same assertion.
    SCOPED_TRACE(name);
    touch(name);
    EXPECT_TRUE(token_residue_exists(dir));
    // Removed again so that the next name has to be detected on its own, not through the one
    // before it.
    fs::remove(dir / name);
  }
  // A link without a target still counts as residue, so the check looks at the entry and not at
  // what it points to.
  fs::create_symlink(outside / "nowhere", dir / "worker-identity.tmp");
  EXPECT_TRUE(token_residue_exists(dir));
  fs::remove(dir / "worker-identity.tmp");
  // The wipe removes these three as well, but they do not count as token residue. Note the
  // difference between pairing-pending.json here and pairing-pending.tmp above.
  for (const std::string name : {"availability.json", "pairing-pending.json", "credential-renew-state.json"})
    touch(name);
  EXPECT_FALSE(token_residue_exists(dir));
}

// Pairing moves a damaged identity aside; its token can sit deeper than the top level.
TEST_F(LocalWipe, IdentitiesSetAsideGoWithTheWipe) {
  const std::string first = "worker-identity.json.unusable-20261216T101500Z";
  // A numbered suffix after the timestamp must be recognised too, not only the plain form.
  const std::string second = first + "-1";
  const std::string linked = first + "-2";
  touch(first, R"({"credential": {"token": "qfhw_test_v1_nested"}})");
  // Not even a JSON object, so the file has to be found by its name and not by reading a token out
  // of it.
  touch(second, "[1]");
  write_file(outside / "aside-target.json", "keep me");
  fs::create_symlink(outside / "aside-target.json", dir / linked);
  touch("worker-identity.json.bak");
  EXPECT_TRUE(token_residue_exists(dir));

  EXPECT_EQ(removed_of(clear_local_identity(dir)), (json{first, second, linked}));
  EXPECT_FALSE(token_residue_exists(dir));
  for (const std::string& name : {first, second, linked})
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name)));
  EXPECT_EQ(read_file(outside / "aside-target.json"), "keep me");
  EXPECT_TRUE(fs::exists(dir / "worker-identity.json.bak"));  // not a name pairing gives
}

TEST(RemovePendingRecord, WrittenWholeWithTheClocksSeconds) {
  test::TempDir root;
  // Neither folder exists yet: the existence check must answer false without failing, and the
  // write must create the whole path.
  const fs::path dir = root / "not-yet" / "data";
  EXPECT_FALSE(remove_pending_remote_revoke_exists(dir));
  // The clock is passed in, which makes created_at predictable; its number 1700000123 is stored as
  // text.
  auto record = write_remove_pending_remote_revoke(dir, "wk_1", "", [] { return 1'700'000'123ULL; });
  ASSERT_TRUE(record) << record.error();
  const json expected{{"schema", "quibb.framehopper-remove-pending-remote-revoke.v1"},
                      {"status", "remove_pending_remote_revoke"},
                      {"worker_id", "wk_1"},
                      {"credential_id", ""},
                      {"created_at", "1700000123"},
                      {"remote_revoked", false},
                      {"message", "QUIBB could not disconnect this PC yet."}};
  EXPECT_EQ(*record, expected);
  // Pins the exact bytes on disk: JSON indented by two spaces, with no newline at the end.
  EXPECT_EQ(read_file(dir / "remove-pending-remote-revoke.json"), expected.dump(2));
  EXPECT_TRUE(remove_pending_remote_revoke_exists(dir));

  // A worker id that looks like a bearer token is refused. The root directory is used because it
  // holds no record yet, so the last check can show that a refusal writes nothing.
  auto refused = write_remove_pending_remote_revoke(root.path(), "Bearer qfhw_test_v1_x", "c", {});
  EXPECT_EQ(refused, Result<json>(fail("pending_revoke_secret")));
  EXPECT_FALSE(remove_pending_remote_revoke_exists(root.path()));
}

TEST(RemoteRevokeStatus, SixFixedKeys) {
  EXPECT_EQ(remote_revoke_status_fields(), (json{{"availability_forced_off", true},
                                                 {"remote_revoke_supported", true},
                                                 {"remote_revoked", true},
                                                 {"remote_status", "revoked"},
                                                 {"local_cleared", true},
                                                 {"pretends_remote_revoke", false}}));
  // A credential that was already revoked or already invalid counts as success, so repeating a
  // revoke gives the same answer.
  for (const std::string outcome : {"revoked", "already_revoked", "already_invalid"})
    EXPECT_TRUE(revoke_outcome_counts_as_revoked(outcome));
  // A failed call or a skipped one proves nothing about the remote side and must not be taken for
  // a revoke.
  for (const std::string outcome : {"network_or_api_failure", "skipped_no_identity", ""})
    EXPECT_FALSE(revoke_outcome_counts_as_revoked(outcome));
}

}  // namespace
}  // namespace qfh
