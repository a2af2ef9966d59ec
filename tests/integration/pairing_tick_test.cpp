// The pairing tick against the service double (stateful model and scripted replies).

#include <gtest/gtest.h>

#include <functional>

#include "base/text.h"
#include "base/time_text.h"
#include "core/secret_guard.h"
#include "identity/pairing.h"
#include "identity/record.h"
#include "support/pairing_files.h"
#include "support/secret_scan.h"
#include "support/service_double.h"
#include "support/test_env.h"
#include "support/worker_model.h"

namespace qfh::pairing_tick_test {
namespace {

namespace fs = std::filesystem;
using test::read_json;
using test::Reply;

// Path constants are string views, so calls that queue a scripted reply wrap them in std::string,
// while the request lookups and the observer's path comparison take them as they are.
constexpr std::string_view kStart = kPairStartPath;
constexpr std::string_view kPickup = kPairPickupPath;
// The model's clock and a clock text well before its codes expire.
constexpr std::uint64_t kNow = 2'000'000'000ULL;

// Each test gets its own temporary data folder, service double and clock. Replies come from two
// sources: the attached model answers with real sessions and approvals, and a reply queued with
// enqueue() takes its place where a test needs an exact status or body. State passes from one tick
// to the next through the files in dir_, so a test can prepare a tick by writing files and judge
// it by reading them.
class PairingTick : public ::testing::Test {
 protected:
  // Both edges capture this and read the fixture when they are called. A test can therefore assign
  // clock_text_ after construction and the next tick sees the new time.
  PairingTick() : model_(model_options()) {
    model_.attach(service_);
    edges_.now_utc_text = [this] { return clock_text_; };
    // Stands in for the GPU sync and leaves two traces: the path it was given in synced_, and a
    // gpu_uuid written into the identity itself. The second trace needs an identity already on
    // disk, so finding it there later shows that the sync came after the credential was stored.
    edges_.sync_gpu = [this](const fs::path& path) {
      synced_.push_back(path);
      WriteErrors went_on;
      (void)update_worker_identity(path, [](json& identity) -> Result<bool> {
        identity["gpu_uuid"] = "GPU-test-sync";
        return true;
      }, went_on);
    };
  }

  // Touches no member, which lets the constructor call it in the initialiser list while model_
  // does not exist yet. With the clock fixed at kNow, 2033-05-18T03:33:20Z, a lifetime of 600
  // seconds puts a code's expiry at 03:43:20, so model codes do not run out by themselves during a
  // test.
  static test::WorkerModel::Options model_options() {
    test::WorkerModel::Options o;
    o.now_unix = [] { return kNow; };
    o.pairing_ttl_secs = 600;
    return o;
  }

  // Hands back the raw result, for tests that expect the tick to end in an error instead of a
  // reply.
  Result<json> tick() { return pairing_tick(dir_.path(), edges_); }

  // For ticks that must produce a reply, including replies that report a failed pairing: those are
  // values too, and an error result is something else. EXPECT is used because the ASSERT macros
  // return without a value and do not compile in a function that returns json.
  json tick_ok() {
    auto reply = tick();
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : json();
  }

  fs::path file(std::string_view name) const { return dir_.path() / name; }
  bool exists(std::string_view name) const { return fs::exists(file(name)); }

  // Puts a session on disk without a start request, so the next tick goes straight to the pickup
  // with exactly the code, session and expiry the test chose.
  void write_pending(const json& record) { test::write_file(file(kPairingPendingFile), record.dump()); }

