// Storing the worker identity: the pickup store, the staged rewrite, the identity
// lock, and the two read-only views.

#include "identity/record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "identity/binding.h"
#include "support/pairing_files.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::read_json;

// Runs the identity file through its ways of being written and read, on real files in a temporary
// folder. persist_picked_up_identity makes the first store and refuses to replace one;
// write_identity_staged fills a staging file beside the target and renames it over;
// update_worker_identity reads, lets a callback edit and writes back under the identity lock. The
// two views read the same folder and give out just selected fields. Errors that do not undo a
// write go into a WriteErrors object handed in by the caller, apart from the returned result.
class IdentityStore : public ::testing::Test {
 protected:
  fs::path file(std::string_view name) const { return dir_.path() / name; }
  fs::path identity_path() const { return file(kWorkerIdentityFile); }
  test::TempDir dir_;
  WriteErrors went_on_;  // the cases that read a hardening's outcome keep their own
  // The null scopes show that an empty field is stored as null and not left out.
  const json identity_ = {{"token", "tok"}, {"worker_id", "w"}, {"node_id", "w"}, {"scopes", nullptr}};
};

TEST_F(IdentityStore, PersistStoresAPrivateFileAndLeavesNoStaging) {
  // Neither folder exists yet, so the store has to make both.
  const fs::path nested = dir_.path() / "a" / "b";
  ASSERT_TRUE(persist_picked_up_identity(nested, identity_, went_on_));
  EXPECT_EQ(read_json(nested / kWorkerIdentityFile), identity_);
  EXPECT_EQ(test::file_mode(nested / kWorkerIdentityFile), 0600u);
  EXPECT_FALSE(fs::exists(nested / kWorkerIdentityStagingFile));
  // Sorted keys, two-space indent, no final newline.
  EXPECT_EQ(
      test::read_file(nested / kWorkerIdentityFile),
      "{\n  \"node_id\": \"w\",\n  \"scopes\": null,\n  \"token\": \"tok\",\n  \"worker_id\": \"w\"\n}");
}

TEST_F(IdentityStore, PersistNeverOverwritesAndRefusesATokenlessRecord) {
  // Even a record without a usable token blocks the store. The check is whether a file is there,
  // not whether it is any good, so nothing already on disk is lost.
  test::write_file(identity_path(), "{\"token\": \"\"}");
  auto duplicate = persist_picked_up_identity(dir_.path(), identity_, went_on_);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "duplicate_identity_forbidden");
  EXPECT_EQ(test::read_file(identity_path()), "{\"token\": \"\"}");

  fs::remove(identity_path());
  // An empty token, a token that is a number, no token and a value that is not an object. They
  // share one error, and neither file may appear, so the check has to come before the staging file
  // is written.
  for (const json& bad : {json{{"token", ""}}, json{{"token", 3}}, json::object(), json("tok")}) {
    auto refused = persist_picked_up_identity(dir_.path(), bad, went_on_);
    ASSERT_FALSE(refused) << bad.dump();
    EXPECT_EQ(refused.error(), "pickup_persist_failed");
    EXPECT_FALSE(fs::exists(identity_path()));
    EXPECT_FALSE(fs::exists(file(kWorkerIdentityStagingFile)));
  }
}

TEST_F(IdentityStore, PersistReportsAFolderThatCannotBeMade) {
  // A plain file stands where a parent folder is needed. The error of making the folder is passed
  // on, so it can be told apart from a rejected record.
  test::write_file(file("plain"), "x");
  auto refused = persist_picked_up_identity(file("plain") / "sub", identity_, went_on_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error(), "pickup_persist_failed");
  EXPECT_FALSE(refused.error().empty());
}

TEST_F(IdentityStore, FailedRenameLeavesThePrivateStagingFile) {
  // A non-empty folder under the target name makes the rename fail.
  fs::create_directories(identity_path() / "keep");
  // The identity is complete and private before the rename is tried. If that step fails the new
  // token is still on disk, and a later update can pick it up from there.
  auto written = write_identity_staged(identity_path(), identity_, went_on_);
  ASSERT_FALSE(written);
  const fs::path staging = file(kWorkerIdentityStagingFile);
  ASSERT_TRUE(fs::exists(staging));
  EXPECT_EQ(test::file_mode(staging), 0600u);
  EXPECT_EQ(read_json(staging), identity_);
}

