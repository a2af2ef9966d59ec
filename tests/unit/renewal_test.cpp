// Credential renewal under a fixed clock with a scripted worker-API post: the
// renewal window, the back-off ladder, the merge into the identity and the replies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/time_text.h"
#include "identity/record.h"
#include "identity/renewal.h"
#include "support/test_env.h"

namespace qfh::renewal_test {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Base of the fixture's clock. Expiries and attempt times are written as offsets from it, so a
// boundary such as kNow - 60 is exact and does not depend on when the tests run.
constexpr std::uint64_t kNow = 1'900'000'000;

// One call to the scripted post, copied by value so that a test can inspect it after the renewal
// has returned.
struct Post {
  json identity;
  std::string path;
  std::optional<json> body;
  HeaderList headers;
  int timeout = 0;
};

// Drives the renewal through the clock and the post function it is handed, with a temporary folder
// as its storage. A test stores an identity, queues answers, calls renew, then checks the reply,
// the recorded posts and the files left behind. GoogleTest builds a new fixture for each test, so
// clock, queue and folder carry over only between the rounds of a loop inside one test, and such
// loops reset them by hand.
class Renewal : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Read through the lambda of clock() at the moment of the call, so a test moves time forward by
  // adding to this field between two renewals.
  std::uint64_t now = kNow;
  std::vector<Post> posts;
  // First in, first out: a post takes one answer. An answer that was queued but not used stays for
  // the next round unless the test clears it.
  std::deque<Result<ApiResponse>> answers;

  UnixNowFn clock() {
    return [this] { return now; };
  }
  WorkerApiPostFn poster() {
    return [this](const json& identity, std::string_view path, const std::optional<json>& body,
                  const HeaderList& headers, int timeout) -> Result<ApiResponse> {
      // Recorded before the queue is looked at, so a post nobody scripted still shows up in
      // posts.size().
      posts.push_back({identity, std::string(path), body, headers, timeout});
      // An unscripted post looks like a failed exchange instead of throwing, so the test fails on
      // its own expectations.
      if (answers.empty()) return fail("no answer scripted");
      // Copied out first, because pop_front destroys the element that front refers to.
      auto next = answers.front();
      answers.pop_front();
      return next;
    };
  }
  void answer(std::uint16_t status, const json& body) {
    answers.push_back(ApiResponse{status, body, body.dump()});
  }
  void answer_credential(const json& credential) { answer(200, json{{"credential", credential}}); }

  fs::path identity_file() const { return dir / "worker-identity.json"; }
  fs::path renew_state_file() const { return dir / "credential-renew-state.json"; }
  fs::path status_file() const { return dir / "credential-status.json"; }

  // Builds a full identity. Without an expiry the key is still present and holds null, which the
  // renewal treats as due.
  json identity(std::optional<std::uint64_t> expires) const {
    json id{{"token", "old-token"},
            {"worker_id", "wk_1"},
            {"node_id", "node_1"},
            {"credential_id", "cred_1"},
            {"issued_at", "2030-01-01T00:00:00.000Z"},
            {"scopes", json::array({"worker", "render"})},
            {"producer_implementation", "quibb-framehopper"},
            {"producer_version", "0.1.14"},
            {"account_display", "Owner"},
            {"gpu_uuid", "GPU-1"},
            {"fqual_ref", "fq_1"}};
    id["expires_at"] = expires ? json(utc_text_from_unix(*expires)) : json(nullptr);
    return id;
  }
  // Writes the file and hands back the same value, so file and caller's copy start equal and a
  // later comparison with stored() shows what the renewal changed.
  json store(const json& id) {
    write_file(identity_file(), id.dump(2));
    return id;
  }
  json stored() const { return json::parse(read_file(identity_file())); }
  // Makes new closures for each call, but they all work on this fixture, so several renewals in
  // one test share clock, queue and post list.
  json renew(const json& id) { return renew_credential_if_due(dir.path(), id, clock(), poster()); }
  void write_state(const json& state) { write_file(renew_state_file(), state.dump()); }
  json state() const { return json::parse(read_file(renew_state_file())); }
};

