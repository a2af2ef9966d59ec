// Credential renewal over real HTTP against the stateful worker model, the node's
// clock fixed: the window, the wire form, the merge, the back-off and a refusal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/secret_guard.h"
#include "identity/renewal.h"
#include "support/service_double.h"
#include "support/test_env.h"
#include "support/worker_model.h"
#include "support/worker_model_credentials.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Pairs a node with the worker model, asks for a renewal at chosen seconds and checks three
// places: the requests the service saw, the identity file and the back-off state file. The model's
// clock stands still; the node's time is the argument of renew_at, which reads the identity from
// disk each time, so one renewal's result is the next one's input. Faults set on the model decide
// how it answers. The record is cleared after pairing, so request counts begin at zero.
constexpr std::uint64_t kModelNow = 2'000'000'000;
// 30 days are 2592000 seconds; less the seven-day window of 604800, the credential is first due at
// second 2001987200.
constexpr std::uint64_t kTtl = 30 * 86'400;
constexpr std::string_view kRenew = kRenewPath;

class RenewalAgainstModel : public ::testing::Test {
 protected:
  RenewalAgainstModel() : model_(options()) { model_.attach(service_); }

  static test::WorkerModel::Options options() {
    test::WorkerModel::Options o;
    o.now_unix = [] { return kModelNow; };
    o.credential_ttl_secs = kTtl;
    return o;
  }

  void SetUp() override {
    auto paired = test::pair_node_with_model(dir.path(), model_);
    ASSERT_TRUE(paired) << paired.error();
    identity_ = *paired;
    service_.clear_record();
  }

  json renew_at(std::uint64_t now) {
    return renew_credential_if_due(dir.path(), stored(), [now] { return now; });
  }
  json stored() const { return json::parse(read_file(dir / "worker-identity.json")); }
  void faults(const json& f) { ASSERT_TRUE(test::set_credential_faults(service_.origin(), f)); }
  std::size_t renew_requests() const { return service_.requests_to("POST", kRenew).size(); }
  json renew_state() const { return json::parse(read_file(dir / "credential-renew-state.json")); }

  test::TempDir dir;
  // Has to stand above base_, whose initialiser asks it for its origin; members are built in the
  // order of declaration.
  test::ServiceDouble service_;
  test::WorkerModel model_;
  test::ScopedEnv base_{"QUIBB_API_BASE", service_.origin()};
  json identity_;
  // Seven days before the credential runs out: the first second it is due.
  const std::uint64_t due_ = kModelNow + kTtl - kRenewWindowSecs;
};

TEST_F(RenewalAgainstModel, NotDueSendsNothing) {
  EXPECT_EQ(renew_at(kModelNow), (json{{"status", "not_due"}}));
  // The last second outside the window; at due_ itself the renewal goes out.
  EXPECT_EQ(renew_at(due_ - 1), (json{{"status", "not_due"}}));
  EXPECT_EQ(service_.request_count(), 0u);
  EXPECT_EQ(stored(), identity_);
}