TEST_F(IdentityStore, StagedRewriteHardensTheFinalFile) {
  test::write_file(identity_path(), "{}");
  ::chmod(identity_path().c_str(), 0644);
  // A leftover staging file readable by others is replaced by a private one.
  test::write_file(file(kWorkerIdentityStagingFile), "{}");
  ::chmod(file(kWorkerIdentityStagingFile).c_str(), 0666);
  ASSERT_TRUE(write_identity_staged(identity_path(), identity_, went_on_));
  // Both earlier files were open to others, 0644 and 0666, so a private result shows that neither
  // mode was carried over.
  EXPECT_EQ(test::file_mode(identity_path()), 0600u);
  EXPECT_EQ(read_json(identity_path()), identity_);
  EXPECT_FALSE(fs::exists(file(kWorkerIdentityStagingFile)));
}

// A hardening that fails does not undo the write: the identity is stored, and the
// failure goes to the caller that asked for it, into a reservation or not.
TEST_F(IdentityStore, AFailedHardeningIsReportedAndTheIdentityStays) {
  test::ScopedEnv user("USERNAME", "Everyone");  // a grant the policy refuses
  // The plain round stores tok-1 and the reserved round tok-2. With one token for both, the second
  // read could pass on what the first had left behind.
  for (const bool reserve : {false, true}) {
    SCOPED_TRACE(reserve ? "reserved" : "plain");
    // Lives for one round, so a held reservation is given up before the next write begins.
    std::optional<ReservedWrite> reserved;
    if (reserve) {
      auto held = reserve_identity_write(identity_path());
      ASSERT_TRUE(held) << held.error();
      reserved = std::move(*held);
    }
    json identity = identity_;
    identity["token"] = reserve ? "tok-2" : "tok-1";
    WriteErrors went_on;
    // The write itself succeeds; the pointer is null in the plain round and leads to the held
    // reservation in the other.
    ASSERT_TRUE(write_identity_staged(identity_path(), identity, went_on, reserved ? &*reserved : nullptr));
    EXPECT_EQ(went_on.under(kHardeningError), Status(fail("acl_policy_invalid")));
    EXPECT_EQ(read_json(identity_path()), identity);
    EXPECT_FALSE(fs::exists(file(kWorkerIdentityStagingFile)));
  }
  // Replaces the refused name until the test ends. With a name the policy accepts, the same write
  // leaves no error behind, so the failure above came from the name.
  test::ScopedEnv fine("USERNAME", "alice");
  WriteErrors went_on;
  ASSERT_TRUE(write_identity_staged(identity_path(), identity_, went_on));
  EXPECT_TRUE(went_on.empty());
}

TEST_F(IdentityStore, UpdateReadsUnderTheLockAndKeepsBrokenFiles) {
  auto absent = update_worker_identity(identity_path(), [](json&) -> Result<bool> { return true; }, went_on_);
  ASSERT_TRUE(absent);
  // Success without a value means there was no file. The callback would have asked for a write,
  // but an update does not create an identity out of nothing.
  EXPECT_FALSE(absent->has_value());
  EXPECT_FALSE(fs::exists(identity_path()));

  // An empty file and a cut off one are errors, not absences. The callback is not run and the
  // bytes stay, as an edit of a record that could not be read would wipe out whatever is left of
  // it.
  for (const std::string& broken : {std::string(""), std::string("{\"token\": \"ab")}) {
    test::write_file(identity_path(), broken);
    bool called = false;
    auto result = update_worker_identity(identity_path(), [&](json&) -> Result<bool> {
      called = true;
      return true;
    }, went_on_);
    EXPECT_FALSE(result);
    EXPECT_FALSE(called);
    EXPECT_EQ(test::read_file(identity_path()), broken);
  }

  test::write_file(identity_path(), identity_.dump());
  auto refused = update_worker_identity(identity_path(), [](json& v) -> Result<bool> {
    // The change is made to a copy in memory, so returning an error afterwards is enough to drop
    // it.
    v["token"] = "changed";
    return fail("edit_refused");
  }, went_on_);
  EXPECT_EQ(refused.error(), "edit_refused");
  EXPECT_EQ(read_json(identity_path()), identity_);

  auto kept = update_worker_identity(identity_path(), [](json& v) -> Result<bool> {
    v["x"] = 1;
    // Returning false means success without a write: the caller gets a value, but the added key
    // does not reach the disk.
    return false;
  }, went_on_);
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ(read_json(identity_path()), identity_);
}