TEST(RenewBackoff, WaitGrowsWithTheAttemptUpToAnHour) {
  // Attempts 0 and 1 share the first step. From 4 on the wait stays at 3600, and the largest
  // 32-bit attempt checks that a huge count neither overflows nor runs off the ladder.
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> table{
      {0, 60}, {1, 60}, {2, 300}, {3, 900}, {4, 3600}, {400, 3600}, {UINT32_MAX, 3600}};
  for (auto [attempt, wait] : table) EXPECT_EQ(renew_backoff_seconds(attempt), wait) << attempt;
}

TEST_F(Renewal, RenewalWindow) {
  // A row that should post expects the failure status, because the scripted 500 is what the
  // request gets back.
  struct Case {
    std::optional<std::uint64_t> expires;
    std::string status;
    bool posted;
  };
  // Both edges are pinned to the second. An expiry equal to now is already expired, 604,800
  // seconds ahead is inside the window and 604,801 is not yet due.
  for (const Case& c : std::vector<Case>{{kNow, "expired", false},
                                         {kNow - 5, "expired", false},
                                         {kNow + 604'801, "not_due", false},
                                         {kNow + 604'800, "network_or_api_failure", true},
                                         {kNow + 60, "network_or_api_failure", true},
                                         {std::nullopt, "network_or_api_failure", true}}) {
    SCOPED_TRACE(c.expires ? std::to_string(*c.expires - kNow) : "none");
    // A round that posts leaves a back-off record stamped kNow. Left in place, it would turn the
    // next round's expected post into a "backoff" reply.
    fs::remove(renew_state_file());
    posts.clear();
    const json id = store(identity(c.expires));
    // Queued for the rows that must not post as well, so a wrong request would get a normal answer
    // and be caught by the post count.
    answer(500, json::object());
    const json reply = renew(id);
    EXPECT_EQ(reply["status"], c.status);
    EXPECT_EQ(posts.size(), c.posted ? 1u : 0u);
    if (c.status == "expired") {
      EXPECT_EQ(reply, (json{{"status", "expired"}, {"onboarding_hint", "re_pair_required"}}));
      // An expired credential is not a failed attempt, so no back-off record may appear.
      EXPECT_FALSE(fs::exists(renew_state_file()));
    }
    if (c.status == "not_due") {
      EXPECT_EQ(reply, (json{{"status", "not_due"}}));
    }
    answers.clear();
  }
}

TEST_F(Renewal, RequestIsAnEmptyBodyToTheRenewPathWithTheCallersIdentity) {
  const json id = store(identity(kNow + 100));
  answer(500, json::object());
  renew(id);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, kRenewPath);
  // The body is present and is an empty object, which differs from std::nullopt, a request with no
  // body at all.
  EXPECT_EQ(posts[0].body, std::optional<json>(json::object()));
  EXPECT_TRUE(posts[0].headers.empty());
  EXPECT_EQ(posts[0].timeout, 15);
  EXPECT_EQ(posts[0].identity, id);
}

// The stored attempt selects the wait and the stored time starts it. With attempt 2 the wait is
// 300 seconds: 299 seconds after the last attempt nothing is sent, at 300 the request goes out.
TEST_F(Renewal, BackoffTable) {
  const json id = store(identity(kNow + 100));
  struct Case {
    json state;
    bool posted;
  };
  // The future row matters because the clock is unsigned: kNow minus (kNow + 3600) would wrap to a
  // huge elapsed time and let the request through.
  for (const Case& c : std::vector<Case>{
           {{{"attempt", 1}, {"last_attempt_unix", kNow - 59}}, false},
           {{{"attempt", 1}, {"last_attempt_unix", kNow - 60}}, true},
           {{{"attempt", 0}, {"last_attempt_unix", kNow - 59}}, false},
           {{{"attempt", 2}, {"last_attempt_unix", kNow - 299}}, false},
           {{{"attempt", 2}, {"last_attempt_unix", kNow - 300}}, true},
           {{{"attempt", 3}, {"last_attempt_unix", kNow - 899}}, false},
           {{{"attempt", 3}, {"last_attempt_unix", kNow - 900}}, true},
           {{{"attempt", 4}, {"last_attempt_unix", kNow - 3599}}, false},
           {{{"attempt", 400}, {"last_attempt_unix", kNow - 3600}}, true},
           {{{"attempt", -3}, {"last_attempt_unix", kNow - 59}}, false},   // negative: attempt 0
           {{{"attempt", "2"}, {"last_attempt_unix", kNow - 60}}, true},   // not a number: attempt 0
           {{{"attempt", 1}, {"last_attempt_unix", kNow + 3600}}, false},  // in the future
           {{{"attempt", 9}, {"last_attempt_unix", -5}}, true},            // unusable time: no wait
           {{{"attempt", 9}}, true},
       }) {
    SCOPED_TRACE(c.state.dump());
    // Overwrites whatever the previous round's failed post recorded.
    write_state(c.state);
    posts.clear();
    answer(500, json::object());
    const json reply = renew(id);
    EXPECT_EQ(posts.size(), c.posted ? 1u : 0u);
    if (!c.posted) {
      EXPECT_EQ(reply, (json{{"status", "backoff"}, {"kept_current", true}}));
      EXPECT_EQ(state(), c.state);  // untouched
    }
    answers.clear();
  }
  // An unreadable record is no record.
  write_file(renew_state_file(), "{not json");
  posts.clear();
  answer(500, json::object());
  renew(id);
  EXPECT_EQ(posts.size(), 1u);
  // Counting restarts from zero, so this failure is attempt 1, and the unreadable text has been
  // replaced by a valid record.
  EXPECT_EQ(state()["attempt"], 1);
}

TEST_F(Renewal, FailuresCountAttemptsAndSpaceThemOut) {
  // The expiry has to outlast the whole walk. The third request goes out at kNow + 360 and the
  // last check is at kNow + 1259, so an expiry of kNow + 100 would end in "expired" instead.
  const json id = store(identity(kNow + 3600));
  // Three failures: attempt 1, 2, 3, each only after the wait of the one before.
  const std::vector<std::uint64_t> waits{60, 300};
  for (std::uint32_t n = 1; n <= 3; ++n) {
    answer(500, json{{"error", "internal"}});
    const json reply = renew(id);
    EXPECT_EQ(reply, (json{{"status", "network_or_api_failure"}, {"kept_current", true}}));
    EXPECT_EQ(state(), (json{{"schema", "quibb.framehopper-credential-renew-state.v1"},
                             {"attempt", n},
                             {"last_attempt_unix", now},
                             {"last_error", "network_or_api_failure"}}));
    // The list holds the two waits between three failures, so there is none to look up after the
    // third.
    if (n == 3) break;
    const std::uint64_t wait = waits[n - 1];
    now += wait - 1;
    // One second early. This call must not restamp the record, or the single second added next
    // would not be enough to make the following request due.
    EXPECT_EQ(renew(id)["status"], "backoff");
    now += 1;
  }
  EXPECT_EQ(posts.size(), 3u);
  // The third failure calls for 900 seconds, so this is again one second short.
  now += 899;
  EXPECT_EQ(renew(id)["status"], "backoff");
  EXPECT_EQ(stored(), id);  // the credential in use is untouched throughout
}

TEST_F(Renewal, NoExchangeIsRecordedAsNetwork) {
  const json id = store(identity(kNow + 100));
  // A record without a time imposes no wait, yet its count is kept: 2 becomes 3 below.
  write_state(json{{"attempt", 2}});
  answers.push_back(fail("Couldn't connect to server"));
  EXPECT_EQ(renew(id), (json{{"status", "network_or_api_failure"}, {"kept_current", true}}));
  EXPECT_EQ(state()["attempt"], 3);
  // The reply is the same as for an HTTP error. Only the stored record tells that no response came
  // back.
  EXPECT_EQ(state()["last_error"], "network");
}

TEST_F(Renewal, OtherStatusesAreFailuresAndLeaveTheStatusFileAlone) {
  const json id = store(identity(kNow + 100));
  // 201 and 204 are in the list because a success code other than 200 does not count as a renewal
  // either.
  for (std::uint16_t status : {201, 204, 404, 500}) {
    SCOPED_TRACE(status);
    // Without this the second status would meet the first one's back-off and never be posted.
    fs::remove(renew_state_file());
    // Planted so that the byte comparison below shows the file was neither deleted nor rewritten.
    // It does not stop the renewal from posting.
    write_file(status_file(), R"({"state": "credential_revoked"})");
    answer(status, json::object());
    EXPECT_EQ(renew(id)["status"], "network_or_api_failure");
    EXPECT_EQ(state()["last_error"], "network_or_api_failure");
    EXPECT_EQ(read_file(status_file()), R"({"state": "credential_revoked"})");
  }
}

TEST_F(Renewal, RenewedCredentialIsMergedTrimmedAndPrivate) {
  const json id = store(identity(kNow + 100));
  // 10,000 seconds is past the 300 that attempt 2 requires, so the request is due. This record and
  // the status file are there to be removed by the success.
  write_state(json{{"attempt", 2}, {"last_attempt_unix", kNow - 10'000}});
  write_file(status_file(), R"({"state": "credential_revoked"})");
  answer_credential(
      json{{"token", "  new-token\n"}, {"credential_id", "cred_2"}, {"expires_at", "2031-01-01T00:00:00Z"}});

  const json reply = renew(id);
  EXPECT_EQ(reply, (json{{"ok", true},
                         {"status", "renewed"},
                         {"credential_id", "cred_2"},
                         {"expires_at", "2031-01-01T00:00:00Z"},
                         {"worker_id", "wk_1"}}));
  // The reply names the credential but must not carry its token.
  EXPECT_EQ(reply.dump().find("new-token"), std::string::npos);

  // Starting from the old identity makes the comparison cover the fields the answer does not
  // mention, such as gpu_uuid, which have to survive the merge.
  json expected = id;
  expected["token"] = "new-token";
  expected["credential_id"] = "cred_2";
  expected["expires_at"] = "2031-01-01T00:00:00Z";
  expected["issued_at"] = nullptr;  // not sent: stored as null
  // scopes not sent: the old ones stay
  EXPECT_EQ(stored(), expected);
  EXPECT_FALSE(fs::exists(renew_state_file()));
  EXPECT_FALSE(fs::exists(status_file()));
  EXPECT_FALSE(fs::exists(dir / "worker-identity.json.new"));
  struct stat st {};
  // An assertion that stops the test, since the mode below is meaningless when stat fails.
  ASSERT_EQ(::stat(identity_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A renewed token replaces the old one at the service: a hardening that fails keeps
// it stored, and the "renewed" reply names the failure.
TEST_F(Renewal, AHardeningFailureKeepsTheRenewedCredential) {
  const json id = store(identity(kNow + 100));
  answer_credential(json{{"token", "new-token"}});
  test::ScopedEnv user("USERNAME", "Everyone");  // a grant the policy refuses
  const json reply = renew(id);
  EXPECT_EQ(reply["status"], "renewed") << reply.dump();
  // The null default makes a missing key fail the comparison instead of throwing.
  EXPECT_EQ(reply.value("hardening_error", json()), "acl_policy_invalid") << reply.dump();
  EXPECT_EQ(stored()["token"], "new-token");
  EXPECT_FALSE(fs::exists(dir / "worker-identity.json.new"));
}

TEST_F(Renewal, ScopesReplacedOnlyWhenSentAndNotNull) {
  // Null counts as not sent. Other values replace the old scopes as they are, even a text or a
  // number, with no check of their type.
  for (const json& scopes : {json(nullptr), json::array({"a"}), json("text"), json(7)}) {
    SCOPED_TRACE(scopes.dump());
    // No cleanup is needed between rounds: a successful renewal leaves no back-off record and the
    // identity is stored anew.
    const json id = store(identity(kNow + 100));
    answer_credential(json{{"token", "t2"}, {"scopes", scopes}});
    ASSERT_EQ(renew(id)["status"], "renewed");
    EXPECT_EQ(stored()["scopes"], scopes.is_null() ? id["scopes"] : scopes);
  }
}

// A 200 is not enough: the token must be a string under "credential" that is not blank after
// trimming. Otherwise the round counts as a failed attempt and the next request has to wait.
TEST_F(Renewal, ReplyWithoutAUsableTokenKeepsTheIdentity) {
  for (const json& body :
       std::vector<json>{json::object(), json{{"credential", "text"}}, json{{"credential", json::object()}},
                         json{{"credential", {{"token", ""}}}}, json{{"credential", {{"token", " \t "}}}},
                         json{{"credential", {{"token", 42}}}}, json{{"token", "top-level-is-not-used"}},
                         json::array({1})}) {
    SCOPED_TRACE(body.dump());
    const json id = store(identity(kNow + 100));
    // Clears the previous round's failure, so each body is really posted and is counted as attempt
    // 1.
    fs::remove(renew_state_file());
    answer(200, body);
    EXPECT_EQ(renew(id), (json{{"status", "persist_failed"}, {"kept_current", true}}));
    EXPECT_EQ(stored(), id);
    EXPECT_EQ(state()["last_error"], "renew_missing_token");
    EXPECT_EQ(state()["attempt"], 1);
  }
}

TEST_F(Renewal, AuthDeadMarksTheCredentialRevokedWithoutBackoff) {
  for (std::uint16_t status : {401, 403}) {
    const json id = store(identity(kNow + 100));
    // Removed so that the unusable result below comes from this round's answer and not from the
    // one before.
    fs::remove(status_file());
    answer(status, json{{"error", "unauthorized"}});
    EXPECT_EQ(renew(id), (json{{"status", "auth_dead"}, {"onboarding_hint", "re_pair_required"}}));
    EXPECT_FALSE(credential_usable(dir.path(), clock()));
    EXPECT_EQ(json::parse(read_file(status_file()))["state"], "credential_revoked");
    // A refusal is not counted as an attempt. This also lets the second status be posted without
    // removing a record first.
    EXPECT_FALSE(fs::exists(renew_state_file()));
    EXPECT_EQ(stored(), id);
  }
}

// A record the renewal could not store is named in its reply: the back-off record of a
// failure, the credential status of a refusal or of an unusable lock.
TEST_F(Renewal, ARecordThatCannotBeStoredIsNamedInTheReply) {
  struct Row {
    const char* name;
    // A function rather than a queued answer, because the lock row prepares the folder instead of
    // the queue.
    std::function<void()> script;
    const char* blocked;  // the record's file name, a folder in the way
    json expected;
  };
  const std::vector<Row> rows{
      {"no exchange", [this] { answers.push_back(fail("Couldn't connect to server")); },
       "credential-renew-state.json",
       json{{"status", "network_or_api_failure"}, {"kept_current", true}}},
      {"no token", [this] { answer(200, json::object()); }, "credential-renew-state.json",
       json{{"status", "persist_failed"}, {"kept_current", true}}},
      {"other status", [this] { answer(500, json::object()); }, "credential-renew-state.json",
       json{{"status", "network_or_api_failure"}, {"kept_current", true}}},
      {"refused", [this] { answer(401, json::object()); }, "credential-status.json",
       json{{"status", "auth_dead"}, {"onboarding_hint", "re_pair_required"}}},
      {"lock unusable",
       [this] { ASSERT_EQ(::mkfifo((dir / "credential-renew.lock").c_str(), 0600), 0); },
       "credential-status.json", json{{"status", "renewal_lock_unusable"}, {"kept_current", true}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const json id = store(identity(kNow + 100));
    // A folder at the record's path keeps a file from being stored there, and the folder inside it
    // keeps it from being cleared by a plain remove.
    fs::create_directories(dir / row.blocked / "in-the-way");
    row.script();
    const json reply = renew(id);
    // The blocked file decides which key carries the error, so a failure to store one record
    // cannot pass as the other.
    const std::string key = std::string(row.blocked) == "credential-status.json" ? "credential_status_error"
                                                                                 : "renew_state_error";
    const json error = reply.value(key, json());
    EXPECT_TRUE(error.is_string() && !error.get<std::string>().empty()) << reply.dump();
    // With the error key taken out, the rest must equal the usual reply: the storage failure adds
    // a key and changes nothing else.
    json rest = reply;
    rest.erase(key);
    EXPECT_EQ(rest, row.expected);
    EXPECT_EQ(stored(), id);  // the credential in use is untouched
    EXPECT_TRUE(fs::is_directory(dir / row.blocked / "in-the-way"));
    fs::remove_all(dir / row.blocked);
    // Takes away the FIFO of the lock row, or whatever lock an ordinary renewal left.
    fs::remove_all(dir / "credential-renew.lock");
  }
}

TEST_F(Renewal, StaleCallerCopyDoesNotUndoAnotherWritersChange) {
  const json caller = store(identity(kNow + 100));
  json later = caller;
  later["fqual_ref"] = "fq_2";  // bound after the caller read its copy
  store(later);
  answer_credential(json{{"token", "t2"}});
  // The caller still passes fq_1 while the file holds fq_2. The merge has to start from the file,
  // or the newer binding would be lost.
  ASSERT_EQ(renew(caller)["status"], "renewed");
  EXPECT_EQ(stored()["fqual_ref"], "fq_2");
  EXPECT_EQ(stored()["token"], "t2");
}

TEST_F(Renewal, ApplyRefusesWhatItCannotMergeSafely) {
  const json credential{{"token", "t2"}};
  // No identity file any more (cleared meanwhile): nothing is written back.
  EXPECT_EQ(apply_renewed_credential(dir.path(), identity(kNow), credential),
            Result<json>(fail("identity_missing")));
  EXPECT_FALSE(fs::exists(identity_file()));

  EXPECT_EQ(apply_renewed_credential(dir.path(), json::array(), credential),
            Result<json>(fail("identity_not_object")));

  // Another worker was paired meanwhile: its identity keeps its own credential.
  json other = identity(kNow);
  // The worker id ties a renewed credential to its identity: wk_1 was renewed, wk_other is on
  // disk, so the merge is refused.
  other["worker_id"] = "wk_other";
  store(other);
  EXPECT_EQ(apply_renewed_credential(dir.path(), identity(kNow), credential),
            Result<json>(fail("identity_changed")));
  EXPECT_EQ(stored(), other);

  // A broken identity file is reported and left as it is.
  for (const std::string broken : {"", "{\"token\": \"t"}) {
    // One file is empty, the other is cut off inside a string. The error text is left open and
    // only has to be non-empty.
    write_file(identity_file(), broken);
    auto applied = apply_renewed_credential(dir.path(), identity(kNow), credential);
    ASSERT_FALSE(applied);
    EXPECT_FALSE(applied.error().empty());
    EXPECT_EQ(read_file(identity_file()), broken);
  }
}

TEST_F(Renewal, LeftoverStagingFileIsPromotedBeforeTheRenewal) {
  // 999,999 seconds is beyond the 604,800-second window, so nothing is posted and the changed
  // token can only come from the staging file.
  const json id = store(identity(kNow + 999'999));
  json staged = id;
  staged["token"] = "staged";
  write_file(dir / "worker-identity.json.new", staged.dump());
  EXPECT_EQ(renew(id)["status"], "not_due");
  EXPECT_EQ(stored()["token"], "staged");
  EXPECT_FALSE(fs::exists(dir / "worker-identity.json.new"));
}

TEST_F(Renewal, RenewStateRecordAndItsGuard) {
  ASSERT_TRUE(write_credential_renew_state(dir.path(), 7, "network", clock()));
  const json expected{{"schema", "quibb.framehopper-credential-renew-state.v1"},
                      {"attempt", 7},
                      {"last_attempt_unix", kNow},
                      {"last_error", "network"}};
  // Compares the exact text, so a change of indentation or an extra key fails here too.
  EXPECT_EQ(read_file(renew_state_file()), expected.dump(2));
  EXPECT_EQ(read_credential_renew_state(dir.path()), std::optional<json>(state()));
  for (const std::string secret : {"Bearer abc", "authorization failed", "qfhw_test_v1_abc"}) {
    SCOPED_TRACE(secret);
    // The error text is checked before anything is written: the record keeps attempt 7 and does
    // not become 8.
    EXPECT_EQ(write_credential_renew_state(dir.path(), 8, secret, clock()),
              Status(fail("renew_state_secret")));
    EXPECT_EQ(state()["attempt"], 7);
  }
  fs::remove(renew_state_file());
  EXPECT_EQ(read_credential_renew_state(dir.path()), std::nullopt);
  // An empty file reads as no record, the same as a missing one.
  write_file(renew_state_file(), "");
  EXPECT_EQ(read_credential_renew_state(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace qfh::renewal_test