  // Declaration order matters here: base_ reads service_.origin() while it is being initialised,
  // so service_ must stand above it. Destruction runs the other way round, so the environment
  // variable is restored before the double goes away.
  test::ServiceDouble service_;
  test::WorkerModel model_;
  test::TempDir dir_;
  test::ScopedEnv base_{"QUIBB_API_BASE", service_.origin()};
  PairingEdges edges_;
  // The text the tick takes as the current time. It starts at the model's own instant, so the two
  // clocks agree until a test moves this one.
  std::string clock_text_ = utc_text_from_unix(kNow);
  std::vector<fs::path> synced_;
};

// With neither identity nor pending record in the folder, a tick starts a session. The reply is
// compared as a whole object, so an added or missing field fails the test as surely as a wrong
// value.
TEST_F(PairingTick, FirstTickStartsASessionWithoutIdentityHeaders) {
  const json reply = tick_ok();
  const auto sessions = model_.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const auto& s = sessions[0];
  EXPECT_EQ(reply, (json{{"status", "pending"},
                         {"pairing_code", s.pairing_code},
                         {"pairing_session_id", s.pairing_session_id},
                         {"expires_at", s.expires_at},
                         {"ui", "waiting"},
                         {"ok", true}}));

  const auto starts = service_.requests_to("POST", kStart);
  ASSERT_EQ(starts.size(), 1u);
  // There is no credential at this point, so the start sends an empty JSON object and must carry
  // neither an authorization header nor one with the service's own prefix.
  EXPECT_EQ(starts[0].body, "{}");
  EXPECT_EQ(starts[0].header("content-type"), "application/json");
  EXPECT_FALSE(starts[0].header("authorization"));
  for (const auto& name : starts[0].header_names()) EXPECT_FALSE(name.starts_with("x-quibb-")) << name;

  // The code and session id are what a later pickup presents, so the record is readable and
  // writable by its owner alone. It holds the service's fields without the status, ui and ok that
  // the reply adds.
  EXPECT_EQ(test::file_mode(file(kPairingPendingFile)), 0600u);
  EXPECT_EQ(read_json(file(kPairingPendingFile)), (json{{"pairing_code", s.pairing_code},
                                                        {"pairing_session_id", s.pairing_session_id},
                                                        {"expires_at", s.expires_at}}));
}

// What decides is the pairing_code in the body, not the HTTP status: a 500 that carries a code
// still opens a session. The record keeps the body whole, with the unknown nested field and the
// null expiry, while the reply shows the absent session id as null.
TEST_F(PairingTick, StartBodyIsStoredAsReceivedWhateverTheStatus) {
  const json body = {{"pairing_code", "AB-12"}, {"extra", {{"nested", 1}}}, {"expires_at", nullptr}};
  service_.enqueue("POST", std::string(kStart), Reply::json(500, body));
  const json reply = tick_ok();
  EXPECT_EQ(reply["status"], "pending");
  EXPECT_EQ(reply["pairing_code"], "AB-12");
  EXPECT_TRUE(reply["pairing_session_id"].is_null());
  EXPECT_EQ(read_json(file(kPairingPendingFile)), body);
}

// Two kinds of bad answer end differently. A JSON object without pairing_code gives a normal reply
// with status pairing_failed, while a body that is not JSON makes the tick itself return an error.
// Neither may leave a pending record, or the next tick would try to pick up a code that does not
// exist.
TEST_F(PairingTick, StartAnswersWithoutACode) {
  service_.enqueue("POST", std::string(kStart), Reply::json(200, json{{"code", "x"}}));
  EXPECT_EQ(tick_ok(), (json{{"status", "pairing_failed"},
                             {"reason", "Could not start pairing."},
                             {"error", "pair_start_failed"},
                             {"ui", "failed"},
                             {"ok", false}}));
  EXPECT_FALSE(exists(kPairingPendingFile));

  service_.enqueue("POST", std::string(kStart), Reply::text(200, "<html>busy</html>", "text/html"));
  auto reply = tick();
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().empty());
  EXPECT_FALSE(exists(kPairingPendingFile));
}

// Runs both requests, start and pickup, through two ways of not reaching the service: an origin
// refused by policy and a connection that fails. The replies differ by reason_code alone, which is
// present for the policy refusal.
TEST_F(PairingTick, OfflineWhenTheServiceCannotBeReached) {
  const json offline_start = {{"status", "pairing_offline"},
                              {"reason", "Offline \u2014 cannot start pairing"},
                              {"ui", "failed"},
                              {"ok", false}};
  // The pickup form shows the stored code, so the window can go on displaying it while the service
  // is away. The start form has no code to show.
  const json offline_pickup = {{"status", "pairing_offline"},
                               {"pairing_code", "KEEP"},
                               {"reason", "Offline \u2014 cannot check pairing yet"},
                               {"ui", "failed"},
                               {"ok", false}};
  {
    // An origin the credential may not travel to is refused before any connection,
    // and the reply says why.
    test::ScopedEnv insecure("QUIBB_API_BASE", "http://192.0.2.1:9");
    json refused_start = offline_start;
    refused_start["reason_code"] = "api_origin_insecure";
    EXPECT_EQ(tick_ok(), refused_start);
    write_pending({{"pairing_code", "KEEP"}, {"pairing_session_id", "s"}});
    json refused_pickup = offline_pickup;
    refused_pickup["reason_code"] = "api_origin_insecure";
    EXPECT_EQ(tick_ok(), refused_pickup);
    // Without this removal the next tick would find the record and attempt a pickup, and the start
    // path would go untested for the failed connection.
    fs::remove(file(kPairingPendingFile));
  }
  // A loopback origin passes the policy check, so this tick does try to connect. Port 1 is
  // expected to have no listener.
  test::ScopedEnv refused("QUIBB_API_BASE", "http://127.0.0.1:1");
  EXPECT_EQ(tick_ok(), offline_start);
  EXPECT_FALSE(exists(kPairingPendingFile));

  write_pending({{"pairing_code", "KEEP"}, {"pairing_session_id", "s"}});
  EXPECT_EQ(tick_ok(), offline_pickup);
  // Being offline says nothing about the code, so its record must survive for a later tick to use.
  EXPECT_TRUE(exists(kPairingPendingFile));
  // The inner environment settings hide the fixture's origin, so the double must have seen nothing
  // at all. A count above zero would mean that some tick ignored the setting.
  EXPECT_EQ(service_.request_count(), 0u);
}

// One start followed by three polls must give exactly one start request and three pickups. A tick
// that started again on each poll would change the code while the user is typing it in.
TEST_F(PairingTick, PendingCodeIsKeptAcrossTicksUntilApproved) {
  const json first = tick_ok();
  const std::string stored = test::read_file(file(kPairingPendingFile));
  for (int i = 0; i < 3; ++i) {
    // A poll's reply has no pairing_session_id, unlike the reply of the tick that started the
    // session. The code and expiry come out the same each time.
    EXPECT_EQ(tick_ok(), (json{{"status", "pending"},
                               {"pairing_code", first["pairing_code"]},
                               {"expires_at", first["expires_at"]},
                               {"ui", "waiting"},
                               {"ok", true}}));
  }
  // Compared as text, not as JSON, so even a rewrite with equal content but another layout would
  // be noticed.
  EXPECT_EQ(test::read_file(file(kPairingPendingFile)), stored);
  EXPECT_EQ(service_.requests_to("POST", kStart).size(), 1u);
  const auto pickups = service_.requests_to("POST", kPickup);
  ASSERT_EQ(pickups.size(), 3u);
  // The pickup identifies itself by code and session id together, both taken from the stored
  // record. The expiry stays at home.
  EXPECT_EQ(json::parse(pickups[0].body), (json{{"pairing_code", first["pairing_code"]},
                                                {"pairing_session_id", first["pairing_session_id"]}}));
  EXPECT_FALSE(pickups[0].header("authorization"));
  for (const auto& name : pickups[0].header_names()) EXPECT_FALSE(name.starts_with("x-quibb-")) << name;
}

// Follows one approval through all its effects: the reply, the identity file and its mode, the GPU
// sync, the display file, and the removal of the files that belong to the finished session.
TEST_F(PairingTick, ApprovedPickupStoresTheIdentityAndEndsTheSession) {
  const json first = tick_ok();
  // A leftover verdict on an earlier credential. It must be gone after the pickup, or the new
  // credential would be sitting beside a file that calls it revoked.
  test::write_file(file("credential-status.json"), R"({"state":"credential_revoked"})");
  // The blanks around the name are deliberate: the reply, the identity and the display file are
  // all expected to hold the trimmed "Ada".
  ASSERT_TRUE(model_.approve(first["pairing_code"].get<std::string>(), "  Ada  "));

  const json reply = tick_ok();
  const auto workers = model_.workers();
  ASSERT_EQ(workers.size(), 1u);
  const auto& w = workers[0];
  EXPECT_EQ(reply, (json{{"status", "paired"},
                         {"worker_id", w.worker_id},
                         {"node_id", w.node_id},
                         {"credential_id", w.credential.credential_id},
                         {"account_display", "Ada"},
                         {"account_display_status", "ok"},
                         {"ui", "connected"},
                         {"ok", true}}));
  // The reply is meant for the window, so the token may appear in the identity file but nowhere in
  // this text, whatever the field.
  EXPECT_FALSE(contains(reply.dump(), w.credential.token));

  const fs::path identity_path = file(kWorkerIdentityFile);
  EXPECT_EQ(test::file_mode(identity_path), 0600u);
  const json identity = read_json(identity_path);
  // The token and its dates are stored flat at the top level beside the worker and node ids. The
  // gpu_uuid is the value the sync edge wrote, which shows that the sync worked on the stored
  // identity.
  EXPECT_EQ(identity, (json{{"token", w.credential.token},
                            {"worker_id", w.worker_id},
                            {"node_id", w.node_id},
                            {"credential_id", w.credential.credential_id},
                            {"issued_at", w.credential.issued_at},
                            {"expires_at", w.credential.expires_at},
                            {"scopes", w.credential.scopes},
                            {"account_display", "Ada"},
                            {"producer_implementation", "quibb-framehopper"},
                            {"producer_version", "0.1.14"},
                            {"gpu_uuid", "GPU-test-sync"}}));
  // One call, with the final file name and not the staging name.
  EXPECT_EQ(synced_, std::vector<fs::path>{identity_path});
  EXPECT_FALSE(exists(kPairingPendingFile));
  EXPECT_FALSE(exists("credential-status.json"));
  EXPECT_FALSE(exists(kWorkerIdentityStagingFile));
  EXPECT_EQ(read_json(file(kAccountDisplayFile)),
            (json{{"available", true}, {"display", "Ada"}, {"status", "ok"}}));

  // Paired: the next tick only reports, without a request.
  service_.clear_record();
  // The same reply must now be built from the files alone, since the session and its pickup answer
  // are gone.
  EXPECT_EQ(tick_ok(), reply);
  EXPECT_EQ(service_.request_count(), 0u);
}

// The credential is stored whatever follows it: a display record that cannot be
// written is named in the "paired" reply, and the session ends as it would.
TEST_F(PairingTick, ADisplayRecordThatCannotBeWrittenIsNamedInThePairedReply) {
  const json first = tick_ok();
  ASSERT_TRUE(model_.approve(first["pairing_code"].get<std::string>(), "Ada"));
  // A folder with an entry inside stands at the display file's name. A file cannot be renamed over
  // it, and a plain remove fails on it too, so the write has no way through.
  fs::create_directories(file(kAccountDisplayFile) / "in-the-way");

  const json reply = tick_ok();
  EXPECT_EQ(reply["status"], "paired") << reply.dump();
  EXPECT_EQ(reply["ui"], "connected");
  ASSERT_TRUE(reply.contains("account_display_error")) << reply.dump();
  EXPECT_FALSE(reply["account_display_error"].get<std::string>().empty());
  const auto workers = model_.workers();
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(read_json(file(kWorkerIdentityFile))["token"], workers[0].credential.token);
  EXPECT_FALSE(exists(kPairingPendingFile));
  // The obstacle must still be there: a failed display write may be reported but must not clear
  // away what it ran into.
  EXPECT_TRUE(fs::is_directory(file(kAccountDisplayFile) / "in-the-way"));
}

// The picked-up credential cannot be fetched again: a hardening that fails keeps it
// stored, the session ends "paired", and the reply names the failure.
TEST_F(PairingTick, AHardeningFailureKeepsThePickedUpCredential) {
  const json first = tick_ok();
  ASSERT_TRUE(model_.approve(first["pairing_code"].get<std::string>(), "Ada"));
  // Set after the first tick, so the session starts normally and the bad user name affects just
  // the tick that stores the credential.
  test::ScopedEnv user("USERNAME", "Everyone");  // a grant the policy refuses

  const json reply = tick_ok();
  EXPECT_EQ(reply["status"], "paired") << reply.dump();
  EXPECT_EQ(reply["ui"], "connected");
  // value() with a null default turns a missing field into an ordinary failed comparison that
  // prints the reply.
  EXPECT_EQ(reply.value("hardening_error", json()), "acl_policy_invalid") << reply.dump();
  const auto workers = model_.workers();
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(read_json(file(kWorkerIdentityFile))["token"], workers[0].credential.token);
  // Even when hardening fails, the file is already limited to its owner, so the credential is not
  // left open to other users.
  EXPECT_EQ(test::file_mode(file(kWorkerIdentityFile)), 0600u);
  EXPECT_FALSE(exists(kPairingPendingFile));
  EXPECT_FALSE(exists(kWorkerIdentityStagingFile));
}

// A pickup without any account name still pairs. The reply then has an empty display with a status
// that says why, and a null credential_id because the service sent none. The earlier display file
// must stay byte for byte as it was, not be overwritten with an empty name.
TEST_F(PairingTick, NoDisplayLeavesTheDisplayFileAlone) {
  service_.enqueue("POST", std::string(kStart), Reply::json(200, json{{"pairing_code", "C"}}));
  service_.enqueue("POST", std::string(kPickup),
                   Reply::json(200, json{{"credential", {{"token", "tok"}}}, {"worker_id", "w"}}));
  test::write_file(file(kAccountDisplayFile), R"({"display":"old"})");
  ASSERT_EQ(tick_ok()["status"], "pending");
  const json reply = tick_ok();
  EXPECT_EQ(reply["status"], "paired");
  EXPECT_EQ(reply["account_display"], "");
  EXPECT_EQ(reply["account_display_status"], "ACCOUNT_OWNER_DISPLAY_UNAVAILABLE");
  EXPECT_TRUE(reply["credential_id"].is_null());
  EXPECT_EQ(test::read_file(file(kAccountDisplayFile)), R"({"display":"old"})");
}

// A display name made of "Bearer " and the whole token is dropped and the pairing goes on, because
// the credential itself is sound. This differs from the pickup table below, where a display
// holding just part of the token refuses the pickup. The checks cover the stored identity, the
// display file and the three views built from the folder.
TEST_F(PairingTick, ANestedDisplayCarryingTheCredentialIsStoredAndShownNowhere) {
  const std::string token = std::string(worker_token_prefix()) + "nestedSECRET42";
  service_.enqueue("POST", std::string(kStart), Reply::json(200, json{{"pairing_code", "C"}}));
  service_.enqueue("POST", std::string(kPickup),
                   Reply::json(200, json{{"credential", {{"token", token}}},
                                         {"worker_id", "w"},
                                         {"account", {{"account_display_name", "Bearer " + token}}}}));
  ASSERT_EQ(tick_ok()["status"], "pending");
  const json reply = tick_ok();
  EXPECT_EQ(reply["status"], "paired");
  EXPECT_EQ(reply["account_display"], "");
  EXPECT_EQ(reply["account_display_status"], "ACCOUNT_OWNER_DISPLAY_UNAVAILABLE");
  EXPECT_FALSE(read_json(file(kWorkerIdentityFile)).contains("account_display"));
  EXPECT_FALSE(exists(kAccountDisplayFile));
  auto view = identity_public_view_at(dir_.path());
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->dump().find(token), std::string::npos) << view->dump();
  EXPECT_EQ(account_display_public_view_at(dir_.path()).dump().find(token), std::string::npos);
  EXPECT_EQ(pairing_status(dir_.path()).dump().find(token), std::string::npos);
}