// A renewal whose final rename failed leaves its token in ".new": a GPU sync or a
// bind promotes it first (or discards it by the credential check's rules) instead of
// overwriting it with an edit of the older file.
TEST_F(IdentityStore, UpdatePromotesOrDiscardsALeftoverStagingFileFirst) {
  struct Case {
    std::string name;
    std::string staged;  // the leftover ".new"
    std::function<void()> edit;
    json expected;
  };
  const json old_identity{{"token", "qfhw_test_v1_OLD"}, {"worker_id", "w"}, {"gpu_uuid", "GPU-1"}};
  json renewed = old_identity;
  renewed["token"] = "qfhw_test_v1_NEW";
  renewed["credential_id"] = "cred_new";
  // The results are ignored because the file on disk is what each case judges.
  const auto sync = [&] { (void)identity_sync_gpu_uuid_to(identity_path(), "GPU-2"); };
  const auto bind = [&] { (void)identity_bind_qualification(identity_path(), "fq-1"); };
  // Takes the record by value, so the shared old and renewed records stay as they are.
  const auto with = [](json value, const char* key, const char* text) {
    value[key] = text;
    return value;
  };
  // With a newer token in the leftover, the edit lands on the renewed record: after the sync it
  // has the new token, cred_new and GPU-2, while after the bind it keeps GPU-1 and gains fq-1.
  // With no usable token the old record is edited instead. Had the leftover been ignored, the
  // first two cases would end with the old token and the renewal would be lost.
  const std::vector<Case> cases = {
      {"newer token, gpu sync", renewed.dump(2), sync, with(renewed, "gpu_uuid", "GPU-2")},
      {"newer token, bind", renewed.dump(2), bind, with(renewed, "fqual_ref", "fq-1")},
      {"empty token: discarded", with(renewed, "token", "").dump(), sync, with(old_identity, "gpu_uuid", "GPU-2")},
      {"no token: discarded", json{{"worker_id", "w"}}.dump(), bind, with(old_identity, "fqual_ref", "fq-1")},
      // Nothing readable to keep: the rewrite replaces it.
      {"not JSON", "{\"token\": \"qfhw_te", sync, with(old_identity, "gpu_uuid", "GPU-2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are written again for each case, so no case depends on the one before.
    test::write_file(identity_path(), old_identity.dump(2));
    test::write_file(file(kWorkerIdentityStagingFile), c.staged);
    c.edit();
    EXPECT_EQ(read_json(identity_path()), c.expected);
    // Looks at the name itself, so a link that leads nowhere would also count as a leftover.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file(kWorkerIdentityStagingFile))));
    EXPECT_EQ(test::file_mode(identity_path()), 0600u);
  }
}

TEST_F(IdentityStore, ConcurrentEditsAreNeverLost) {
  // The file has to exist first, because an update of a missing one changes nothing.
  ASSERT_TRUE(write_identity_staged(identity_path(), identity_, went_on_));
  constexpr int kThreads = 8;
  constexpr int kEdits = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEdits; ++i) {
        auto done = update_worker_identity(identity_path(), [&](json& v) -> Result<bool> {
          // Reading and writing back must happen under one hold of the lock. If two threads both
          // read 5, both write 6 and an edit is gone.
          v["counter"] = v.value("counter", 0) + 1;
          v["t" + std::to_string(t)] = i;
          return true;
        }, went_on_);
        // Counted here and checked after the join, so a failed edit does not end its thread early.
        if (!done) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const json stored = read_json(identity_path());
  // Eight threads with 40 edits make 320; one lost edit gives less. The loop after it looks for
  // 39, the last value of i, under the key of each thread.
  EXPECT_EQ(stored["counter"], kThreads * kEdits);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(stored["t" + std::to_string(t)], kEdits - 1);
  EXPECT_EQ(stored["token"], "tok");
}

TEST_F(IdentityStore, TheLockIsReentrantForItsHolder) {
  ASSERT_TRUE(write_identity_staged(identity_path(), identity_, went_on_));
  // The outer call holds the lock while the update inside asks for it again. With a lock that is
  // not reentrant this would wait for itself.
  auto result = with_identity_lock(dir_.path(), [&] {
    return update_worker_identity(identity_path(), [&](json& v) -> Result<bool> {
      v["inner"] = true;
      if (auto written = write_identity_staged(identity_path(), v, went_on_); !written) return fail(written.error());
      // False tells the update not to write again, so the stored key comes from the nested write
      // alone.
      return false;
    }, went_on_);
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_json(identity_path())["inner"], true);
}

// Adds nothing to the fixture; it gives the tests of the views a suite name of their own.
class IdentityViews : public IdentityStore {};

TEST_F(IdentityViews, IdentityViewWithoutAFile) {
  auto view = identity_public_view_at(dir_.path());
  ASSERT_TRUE(view) << view.error();
  // A missing file is a normal answer with paired set to false, not an error. The texts are
  // present but empty, so a reader need not test for missing keys.
  EXPECT_EQ(*view, (json{{"paired", false},
                         {"account_display_status", "ACCOUNT_OWNER_DISPLAY_UNAVAILABLE"},
                         {"worker_id", ""},
                         {"node_id", ""},
                         {"credential_id", ""},
                         {"account_display", ""}}));
}

TEST_F(IdentityViews, IdentityViewShowsTextsOnlyAndNeverTheToken) {
  test::write_file(identity_path(), json{{"token", "secret-token"},
                                         {"worker_id", "w"},
                                         {"node_id", "n"},
                                         {"credential_id", 17},
                                         {"issued_at", "2030-01-01T00:00:00.000Z"},
                                         {"scopes", json::array({"x"})},
                                         {"gpu_uuid", "GPU-1"},
                                         {"fqual_ref", "q"},
                                         {"producer_version", "0.1.14"},
                                         {"account_display", " Ada "}}
                                        .dump());
  auto view = identity_public_view_at(dir_.path());
  ASSERT_TRUE(view) << view.error();
  // The whole object is compared, so a token, scopes or gpu_uuid slipping into the view would
  // fail. The number 17 is not text and becomes empty, as does the missing expires_at, and the
  // blanks around the account name are cut off.
  EXPECT_EQ(*view, (json{{"paired", true},
                         {"worker_id", "w"},
                         {"node_id", "n"},
                         {"credential_id", ""},
                         {"issued_at", "2030-01-01T00:00:00.000Z"},
                         {"expires_at", ""},
                         {"account_display", "Ada"},
                         {"account_display_status", "ok"}}));

  // No token still counts as an identity here.
  test::write_file(identity_path(), R"({"worker_id": "w2"})");
  EXPECT_EQ((*identity_public_view_at(dir_.path()))["paired"], true);

  test::write_file(identity_path(), "{\"worker");
  // A broken file is an error, unlike a missing one, so damage is not shown as an unpaired
  // computer.
  EXPECT_FALSE(identity_public_view_at(dir_.path()));
}

TEST_F(IdentityViews, AccountDisplayViewPrefersACleanStoredRecord) {
  const json unavailable = {
      {"available", false}, {"display", ""}, {"status", "ACCOUNT_OWNER_DISPLAY_UNAVAILABLE"}};
  EXPECT_EQ(account_display_public_view_at(dir_.path()), unavailable);

  test::write_file(identity_path(), R"({"token": "t", "account_display": "From Identity"})");
  EXPECT_EQ(account_display_public_view_at(dir_.path()),
            (json{{"available", true}, {"display", "From Identity"}, {"status", "ok"}}));

  // The stored record wins over the name in the identity and is passed on whole, with the unknown
  // key extra.
  const std::string stored = R"({"available":true,"display":"Stored","status":"ok","extra":1})";
  test::write_file(file(kAccountDisplayFile), stored);
  EXPECT_EQ(account_display_public_view_at(dir_.path()), json::parse(stored));

  // Secret material in the stored record: ignored, not rewritten.
  const std::string leaky = R"({"display":"x","token":"t"})";
  test::write_file(file(kAccountDisplayFile), leaky);
  // Falls back to the identity, which still has a name. The token key alone rules the stored
  // record out, although its display text would be usable.
  EXPECT_EQ(account_display_public_view_at(dir_.path())["display"], "From Identity");
  EXPECT_EQ(test::read_file(file(kAccountDisplayFile)), leaky);

  test::write_file(file(kAccountDisplayFile), "{");
  test::write_file(identity_path(), "");
  // With both files unreadable this view still answers, saying that no name is available, where
  // the identity view returns an error.
  EXPECT_EQ(account_display_public_view_at(dir_.path()), unavailable);
}

TEST_F(IdentityViews, ViewsResolveTheDataDirectory) {
  // Unset so that the function passed in decides the folder. Its error comes through unchanged
  // from both views, and a folder it returns is then read as usual.
  test::ScopedEnv data("QUIBB_FH_DATA_DIR", std::nullopt);
  const AppDataDirFn none = []() -> Result<fs::path> { return fail("appdata_missing"); };
  EXPECT_EQ(identity_public_view(none).error(), "appdata_missing");
  EXPECT_EQ(account_display_public_view(none).error(), "appdata_missing");
  const AppDataDirFn here = [this]() -> Result<fs::path> { return dir_.path(); };
  EXPECT_EQ((*identity_public_view(here))["paired"], false);
}

}  // namespace
}  // namespace qfh