TEST_F(RenewalAgainstModel, DueRenewsWithTheWorkerHeadersAndKeepsScopesWhenNoneAreSent) {
  faults({{"renew", "ok_without_scopes"}});
  service_.clear_record();
  // Two earlier failures, the last one 10000 seconds ago: the 300 second wait after a second
  // failure is long over, so the renewal goes ahead and has to clear this file.
  write_file(dir / "credential-renew-state.json",
             json{{"attempt", 2}, {"last_attempt_unix", due_ - 10'000}, {"last_error", "network"}}.dump());
  // A stale revoked mark does not stop the attempt either, and success removes it so that the
  // credential counts as usable again.
  write_file(dir / "credential-status.json", R"({"state": "credential_revoked"})");

  const json reply = renew_at(due_);
  ASSERT_EQ(reply["status"], "renewed") << reply.dump();

  const auto requests = service_.requests_to("POST", kRenew);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "{}");
  // identity_ is still the copy from pairing, so this is the old token: the renewal signs in with
  // the credential it is about to replace.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + identity_["token"].get<std::string>());
  EXPECT_EQ(requests[0].header("x-quibb-worker-id"), identity_["worker_id"].get<std::string>());
  EXPECT_EQ(requests[0].header("x-quibb-worker-implementation"), "quibb-framehopper");
  EXPECT_EQ(requests[0].header("x-quibb-worker-version"), "0.1.14");

  const auto worker = model_.worker(identity_["worker_id"].get<std::string>());
  ASSERT_TRUE(worker);
  const json now_stored = stored();
  // The file is compared with the model's own record, so what was stored is what the service now
  // holds.
  EXPECT_EQ(now_stored["token"], worker->credential.token);
  EXPECT_NE(now_stored["token"], identity_["token"]);
  EXPECT_EQ(now_stored["credential_id"], worker->credential.credential_id);
  EXPECT_EQ(now_stored["expires_at"], worker->credential.expires_at);
  EXPECT_EQ(now_stored["scopes"], identity_["scopes"]);
  for (const char* key : {"worker_id", "node_id", "producer_implementation", "producer_version"})
    EXPECT_EQ(now_stored[key], identity_[key]) << key;
  EXPECT_EQ(reply, (json{{"ok", true},
                         {"status", "renewed"},
                         {"credential_id", worker->credential.credential_id},
                         {"expires_at", worker->credential.expires_at},
                         {"worker_id", identity_["worker_id"]}}));
  EXPECT_FALSE(fs::exists(dir / "credential-renew-state.json"));
  EXPECT_FALSE(fs::exists(dir / "credential-status.json"));
  EXPECT_TRUE(credential_usable(dir.path(), [this] { return due_; }));
}

TEST_F(RenewalAgainstModel, ThreeServerErrorsCountUpAndWaitTheirBackoff) {
  faults({{"renew", "error_500"}});
  service_.clear_record();
  std::uint64_t now = due_;
  // The wait after each failure: 60 s after the first, 300 s after the second.
  const std::uint64_t waits[] = {60, 300};
  // Failures fall at due_, due_ + 60 and due_ + 360. One second before each further attempt, at
  // due_ + 59 and due_ + 359, the node holds back.
  for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(renew_at(now), (json{{"status", "network_or_api_failure"}, {"kept_current", true}}));
    EXPECT_EQ(renew_requests(), attempt);
    EXPECT_EQ(renew_state(), (json{{"schema", "quibb.framehopper-credential-renew-state.v1"},
                                   {"attempt", attempt},
                                   {"last_attempt_unix", now},
                                   {"last_error", "network_or_api_failure"}}));
    // waits has two entries for three attempts, so the third wait is checked after the loop; going
    // on would read waits[2].
    if (attempt == 3) break;
    EXPECT_EQ(renew_at(now + waits[attempt - 1] - 1)["status"], "backoff");
    EXPECT_EQ(renew_requests(), attempt);  // the back-off sends nothing
    now += waits[attempt - 1];
  }
  EXPECT_EQ(renew_at(now + 899)["status"], "backoff");
  EXPECT_EQ(renew_requests(), 3u);
  EXPECT_EQ(stored(), identity_);

  // The service recovers: the next attempt after the wait renews and resets the count.
  faults({{"renew", "ok"}});
  // The third wait is 900 seconds, so this attempt falls at due_ + 1260.
  EXPECT_EQ(renew_at(now + 900)["status"], "renewed");
  EXPECT_FALSE(fs::exists(dir / "credential-renew-state.json"));
}

TEST_F(RenewalAgainstModel, RefusedCredentialIsNoLongerUsable) {
  json foreign = identity_;
  foreign["token"] = std::string(worker_token_prefix()) + "unknown";
  // renew_at sends what is stored, so the model receives a token that it never issued.
  write_file(dir / "worker-identity.json", foreign.dump(2));
  EXPECT_EQ(renew_at(due_), (json{{"status", "auth_dead"}, {"onboarding_hint", "re_pair_required"}}));
  EXPECT_EQ(renew_requests(), 1u);
  EXPECT_FALSE(credential_usable(dir.path(), [this] { return due_; }));
  EXPECT_FALSE(fs::exists(dir / "credential-renew-state.json"));
  // No back-off after a refusal: the next due tick asks again.
  renew_at(due_ + 1);
  EXPECT_EQ(renew_requests(), 2u);
}

TEST_F(RenewalAgainstModel, ReplyWithoutTokenNeverReplacesTheIdentity) {
  faults({{"renew", "no_token"}});
  EXPECT_EQ(renew_at(due_), (json{{"status", "persist_failed"}, {"kept_current", true}}));
  EXPECT_EQ(stored(), identity_);
  // The reply says only that storing failed; the reason is in the state file.
  EXPECT_EQ(renew_state()["last_error"], "renew_missing_token");
  EXPECT_FALSE(fs::exists(dir / "worker-identity.json.new"));
}

TEST_F(RenewalAgainstModel, UnreachableServiceIsANetworkFailure) {
  test::ScopedEnv refused("QUIBB_API_BASE", "http://127.0.0.1:1");
  EXPECT_EQ(renew_at(due_)["status"], "network_or_api_failure");
  // The status is the same as for a 500 answer; last_error tells the two apart, with "network"
  // where no answer came.
  EXPECT_EQ(renew_state()["last_error"], "network");
  EXPECT_EQ(renew_state()["attempt"], 1);
}

}  // namespace
}  // namespace qfh