// Here the service ends the code, while the local clock still stands before its expiry. The reply
// has no pairing_code field at all; an expiry found by the local clock carries it as null.
TEST_F(PairingTick, ExpiredByTheService) {
  const json first = tick_ok();
  ASSERT_TRUE(model_.expire(first["pairing_code"].get<std::string>()));
  EXPECT_EQ(tick_ok(), (json{{"status", "pairing_expired"},
                             {"reason", "Pairing code expired"},
                             {"action", "get_new_code"},
                             {"ui", "failed"},
                             {"ok", false}}));
  EXPECT_FALSE(exists(kPairingPendingFile));
  // The next tick starts a new session.
  EXPECT_EQ(tick_ok()["status"], "pending");
  // Two sessions in the model show that the second tick asked for a new code and did not revive
  // the expired one.
  EXPECT_EQ(model_.sessions().size(), 2u);
}

// One expiry text against one clock text. An expires_at of the discarded kind means that the field
// is left out of the record, which is a different case from a value of the wrong type.
struct ClockCase {
  const char* name;
  json expires_at;
  std::string clock;
  bool expired;
};

// Inherits the whole fixture, so each case runs with a fresh folder and a fresh double.
class PairingClock : public PairingTick, public ::testing::WithParamInterface<ClockCase> {};

