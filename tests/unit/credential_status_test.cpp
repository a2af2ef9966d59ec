// Credential status: the status file's rules, the usability verdict under a fixed
// clock, and the promotion of a leftover staged identity.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/time_text.h"
#include "identity/renewal.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The tests inject this time in place of the system clock, and expiries are written relative to
// it, so verdicts do not depend on the day the tests run.
constexpr std::uint64_t kNow = 1'900'000'000;

// Googletest builds a new fixture for each test, so each one starts with an empty folder. The
// identity, its staged successor and the status record are separate files side by side in it, and
// the functions under test are given the folder, not the file paths.
class CredentialStatus : public ::testing::Test {
 protected:
  test::TempDir dir;
  WriteErrors went_on;
  fs::path identity_file() const { return dir / "worker-identity.json"; }
  fs::path staging_file() const { return dir / "worker-identity.json.new"; }
  fs::path status_file() const { return dir / "credential-status.json"; }
  // Passed to credential_usable as its source of time; a test that needs another time passes
  // another function.
  UnixNowFn clock = [] { return kNow; };

  void write_identity(const json& identity) { write_file(identity_file(), identity.dump(2)); }
  // json::parse throws on text that is not JSON, so a torn status file fails the test instead of
  // comparing as some value.
  json status_record() const { return json::parse(read_file(status_file())); }
};

// The outcome code, "(none)" for no pending file, "error: ..." for an error text.
std::string outcome_of(const Result<std::optional<std::string>>& outcome) {
  // The error case must go first, because reading the optional of a failed Result is not allowed.
  if (!outcome) return "error: " + outcome.error();
  return outcome->value_or("(none)");
}

// Keeps the nine permission bits and drops the file type. The struct starts zeroed and the
// expectation is not fatal, so after a failed stat the mode is 0 and cannot pass for 0600.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// 401 and 403 write a revoked record, 200 to 299 remove the file, and the other codes leave it as
// it was, including 0 and the neighbours 300 and 402.
TEST_F(CredentialStatus, ResponseStatusTable) {
  const std::string earlier = R"({"schema": "x", "state": "re_pair_required"})";
  struct Case {
    std::uint16_t status;
    enum { Revoked, Deleted, Unchanged } effect;
  };
  for (const Case c : std::vector<Case>{{401, Case::Revoked},
                                        {403, Case::Revoked},
                                        {200, Case::Deleted},
                                        {204, Case::Deleted},
                                        {299, Case::Deleted},
                                        {0, Case::Unchanged},
                                        {300, Case::Unchanged},
                                        {402, Case::Unchanged},
                                        {404, Case::Unchanged},
                                        {409, Case::Unchanged},
                                        {500, Case::Unchanged}}) {
    SCOPED_TRACE(c.status);
    // Each case starts from a file with a foreign schema and another state. A revocation must
    // therefore replace the content, and an unchanged file can be told by its bytes.
    write_file(status_file(), earlier);
    // Neither the caller's identity nor the folder holds a token here, so the response code alone
    // decides the effect.
    record_credential_response_status(dir.path(), c.status, json::object(), went_on);
    switch (c.effect) {
      case Case::Revoked:
        // The whole record is compared, so nothing of the earlier file may be left in it, and a
        // revocation carries no reason key.
        EXPECT_EQ(status_record(), (json{{"schema", "quibb.framehopper-credential-status.v1"},
                                         {"state", "credential_revoked"}}));
        EXPECT_EQ(mode_of(status_file()), 0600u);
        break;
      case Case::Deleted:
        EXPECT_FALSE(fs::exists(status_file()));
        break;
      case Case::Unchanged:
        EXPECT_EQ(read_file(status_file()), earlier);
        break;
    }
  }
  fs::remove(status_file());
  record_credential_response_status(dir.path(), 204, json::object(), went_on);  // absent file is fine
  EXPECT_FALSE(fs::exists(status_file()));
}

