// The stateful pairing model of the service double, over real HTTP.

#include <gtest/gtest.h>

#include "base/time_text.h"
#include "core/http.h"
#include "core/secret_guard.h"
#include "identity/pairing.h"
#include "support/service_double.h"
#include "support/worker_model.h"

namespace qfh::test {
namespace {

using nlohmann::json;

// An Answer left at its defaults, status 0 and a null body, means no response arrived at all, so a
// later check on the status fails as well.
struct Answer {
  int status = 0;
  json body;
};

// Each test gets its own service double and model. The clock is frozen at 2,000,000,000, so the
// 300-second lifetime never runs out by itself; a session of model_ expires here only when a test
// calls expire().
class PairingModel : public ::testing::Test {
 protected:
  PairingModel() : model_(options()) { model_.attach(service_); }

  static WorkerModel::Options options() {
    WorkerModel::Options o;
    o.now_unix = [] { return 2'000'000'000ULL; };
    o.pairing_ttl_secs = 300;
    return o;
  }

  // The checks in here are non-fatal because the function returns a value, so the caller carries
  // on after a failure. A body that is not JSON keeps the real status and leaves the body null.
  Answer post(const std::string& path, const std::string& body) {
    HttpRequest request;
    request.url = service_.url(path);
    request.headers = {{"content-type", "application/json"}};
    request.body = body;
    request.timeout_secs = 5;
    auto response = http_send(request);
    // The streamed error() is evaluated only when the expectation fails, so it is not called on a
    // good response.
    EXPECT_TRUE(response) << response.error();
    if (!response) return {};
    Answer answer{response->status, json()};
    try {
      answer.body = json::parse(response->body);
    } catch (const json::exception&) {
      ADD_FAILURE() << "not JSON: " << response->body;
    }
    return answer;
  }

  json start() {
    Answer a = post(std::string(kPairStartPath), "{}");
    EXPECT_EQ(a.status, 200);
    return a.body;
  }

  // The argument must be an object holding both keys, since operator[] on a const json may not be
  // used with a missing key.
  Answer pickup(const json& started) {
    return post(std::string(kPairPickupPath), json{{"pairing_code", started["pairing_code"]},
                                                   {"pairing_session_id", started["pairing_session_id"]}}
                                                  .dump());
  }

  // Members are built in declaration order, and the constructor attaches the model to this
  // service, so both must exist before its body runs.
  ServiceDouble service_;
  WorkerModel model_;
};

TEST_F(PairingModel, StartGivesACodeASessionAndAFutureExpiry) {
  const json started = start();
  ASSERT_TRUE(started["pairing_code"].is_string());
  ASSERT_TRUE(started["pairing_session_id"].is_string());
  EXPECT_EQ(started["expires_at"], utc_text_from_unix(2'000'000'300ULL));
  const json second = start();
  EXPECT_NE(second["pairing_code"], started["pairing_code"]);
  // A second start adds a session beside the first instead of replacing it.
  EXPECT_EQ(model_.sessions().size(), 2u);
}

TEST_F(PairingModel, PickupWaitsForApprovalThenHandsOutTheCredentialOnce) {
  const json started = start();
  Answer waiting = pickup(started);
  EXPECT_EQ(waiting.status, 202);
  EXPECT_EQ(waiting.body, (json{{"pending", true}}));

  // Approval alone changes what the same pickup request gets: 202 before it, 200 with the
  // credential after it.
  ASSERT_TRUE(model_.approve(started["pairing_code"].get<std::string>(), "Ada"));
  Answer done = pickup(started);
  ASSERT_EQ(done.status, 200);
  const json& credential = done.body["credential"];
  for (const char* key : {"token", "credential_id", "issued_at", "expires_at"})
    EXPECT_TRUE(credential[key].is_string()) << key;
  EXPECT_TRUE(credential["scopes"].is_array());
  EXPECT_TRUE(credential["token"].get<std::string>().starts_with(worker_token_prefix()));
  EXPECT_EQ(done.body["account_display_name"], "Ada");

  const auto worker = model_.worker(done.body["worker_id"].get<std::string>());
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->node_id, done.body["node_id"]);
  EXPECT_EQ(worker->credential.token, credential["token"]);
  EXPECT_TRUE(model_.worker_by_token(credential["token"].get<std::string>()));

  Answer again = pickup(started);
  EXPECT_EQ(again.status, 400);
  EXPECT_TRUE(again.body["error"].is_string());
  // Every attempt counts, whatever its answer: the pending one, the successful one and the refused
  // one make 3.
  EXPECT_EQ(model_.session(started["pairing_code"].get<std::string>())->pickups, 3);
}

TEST_F(PairingModel, ExpiredByTheTestOrByTheClockAnswers410) {
  const json a = start();
  ASSERT_TRUE(model_.expire(a["pairing_code"].get<std::string>()));
  Answer expired = pickup(a);
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.body["error"], "EXPIRED");

  std::uint64_t now = 2'000'000'000ULL;
  WorkerModel::Options o;
  // The clock reads the local variable by reference, so adding to it later moves the model's time.
  // The variable must outlive the model.
  o.now_unix = [&now] { return now; };
  o.pairing_ttl_secs = 10;
  WorkerModel clocked(o);
  ServiceDouble other;
  clocked.attach(other);
  HttpRequest request;
  request.url = other.url(kPairStartPath);
  request.body = "{}";
  const json started = json::parse(http_send(request)->body);
  request.url = other.url(kPairPickupPath);
  request.body =
      json{{"pairing_code", started["pairing_code"]}, {"pairing_session_id", started["pairing_session_id"]}}
          .dump();
  EXPECT_EQ(http_send(request)->status, 202);
  // The limit itself already counts as expired: started at 2,000,000,000 with a lifetime of 10,
  // the session answers 410 at exactly 2,000,000,010.
  now += 10;
  EXPECT_EQ(http_send(request)->status, 410);
}

TEST_F(PairingModel, BadPickupRequestsAnswer400WithAnError) {
  const json started = start();
  // The bodies get further each time: unparsable text, a non-object, missing fields, a wrong type,
  // an unknown code, and last a real code with the wrong session id, which shows that the code
  // alone is not enough.
  for (const std::string& body :
       {std::string("not json"), std::string("[]"), std::string("{}"), json{{"pairing_code", 5}}.dump(),
        json{{"pairing_code", "nope"}, {"pairing_session_id", "x"}}.dump(),
        json{{"pairing_code", started["pairing_code"]}, {"pairing_session_id", "wrong"}}.dump()}) {
    Answer a = post(std::string(kPairPickupPath), body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_TRUE(a.body["error"].is_string()) << body;
  }
}

TEST_F(PairingModel, ControlPathApprovesAndReportsState) {
  const json started = start();
  // No code is named here, so the model picks the session itself; with one session started, the
  // answer must carry that code. An unknown code gives 404 instead.
  Answer approved = post("/__control/approve", json{{"account_display", "Demo"}}.dump());
  EXPECT_EQ(approved.status, 200);
  EXPECT_EQ(approved.body["pairing_code"], started["pairing_code"]);
  EXPECT_TRUE(model_.session(started["pairing_code"].get<std::string>())->approved);
  EXPECT_EQ(post("/__control/approve", json{{"pairing_code", "none"}}.dump()).status, 404);

  HttpRequest request;
  // The method has to be set for a read, because a request without one goes out as POST, which
  // post() relies on.
  request.method = "GET";
  request.url = service_.url("/__control/state");
  const json state = json::parse(http_send(request)->body);
  ASSERT_EQ(state["sessions"].size(), 1u);
  EXPECT_EQ(state["sessions"][0]["account_display"], "Demo");
}

TEST_F(PairingModel, ScriptedRepliesStillComeFirst) {
  // One queued reply serves one request: the first start gets the 503, and the next falls through
  // to the model.
  service_.enqueue("POST", std::string(kPairStartPath), Reply::json(503, json{{"error", "busy"}}));
  EXPECT_EQ(post(std::string(kPairStartPath), "{}").status, 503);
  EXPECT_EQ(post(std::string(kPairStartPath), "{}").status, 200);
}

}  // namespace
}  // namespace qfh::test