// The two times are compared as text, character by character, without parsing. Expiry "…33:20Z"
// against clock "…33:20.000Z" differs at 'Z' and '.'; '.' sorts lower, so the code is still good.
// Expiry "…33:20" is a prefix of that clock, and the longer text sorts after it, so the code
// counts as expired within the same second. A missing, blank or non-text expiry does not expire by
// the clock, even in 2999.
TEST_P(PairingClock, ExpiresOnlyWhenTheClockSortsAfterTheTrimmedExpiry) {
  const ClockCase& c = GetParam();
  json record = {{"pairing_code", "CODE"}, {"pairing_session_id", "S"}};
  if (!c.expires_at.is_discarded()) record["expires_at"] = c.expires_at;
  write_pending(record);
  // Answers the pickup of the cases that are not expired. In the expired cases it must stay
  // unused, because the clock check comes before any request.
  service_.enqueue("POST", std::string(kPickup), Reply::json(202, json::object()));
  clock_text_ = c.clock;
  const json reply = tick_ok();
  if (c.expired) {
    EXPECT_EQ(reply, (json{{"status", "pairing_expired"},
                           {"pairing_code", nullptr},
                           {"reason", "Pairing code expired"},
                           {"action", "get_new_code"},
                           {"ui", "failed"},
                           {"ok", false}}));
    // An expiry the clock can prove ends the session locally: no pickup goes out and the record is
    // removed, so the following tick can start afresh.
    EXPECT_EQ(service_.request_count(), 0u);
    EXPECT_FALSE(exists(kPairingPendingFile));
  } else {
    EXPECT_EQ(reply["status"], "pending");
    EXPECT_EQ(service_.requests_to("POST", kPickup).size(), 1u);
    EXPECT_TRUE(exists(kPairingPendingFile));
  }
}