// A credential is expired from the very second it names: kNow is refused and kNow + 1 is usable. A
// text that is no date, a number and a null do not count as an expiry, so the credential stays
// usable.
TEST_F(CredentialStatus, ExpiryIsMeasuredAgainstTheClock) {
  struct Case {
    json expires_at;
    bool usable;
  };
  for (const Case& c : std::vector<Case>{{utc_text_from_unix(kNow), false},
                                         {utc_text_from_unix(kNow - 1), false},
                                         {utc_text_from_unix(kNow + 1), true},
                                         {"not a date", true},
                                         {12345, true},
                                         {nullptr, true}}) {
    SCOPED_TRACE(c.expires_at.dump());
    // An expired case leaves a status file behind, which would upset the check for its absence in
    // a later usable case.
    fs::remove(status_file());
    write_identity(json{{"token", "t"}, {"worker_id", "w"}, {"expires_at", c.expires_at}});
    EXPECT_EQ(credential_usable(dir.path(), clock), c.usable);
    if (c.usable) {
      EXPECT_FALSE(fs::exists(status_file()));
    } else {
      // The verdict is also stored. The reason key sets an expiry apart from a refusal, which is
      // recorded as credential_revoked without one.
      EXPECT_EQ(status_record(), (json{{"schema", "quibb.framehopper-credential-status.v1"},
                                       {"state", "re_pair_required"},
                                       {"reason", "credential_expired"}}));
    }
  }
}

TEST_F(CredentialStatus, StatusFileDecidesOtherwise) {
  // The credential is good for another hour by the test clock, so a refusal below can come from
  // the status file alone.
  write_identity(json{{"token", "t"}, {"expires_at", utc_text_from_unix(kNow + 3600)}});
  struct Case {
    std::optional<std::string> file;
    bool usable;
  };
  // One exact state refuses: credential_revoked, in lower case. Unknown states, a state that is no
  // string and a file that does not parse leave the credential usable.
  for (const Case& c : std::vector<Case>{{std::nullopt, true},
                                         // An expiry judged by another run's clock: this one's decides.
                                         {R"({"state": "re_pair_required"})", true},
                                         {R"({"state": "credential_revoked"})", false},
                                         {R"({"state": "Credential_Revoked"})", true},
                                         {R"({"state": "something_else"})", true},
                                         {R"({"state": 1})", true},
                                         {R"({})", true},
                                         {"{truncated", true},
                                         {"", true}}) {
    SCOPED_TRACE(c.file.value_or("(absent)"));
    fs::remove(status_file());
    if (c.file) write_file(status_file(), *c.file);
    EXPECT_EQ(credential_usable(dir.path(), clock), c.usable);
  }
}

TEST_F(CredentialStatus, BrokenOrMissingIdentitySkipsTheExpiryTest) {
  EXPECT_TRUE(credential_usable(dir.path(), clock));  // no identity, no status
  // The second text breaks off inside an expiry of 2001. A partly readable date must not be taken
  // for an expiry, so no status is written.
  for (const std::string broken : {"", "{\"token\": \"t\", \"expires_at\": \"2001-", "[1, 2"}) {
    write_file(identity_file(), broken);
    EXPECT_TRUE(credential_usable(dir.path(), clock));
    EXPECT_EQ(read_file(identity_file()), broken);  // never rewritten
    EXPECT_FALSE(fs::exists(status_file()));
  }
}