// The cases around 03:33:20 fix the boundary: equal times are not expired, one second later is.
// Cases that give both texts the same form test the plain order, and those without milliseconds
// test where text order and real time could part.
INSTANTIATE_TEST_SUITE_P(
    Cases, PairingClock,
    ::testing::Values(
        ClockCase{"equal_is_not_expired", "2033-05-18T03:33:20.000Z", "2033-05-18T03:33:20.000Z", false},
        ClockCase{"one_second_after", "2033-05-18T03:33:20.000Z", "2033-05-18T03:33:21.000Z", true},
        ClockCase{"before", "2033-05-18T03:33:20.000Z", "2033-05-18T03:33:19.000Z", false},
        ClockCase{"blanks_trimmed", "  2033-05-18T03:33:20.000Z \n", "2033-05-18T03:33:21.000Z", true},
        ClockCase{"no_milliseconds_same_second", "2033-05-18T03:33:20Z", "2033-05-18T03:33:20.000Z", false},
        ClockCase{"no_milliseconds_second_before", "2033-05-18T03:33:19Z", "2033-05-18T03:33:20.000Z", true},
        ClockCase{"prefix_of_the_clock", "2033-05-18T03:33:20", "2033-05-18T03:33:20.000Z", true},
        ClockCase{"missing", json(json::value_t::discarded), "2999-01-01T00:00:00.000Z", false},
        ClockCase{"not_a_text", 12, "2999-01-01T00:00:00.000Z", false},
        ClockCase{"blank", "   ", "2999-01-01T00:00:00.000Z", false}),
    [](const auto& info) { return std::string(info.param.name); });

// One scripted pickup answer with the reply it must lead to. record_kept tells whether the session
// goes on: true means a later tick may ask again with the same code, false means the code is
// finished.
struct PickupCase {
  const char* name;
  Reply reply;
  json expected;  // without ui/ok
  bool record_kept;
};

// The token of the pickups whose ids carry it.
const std::string kPickedToken = std::string(worker_token_prefix()) + "Pk7s3t9W3m9a1b2c3d4e5f6g7h8i9jKLMN";

// Same fixture, one scripted pickup per case. None of these cases ends paired, which is why the
// test can demand that no identity file exists.
class PairingPickup : public PairingTick, public ::testing::WithParamInterface<PickupCase> {};

// The stored expiry lies in 2999 and the clock in 2033, so the local expiry check lets every case
// through to the request. What differs in the outcome is then due to the scripted answer alone.
TEST_P(PairingPickup, AnswersAsThePickupSays) {
  const PickupCase& c = GetParam();
  write_pending(
      {{"pairing_code", "CODE"}, {"pairing_session_id", "S"}, {"expires_at", "2999-01-01T00:00:00.000Z"}});
  service_.enqueue("POST", std::string(kPickup), c.reply);
  json reply = tick_ok();
  // The ui and ok fields follow from the status, so the table leaves them out: "pending" goes with
  // "waiting" and true, any other status here with "failed" and false. They are checked first and
  // then erased, so that the rest can be compared as a whole.
  EXPECT_EQ(reply["ui"], c.expected["status"] == "pending" ? "waiting" : "failed");
  EXPECT_EQ(reply["ok"], c.expected["status"] == "pending");
  reply.erase("ui");
  reply.erase("ok");
  EXPECT_EQ(reply, c.expected);
  EXPECT_EQ(exists(kPairingPendingFile), c.record_kept);
  EXPECT_FALSE(exists(kWorkerIdentityFile));
  // Searches the data folder for the picked token in the forms the helper derives from it. A
  // refused pickup must not leave the credential behind in a pending record, a staging file or any
  // other file.
  EXPECT_EQ(test::data_folder_needles(dir_.path(), test::token_forms(kPickedToken)), std::vector<std::string>());
}

// The code and expiry are those of the record the test writes, not of the service's answer, so a
// pickup that says nothing useful still gives the window something to show.
const json kPending = {
    {"status", "pending"}, {"pairing_code", "CODE"}, {"expires_at", "2999-01-01T00:00:00.000Z"}};
// All refusals share one reason text and are told apart by the error code. Despite that text, some
// of them did receive a credential and refused it: for its characters, its length or its expiry,
// or because an id or display name held part of the token.
json no_credential(const char* code) {
  return {{"status", "pairing_failed"},
          {"pairing_code", "CODE"},
          {"reason", "Pairing pickup did not return a credential."},
          {"error", code}};
}
// The service's word for expiry ends the session, so unlike the refusals this reply carries no
// code.
const json kExpired = {
    {"status", "pairing_expired"}, {"reason", "Pairing code expired"}, {"action", "get_new_code"}};

// Status and body are weighed together. A 202 means pending even with a credential in the body,
// and "pending" counts as JSON true but not as the text "true". An expiry word ends the session on
// a 404 but not on a 200. A 400 shows the service's error unless it is empty, of another type or
// carries a credential; then the reply is pending, as for a 302 or 500. The ids cut with
// substr(20) drop the token's first 20 characters, so a tail alone is enough to refuse.
INSTANTIATE_TEST_SUITE_P(
    Cases, PairingPickup,
    ::testing::Values(
        PickupCase{"accepted_202",
                   Reply::json(202, json{{"credential", {{"token", "t"}}}, {"worker_id", "w"}}), kPending,
                   true},
        PickupCase{"pending_true_with_200", Reply::json(200, json{{"pending", true}}), kPending, true},
        PickupCase{"pending_as_text_is_no_pending", Reply::json(200, json{{"pending", "true"}}),
                   no_credential("pickup_credential_missing"), true},
        PickupCase{"not_json_200", Reply::text(200, "<html>ok</html>", "text/html"),
                   no_credential("pickup_credential_missing"), true},
        PickupCase{"credential_as_text",
                   Reply::json(200, json{{"credential", "t"}, {"token", "t"}, {"worker_id", "w"}}),
                   no_credential("pickup_credential_missing"), true},
        PickupCase{"blank_token",
                   Reply::json(200, json{{"credential", {{"token", "  "}}}, {"worker_id", "w"}}),
                   no_credential("pickup_credential_missing"), true},
        PickupCase{"token_of_wrong_type",
                   Reply::json(200, json{{"credential", {{"token", true}}}, {"worker_id", "w"}}),
                   no_credential("pickup_credential_missing"), true},
        PickupCase{"array_body", Reply::json(200, json::array({1})),
                   no_credential("pickup_credential_missing"), true},
        PickupCase{"no_worker", Reply::json(200, json{{"credential", {{"token", "t"}}}, {"worker_id", 9}}),
                   no_credential("pickup_worker_missing"), true},
        PickupCase{"expired_410", Reply::json(410, json{{"error", "EXPIRED"}}), kExpired, false},
        PickupCase{"expiry_word_on_any_status",
                   Reply::json(200, json{{"error", "Code has Expired"}, {"pending", false}}),
                   no_credential("pickup_credential_missing"), true},
        PickupCase{"expiry_word_on_404", Reply::json(404, json{{"error", "pairing_code_expired"}}), kExpired,
                   false},
        PickupCase{"crlf_token",
                   Reply::json(200, json{{"credential", {{"token", "tok\r\nX-Evil: 1"}}}, {"worker_id", "w"}}),
                   no_credential("pickup_credential_invalid"), true},
        PickupCase{"nul_token",
                   Reply::json(200, json{{"credential", {{"token", std::string("tok\0x", 5)}}}, {"worker_id", "w"}}),
                   no_credential("pickup_credential_invalid"), true},
        PickupCase{"token_over_4_kib",
                   Reply::json(200, json{{"credential", {{"token", std::string(5000, 't')}}}, {"worker_id", "w"}}),
                   no_credential("pickup_credential_invalid"), true},
        PickupCase{"crlf_worker_id",
                   Reply::json(200, json{{"credential", {{"token", "tok"}}}, {"worker_id", "w\r\n1"}}),
                   no_credential("pickup_worker_invalid"), true},
        PickupCase{"worker_id_is_the_token",
                   Reply::json(200, json{{"credential", {{"token", kPickedToken}}}, {"worker_id", kPickedToken}}),
                   no_credential("pickup_worker_id_secret"), true},
        PickupCase{"worker_id_is_the_bearer_header",
                   Reply::json(200,
                               json{{"credential", {{"token", kPickedToken}, {"worker_id", "Bearer " + kPickedToken}}}}),
                   no_credential("pickup_worker_id_secret"), true},
        PickupCase{"worker_id_carries_the_prefix",
                   Reply::json(200, json{{"credential", {{"token", kPickedToken}}},
                                         {"worker_id", std::string(worker_token_prefix()) + "w-1"}}),
                   no_credential("pickup_worker_id_secret"), true},
        PickupCase{"node_id_is_the_token",
                   Reply::json(200, json{{"credential", {{"token", kPickedToken}}}, {"worker_id", "w-1"},
                                         {"node_id", kPickedToken}}),
                   no_credential("pickup_worker_id_secret"), true},
        PickupCase{"credential_id_is_the_token",
                   Reply::json(200, json{{"credential", {{"token", kPickedToken}, {"credential_id", kPickedToken}}},
                                         {"worker_id", "w-1"}}),
                   no_credential("pickup_worker_id_secret"), true},
        PickupCase{"credential_id_holds_half_the_token",
                   Reply::json(200, json{{"credential", {{"token", kPickedToken},
                                                         {"credential_id", "cred-" + kPickedToken.substr(20)}}},
                                         {"worker_id", "w-1"}}),
                   no_credential("pickup_worker_id_secret"), true},
        PickupCase{"account_display_holds_half_the_token",
                   Reply::json(200, json{{"credential", {{"token", kPickedToken}}},
                                         {"worker_id", "w-1"},
                                         {"account_display_name", "Ada " + kPickedToken.substr(20)}}),
                   no_credential("pickup_worker_id_secret"), true},
        PickupCase{"nested_account_display_holds_half_the_token",
                   Reply::json(200, json{{"credential", {{"token", kPickedToken}}},
                                         {"worker_id", "w-1"},
                                         {"account", {{"owner_display_name", "Ada " + kPickedToken.substr(20)}}}}),
                   no_credential("pickup_worker_id_secret"), true},
        PickupCase{"garbage_expiry",
                   Reply::json(200, json{{"credential", {{"token", "tok"}, {"expires_at", {{"x", 1}}}}},
                                         {"worker_id", "w"}}),
                   no_credential("pickup_credential_invalid"), true},
        PickupCase{"service_error_carrying_a_credential_is_not_echoed",
                   Reply::json(400, json{{"error", "Bearer " + std::string(worker_token_prefix()) + "abc"}}),
                   kPending, true},
        PickupCase{"service_error_400",
                   Reply::json(400, json{{"error", "Bad Code "}}),
                   {{"status", "pairing_failed"},
                    {"pairing_code", "CODE"},
                    {"reason", "Bad Code "},
                    {"error", "Bad Code "}},
                   true},
        PickupCase{"empty_error_400", Reply::json(400, json{{"error", ""}}), kPending, true},
        PickupCase{"error_of_wrong_type_400", Reply::json(400, json{{"error", 5}}), kPending, true},
        PickupCase{"html_500", Reply::text(500, "<html>oops</html>", "text/html"), kPending, true},
        PickupCase{"redirect_302", Reply::json(302, json{{"error", "moved"}}), kPending, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A record whose code is null still counts as a session, so the tick picks up instead of starting.
// Both fields are sent as explicit nulls, and the absent session id is not left out of the body.
TEST_F(PairingTick, PickupSendsNullsForAMissingCodeAndSession) {
  write_pending({{"pairing_code", nullptr}});
  service_.enqueue("POST", std::string(kPickup), Reply::json(202, json::object()));
  EXPECT_EQ(tick_ok()["status"], "pending");
  const auto pickups = service_.requests_to("POST", kPickup);
  ASSERT_EQ(pickups.size(), 1u);
  EXPECT_EQ(json::parse(pickups[0].body), (json{{"pairing_code", nullptr}, {"pairing_session_id", nullptr}}));
}

// Files beside the identity that a damaged identity was moved to.
std::vector<fs::path> set_aside_files(const fs::path& dir) {
  // Directory order is unspecified, so callers rely on the count and look at an entry only after
  // checking that there is exactly one.
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with("worker-identity.json.unusable-")) found.push_back(entry.path());
  return found;
}

// The four texts are valid JSON that yields no usable token: a number, an empty text, an array and
// an object without the field. Such a file would block pairing for good if it stayed in place, so
// it is moved aside. Text that does not parse is treated differently: the tick ends in an error
// and the file stays.
TEST_F(PairingTick, ADamagedIdentityIsSetAsideAndTheFirstApprovalPairs) {
  for (const std::string& damaged : {std::string(R"({"token": 12345, "worker_id": "old"})"),
                                     std::string(R"({"token": "", "worker_id": "old"})"),
                                     std::string(R"(["token", "abc"])"), std::string(R"({"worker_id": "old"})")}) {
    SCOPED_TRACE(damaged);
    // Emptied for each text, because a file set aside in the previous round would make the count
    // below two.
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    test::write_file(file(kWorkerIdentityFile), damaged);
    // A mode the program's own writes would not produce, so finding 0640 on the moved file shows
    // that it was renamed and not written anew.
    fs::permissions(file(kWorkerIdentityFile), fs::perms(0640));

    // A single tick both moves the damaged file and starts the session; no extra poll is needed in
    // between.
    const json first = tick_ok();
    ASSERT_EQ(first["status"], "pending") << first.dump();
    ASSERT_TRUE(model_.approve(first["pairing_code"].get<std::string>()));
    const json paired = tick_ok();
    EXPECT_EQ(paired["status"], "paired") << paired.dump();
    EXPECT_EQ(paired["ui"], "connected");
    EXPECT_TRUE(identity_has_token(read_json(file(kWorkerIdentityFile))));

    const auto aside = set_aside_files(dir_.path());
    ASSERT_EQ(aside.size(), 1u);
    // The content must be kept exactly, since this copy is all that remains of the old identity.
    EXPECT_EQ(test::read_file(aside[0]), damaged);
    EXPECT_EQ(test::file_mode(aside[0]), 0640u);
  }
}

// A damaged identity set aside takes the last job's record with it, on each road that
// sets one aside (the pairing tick, a new code, a reconnect): the pairing that follows
// shows no job of the earlier worker. A record that cannot be removed keeps the
// identity where it is.
TEST_F(PairingTick, ADamagedIdentitySetAsideTakesTheLastJobWithIt) {
  // Belongs to the same earlier worker as the damaged identity, with earnings that would be wrong
  // to show under the new one.
  const json last_job{{"schema", "quibb.framehopper-last-job.v1"}, {"job_id", "job-of-old"},
                      {"receipt_id", "rcpt-old"}, {"receipt_verified", true}, {"usd_earned", "12.34"}};
  const AppDataDirFn app = [d = dir_.path()]() -> Result<fs::path> { return d; };
  // The three roads have different signatures, so each is wrapped to return the same result type.
  // All get the fixture's edges, which keeps the clock and the GPU sync under the test's control.
  const std::vector<std::pair<std::string, std::function<Result<json>()>>> roads = {
      {"pairing tick", [&] { return tick(); }},
      {"new code", [&] { return new_pairing_code_blocking(app, edges_); }},
      {"reconnect", [&] { return reconnect_pairing(dir_.path(), edges_); }}};
  for (const auto& [road, run] : roads) {
    SCOPED_TRACE(road);
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    test::write_file(file(kWorkerIdentityFile), R"({"token": "", "worker_id": "old"})");
    test::write_file(file(kLastJobFile), last_job.dump());
    auto first = run();
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ((*first)["status"], "pending") << first->dump();
    EXPECT_EQ(set_aside_files(dir_.path()).size(), 1u);
    // The record is already gone when the new code is shown, not just after the approval, so the
    // waiting window shows no old job either.
    EXPECT_FALSE(exists(kLastJobFile));
    ASSERT_TRUE(model_.approve((*first)["pairing_code"].get<std::string>()));
    EXPECT_EQ(tick_ok()["status"], "paired");
    EXPECT_FALSE(exists(kLastJobFile));
  }
  // A folder standing at the record's name cannot be removed as a file: nothing moves.
  for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
  // Last case, the order of the two steps: the job record is removed before the identity is moved.
  // With the removal blocked, the tick returns an error and the identity stays under its own name.
  // The other order would leave a new pairing beside the old worker's job.
  test::write_file(file(kWorkerIdentityFile), R"({"token": "", "worker_id": "old"})");
  fs::create_directories(file(kLastJobFile) / "inside");
  EXPECT_FALSE(tick());
  EXPECT_TRUE(exists(kWorkerIdentityFile));
  EXPECT_TRUE(set_aside_files(dir_.path()).empty());
}

// The opposite of the damaged case: a token and a worker id are enough for the file to count as
// sound, even with every other field missing.
TEST_F(PairingTick, AReadableIdentityIsNeverSetAsideOrOverwritten) {
  const std::string sound = json{{"token", "t"}, {"worker_id", "w"}}.dump(2);
  test::write_file(file(kWorkerIdentityFile), sound);
  EXPECT_EQ(tick_ok()["status"], "paired");
  // A pickup cannot replace it either.
  WriteErrors went_on;
  // Calls the storing step directly, since a tick that finds an identity makes no pickup and so
  // would not reach it. Another token and worker are refused, not merged.
  EXPECT_EQ(persist_picked_up_identity(dir_.path(), json{{"token", "t2"}, {"worker_id", "w2"}}, went_on),
            Status(fail("duplicate_identity_forbidden")));
  // Byte equality also shows that reporting "paired" did not run the GPU sync on this file, as
  // that would have added a gpu_uuid.
  EXPECT_EQ(test::read_file(file(kWorkerIdentityFile)), sound);
  EXPECT_TRUE(set_aside_files(dir_.path()).empty());
  EXPECT_EQ(service_.request_count(), 0u);
}

// Checks that room for the identity is secured before the pickup. An approved code can be picked
// up once, so asking first and failing to save afterwards would lose the credential.
TEST_F(PairingTick, AFailedSaveIsNeverShownAsPaired) {
  const json first = tick_ok();
  ASSERT_TRUE(model_.approve(first["pairing_code"].get<std::string>()));
  // The staging file cannot be created: a folder that is not empty holds its name.
  // The identity's write has no room, so no pickup spends the code; the pending
  // record stays.
  fs::create_directory(file(kWorkerIdentityStagingFile));
  test::write_file(file(kWorkerIdentityStagingFile) / "entry", "x");
  const json refused = tick_ok();
  EXPECT_EQ(refused["status"], "pairing_failed") << refused.dump();
  EXPECT_EQ(refused["reason"], "The credential cannot be saved in the data folder.");
  EXPECT_EQ(refused["ui"], "failed");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_FALSE(exists(kWorkerIdentityFile));
  // Nothing was spent, so the record stays and the user needs no new code once the folder is
  // usable again.
  EXPECT_TRUE(exists(kPairingPendingFile));
  EXPECT_FALSE(exists(kAccountDisplayFile));
  EXPECT_TRUE(service_.requests_to("POST", kPairPickupPath).empty());
  // The name free again, the same approved code pairs.
  fs::remove_all(file(kWorkerIdentityStagingFile));
  // Works with the first approval; the model is not asked to approve a second time.
  EXPECT_EQ(tick_ok()["status"], "paired");
  EXPECT_FALSE(exists(kPairingPendingFile));
}

// The room was reserved and the service handed out the credential, but storing it
// fails: the session ends with the failure reply and its record goes.
TEST_F(PairingTick, AnApprovedPickupThatCannotBeStoredEndsTheSession) {
  // Each case changes the folder while the pickup request is under way, after the tick has checked
  // for room and before it stores the answer.
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> while_asked;  // what happens during the pickup
    const char* error;
    json identity_after;  // null: no identity file
  };
  const json other{{"token", "other"}, {"worker_id", "w-other"}};
  const std::vector<Case> cases = {
      {"another_identity_stored_meanwhile",
       [&](const fs::path& dir) { test::write_file(dir / kWorkerIdentityFile, other.dump()); },
       "duplicate_identity_forbidden", other},
      {"staging_name_taken_meanwhile",
       [](const fs::path& dir) {
         // The tick holds the staging name with a file of its own at this moment, so that file has
         // to go before a folder can take the name.
         fs::remove(dir / kWorkerIdentityStagingFile);
         fs::create_directory(dir / kWorkerIdentityStagingFile);
         test::write_file(dir / kWorkerIdentityStagingFile / "entry", "x");
       },
       "pickup_persist_failed", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    const json first = tick_ok();
    ASSERT_TRUE(model_.approve(first["pairing_code"].get<std::string>()));
    // Installed after the first tick, so just the pickup is observed. The lambda holds a reference
    // to the loop's case and is taken out again right after the tick, before the next round's
    // start request.
    service_.set_request_observer([&](const test::RecordedRequest& request) {
      if (request.path == kPickup) c.while_asked(dir_.path());
    });
    const json reply = tick_ok();
    service_.set_request_observer({});
    EXPECT_EQ(reply, (json{{"status", "pairing_failed"},
                           {"reason", "Credential could not be saved."},
                           {"error", c.error},
                           {"ui", "failed"},
                           {"ok", false}}));
    // The code is spent here, so keeping the record would make each later tick ask for a
    // credential that can no longer be handed out. When the room is missing beforehand, the record
    // stays instead.
    EXPECT_FALSE(exists(kPairingPendingFile));
    EXPECT_FALSE(exists(kAccountDisplayFile));
    if (c.identity_after.is_null()) {
      EXPECT_FALSE(exists(kWorkerIdentityFile));
    } else {
      // The identity that arrived in the meantime wins, and the picked-up one must not replace it
      // or mix with it.
      EXPECT_EQ(read_json(file(kWorkerIdentityFile)), c.identity_after);
    }
  }
}

// An empty file, a text cut off in the middle and a byte order mark before the JSON all fail to
// parse. The tick cannot tell whether such a file holds a credential, so it returns an error,
// leaves the bytes alone and sends nothing.
TEST_F(PairingTick, UnreadableStateFilesEndTheTickWithoutARequest) {
  for (const std::string& bad :
       {std::string(""), std::string("{\"token\": \"abc"), std::string("\xEF\xBB\xBF{}")}) {
    test::write_file(file(kWorkerIdentityFile), bad);
    auto reply = tick();
    // PrintToString makes the empty text and the byte order mark visible in a failure message.
    EXPECT_FALSE(reply) << "identity " << testing::PrintToString(bad);
    EXPECT_EQ(test::read_file(file(kWorkerIdentityFile)), bad);
  }
  // The identity is read before the pending record, so the bad one must go before the tick can
  // reach the cut-off pairing record.
  fs::remove(file(kWorkerIdentityFile));
  test::write_file(file(kPairingPendingFile), "{\"pairing_code\": ");
  EXPECT_FALSE(tick());
  EXPECT_EQ(service_.request_count(), 0u);
}

// A write that was interrupted can leave half a file under the staging name. With a sound identity
// present, neither the tick nor the status view may take the leftover for the newer version, and
// the identity must keep its exact bytes.
TEST_F(PairingTick, ABrokenStagingLeftoverNeverReplacesASoundIdentity) {
  const json first = tick_ok();
  ASSERT_TRUE(model_.approve(first["pairing_code"].get<std::string>()));
  ASSERT_EQ(tick_ok()["status"], "paired");
  const std::string sound = test::read_file(file(kWorkerIdentityFile));
  test::write_file(file(kWorkerIdentityStagingFile), "{\"token\": \"x");
  EXPECT_EQ(tick_ok()["status"], "paired");
  EXPECT_EQ(pairing_status(dir_.path())["status"], "paired");
  EXPECT_EQ(test::read_file(file(kWorkerIdentityFile)), sound);
}

}  // namespace
}  // namespace qfh::pairing_tick_test