// One run with the clock 100 days ahead judges the credential expired; the next run,
// with the true clock, finds it unexpired and uses it again. A refusal the service
// gave stays whatever the clock says, until a new credential.
TEST_F(CredentialStatus, AnExpiryIsJudgedByEachRunsClockARefusalStays) {
  const std::uint64_t expires = kNow + 30 * 86'400;
  // 100 days ahead is 70 days past the expiry, which lies 30 days after kNow.
  const UnixNowFn ahead = [] { return kNow + 100 * 86'400; };
  write_identity(json{{"token", "t"}, {"worker_id", "w"}, {"expires_at", utc_text_from_unix(expires)}});
  EXPECT_FALSE(credential_usable(dir.path(), ahead));
  EXPECT_EQ(status_record()["state"], "re_pair_required");
  // The usable verdict also removes the stored expiry status, as the next check shows.
  EXPECT_TRUE(credential_usable(dir.path(), clock));
  EXPECT_FALSE(fs::exists(status_file()));
  // This overload is handed the identity by the caller in place of a path alone; both forms must
  // give the same verdicts and the same status file.
  EXPECT_TRUE(credential_usable(dir.path(), json::parse(read_file(identity_file())), clock));

  // The caller's copy judges the same way.
  EXPECT_FALSE(credential_usable(dir.path(), json::parse(read_file(identity_file())), ahead));
  EXPECT_TRUE(credential_usable(dir.path(), json::parse(read_file(identity_file())), clock));
  EXPECT_FALSE(fs::exists(status_file()));

  // An identity that cannot be read judges nothing: the expiry status stays.
  EXPECT_FALSE(credential_usable(dir.path(), ahead));
  // The call above has just written the expiry status. With the identity torn there is no date to
  // test again, so the stored verdict stands even under the true clock.
  write_file(identity_file(), "{torn");
  EXPECT_FALSE(credential_usable(dir.path(), clock));
  EXPECT_EQ(status_record()["state"], "re_pair_required");

  write_identity(json{{"token", "t"}, {"worker_id", "w"}, {"expires_at", utc_text_from_unix(expires)}});
  // The caller's token equals the stored one, so the 401 counts and replaces the expiry state with
  // a revocation.
  record_credential_response_status(dir.path(), 401, json{{"token", "t"}}, went_on);
  // The order matters: a usable clock on either side of the late one must not lift the refusal as
  // it lifts an expiry.
  for (const UnixNowFn& now : {clock, ahead, clock}) EXPECT_FALSE(credential_usable(dir.path(), now));
  EXPECT_EQ(status_record()["state"], "credential_revoked");
  clear_credential_status(dir.path());
  EXPECT_TRUE(credential_usable(dir.path(), clock));
}

TEST_F(CredentialStatus, PromotionOfALeftoverStagingFile) {
  EXPECT_EQ(outcome_of(promote_pending_identity(dir.path())), "(none)");

  // A staged identity with a token replaces the stored one, and the final file is private.
  write_identity(json{{"token", "old"}, {"worker_id", "w"}});
  write_file(staging_file(), json{{"token", "new"}, {"worker_id", "w"}}.dump());
  ::chmod(staging_file().c_str(), 0644);
  // The staged file was made readable by others, so promotion has to tighten the mode to 0600 and
  // not carry it over.
  EXPECT_EQ(outcome_of(promote_pending_identity(dir.path())), "promoted_new");
  EXPECT_FALSE(fs::exists(staging_file()));
  EXPECT_EQ(json::parse(read_file(identity_file()))["token"], "new");
  EXPECT_EQ(mode_of(identity_file()), 0600u);

  // Also when no identity exists yet.
  fs::remove(identity_file());
  write_file(staging_file(), R"({"token": "x"})");
  EXPECT_EQ(outcome_of(promote_pending_identity(dir.path())), "promoted_new");
  EXPECT_EQ(json::parse(read_file(identity_file()))["token"], "x");

  // These texts parse but hold no non-empty token string. Such a file is removed and the stored
  // identity kept, unlike a file that does not parse, which stays in place.
  for (const std::string discarded : {R"({"token": ""})", R"({"token": 5})", R"({})", R"([1])", "null"}) {
    SCOPED_TRACE(discarded);
    write_file(staging_file(), discarded);
    EXPECT_EQ(outcome_of(promote_pending_identity(dir.path())), "discarded_invalid_new");
    EXPECT_FALSE(fs::exists(staging_file()));
    EXPECT_EQ(json::parse(read_file(identity_file()))["token"], "x");
  }
}

TEST_F(CredentialStatus, UnparsableStagingFileStaysAndNeverReplacesTheIdentity) {
  const std::string sound = json{{"token", "sound"}, {"worker_id", "w"}}.dump(2);
  write_file(identity_file(), sound);
  for (const std::string broken : {"", "{\"token\": \"half"}) {
    write_file(staging_file(), broken);
    // The second call must fail like the first, which shows that a failed promotion does not use
    // up or alter the staged file.
    for (int call = 0; call < 2; ++call) {
      auto outcome = promote_pending_identity(dir.path());
      ASSERT_FALSE(outcome);
      EXPECT_FALSE(outcome.error().empty());
    }
    EXPECT_EQ(read_file(staging_file()), broken);
    EXPECT_EQ(read_file(identity_file()), sound);
    EXPECT_TRUE(credential_usable(dir.path(), clock));  // the promotion error is not the verdict
  }
}

// The stored identity expired 10 seconds ago and the staged one has 10 seconds left. The verdict
// is true only if promotion comes before the expiry test.
TEST_F(CredentialStatus, UsabilityPromotesFirst) {
  write_identity(json{{"token", "old"}, {"expires_at", utc_text_from_unix(kNow - 10)}});
  write_file(staging_file(), json{{"token", "new"}, {"expires_at", utc_text_from_unix(kNow + 10)}}.dump());
  EXPECT_TRUE(credential_usable(dir.path(), clock));
  EXPECT_EQ(json::parse(read_file(identity_file()))["token"], "new");
}

}  // namespace
}  // namespace qfh
