// Remote revoke, removal of this PC and the account switch over real HTTP: the
// scripted double for every reply class, the stateful model for the whole road.
#include "identity/lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "identity/pairing.h"
#include "support/service_double.h"
#include "support/test_env.h"
#include "support/worker_model.h"
#include "support/worker_model_credentials.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::Reply;
using test::write_file;

// Checks how a revoke reply turns into an outcome, and what that outcome does to the files of a
// paired computer. RemoteRevoke calls revoke_credential_remote alone, with replies queued in the
// double. Removal pairs with the worker model first and then runs remove_this_pc or
// switch_account_blocking on a temporary folder. In those runs availability is written off first,
// then the identity is read, then the service is asked to revoke; local files are cleared after an
// outcome that counts as revoked, and otherwise the identity stays with a pending record beside
// it. A switch starts a new pairing only after such a removal.
constexpr std::string_view kRevoke = kRevokePath;
// The record of a job done under the identity being removed.
constexpr const char* kLastJob =
    R"({"job_id": "job-lab-0002", "receipt_id": "rc-5", "receipt_verified": true, "usd_earned": "12.34"})";

// The token and the three ids used in the request differ from one another, so a value put into the
// wrong header or field is noticed.
const json kIdentity{{"token", "tok-abc"},        {"worker_id", "wk_7"},    {"node_id", "node_7"},
                     {"credential_id", "cred_7"}, {"gpu_uuid", "GPU-1234"}, {"expires_at", nullptr},
                     {"scopes", nullptr},         {"issued_at", nullptr}};

// The order of the members counts: the double has to be listening before its origin can go into
// the environment, and the variable is put back before the double goes away.
class RemoteRevoke : public ::testing::Test {
 protected:
  test::ServiceDouble service_;
  test::ScopedEnv base_{"QUIBB_API_BASE", service_.origin()};
};

TEST_F(RemoteRevoke, OutcomeOfEveryReplyClass) {
  struct Case {
    Reply reply;
    std::string outcome;
  };
  // With status 200 the credential counts as revoked whatever the body says, even if it is HTML or
  // empty; just the exact text "already_revoked" changes the outcome, so "Already_Revoked" gives
  // "revoked". Statuses 401 and 403 mean the credential no longer works. Anything else listed is a
  // failure: 204 is not taken for success, and a 500 is not rescued by a body that says
  // "already_revoked".
  const std::vector<Case> cases{
      {Reply::json(200, {{"status", "revoked"}}), "revoked"},
      {Reply::json(200, {{"status", "already_revoked"}}), "already_revoked"},
      {Reply::json(200, {{"status", "Already_Revoked"}}), "revoked"},
      {Reply::json(200, {{"status", "gone"}}), "revoked"},
      {Reply::text(200, "<html>ok</html>", "text/html"), "revoked"},
      {Reply::empty(200), "revoked"},
      {Reply::json(401, {{"error", "unauthorized"}}), "already_invalid"},
      {Reply::json(403, {{"error", "forbidden"}}), "already_invalid"},
      {Reply::json(204, json::object()), "network_or_api_failure"},
      {Reply::json(404, {{"error", "not_found"}}), "network_or_api_failure"},
      {Reply::json(500, {{"status", "already_revoked"}}), "network_or_api_failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.reply.status) + " " + c.reply.body);
    service_.enqueue("POST", std::string(kRevoke), c.reply);
    EXPECT_EQ(revoke_credential_remote(kIdentity, 5), c.outcome);
  }
  // One request for each case, eleven in total, so a failure is reported to the caller without a
  // silent second try.
  EXPECT_EQ(service_.requests_to("POST", kRevoke).size(), cases.size());
}

TEST_F(RemoteRevoke, RequestCarriesTheWorkerHeadersAndTheBody) {
  service_.enqueue("POST", std::string(kRevoke), Reply::json(200, {{"status", "revoked"}}));
  revoke_credential_remote(kIdentity, 5);
  auto requests = service_.requests_to("POST", kRevoke);
  // Checked with ASSERT because the next line indexes the list.
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.header("authorization"), "Bearer tok-abc");
  EXPECT_EQ(r.header("x-quibb-worker-id"), "wk_7");
  EXPECT_EQ(r.header("x-quibb-worker-implementation"), "quibb-framehopper");
  EXPECT_EQ(r.header("x-quibb-worker-version"), "0.1.14");
  EXPECT_EQ(r.header("x-quibb-renderer"), "blender");
  EXPECT_EQ(r.header("x-quibb-gpu-uuid"), "GPU-1234");
  // Comparing the whole object means that an extra field, such as the token, would fail here too.
  EXPECT_EQ(json::parse(r.body),
            (json{{"reason", "self_remove"}, {"worker_id", "wk_7"}, {"credential_id", "cred_7"}}));

  // Missing or non-text ids stay out of the body.
  service_.enqueue("POST", std::string(kRevoke), Reply::json(200, json::object()));
  // The empty worker id and the numeric credential id are both dropped, which leaves the reason
  // alone. The record still holds the first request, so the newest is taken from the back.
  revoke_credential_remote(json{{"token", "t"}, {"worker_id", ""}, {"credential_id", 5}}, 5);
  EXPECT_EQ(json::parse(service_.requests_to("POST", kRevoke).back().body),
            (json{{"reason", "self_remove"}}));
}

TEST_F(RemoteRevoke, NoAnswerIsANetworkFailureWithinTheTimeOut) {
  Reply hang;
  hang.hang = true;
  service_.enqueue("POST", std::string(kRevoke), hang);
  // Made before the clock starts. Its slack is added to the one second limit, so the bound is not
  // a bare second of wall time.
  test::BoundWitness witness(std::chrono::seconds(1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(revoke_credential_remote(kIdentity, 1), "network_or_api_failure");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(1) + witness.slack());  // it never answers

  // Overrides the fixture's origin for the rest of the test. Nothing is expected to listen on that
  // port, so the connection fails at once, and the outcome is the same as for silence.
  test::ScopedEnv refused("QUIBB_API_BASE", "http://127.0.0.1:1");
  EXPECT_EQ(revoke_credential_remote(kIdentity, 5), "network_or_api_failure");
}

// ---- removal and switch against the stateful model ------------------------------------

class Removal : public ::testing::Test {
 protected:
  // Runs after the members below are built, so both the double and the model exist when they are
  // joined.
  Removal() { model_.attach(service_); }

  // Pairs through the model, so the identity file holds a credential the model knows and can
  // revoke. The record is cleared last; otherwise the requests of the pairing would be counted by
  // the tests.
  void SetUp() override {
    auto paired = test::pair_node_with_model(dir.path(), model_);
    ASSERT_TRUE(paired) << paired.error();
    identity_ = *paired;
    service_.clear_record();
  }

  // A failed ASSERT leaves this helper and not the test that called it.
  void faults(const json& f) { ASSERT_TRUE(test::set_credential_faults(service_.origin(), f)); }
  fs::path at(const std::string& name) const { return dir / name; }
  // Uses the copy kept from the pairing, so it still works after the identity file has been
  // deleted. The copy must contain a worker_id, as a const lookup of a missing key is not allowed.
  bool model_revoked() const {
    return model_.worker(identity_["worker_id"].get<std::string>())->credential.revoked;
  }
  // Starts from the shared status fields and lays the particular ones over them; a key present in
  // both takes the value given here. The removed list is compared as an array, so the order of the
  // names is part of the check.
  json expected_revoked_reply(const std::string& outcome, const json& removed) const {
    json reply = remote_revoke_status_fields();
    reply.update(json{
        {"ok", true},
        {"status", "unpaired"},
        {"revoke_outcome", outcome},
        {"message", "This PC was removed from Quibb on this computer."},
        {"local", {{"ok", true}, {"removed", removed}, {"wsl_untouched", true}, {"status", "unpaired"}}}});
    return reply;
  }

  test::TempDir dir;
  test::ServiceDouble service_;
  test::WorkerModel model_;
  test::ScopedEnv base_{"QUIBB_API_BASE", service_.origin()};
  // The switch takes no folder argument, so it finds the temporary folder through this variable.
  test::ScopedEnv data_{"QUIBB_FH_DATA_DIR", dir.path().string()};
  json identity_;
};

TEST_F(Removal, RevokedByTheServiceThenEverythingLocalIsGone) {
  // Left as if by an earlier failed removal. It has to disappear as well, but the reply does not
  // list it under removed.
  write_file(at("remove-pending-remote-revoke.json"), "{}");
  write_file(at("credential-renew-state.json"), "{}");
  write_file(at("last-completed-job.json"), kLastJob);
  fs::create_directories(at("jobs/j1"));
  write_file(at("dependency.json"), "{}");

  auto reply = remove_this_pc(dir.path());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, expected_revoked_reply(
                        "revoked", {"worker-identity.json", "availability.json", "account-display.json",
                                    "credential-renew-state.json", "last-completed-job.json", "jobs/"}));
  EXPECT_TRUE(model_revoked());
  auto requests = service_.requests_to("POST", kRevoke);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + identity_["token"].get<std::string>());
  EXPECT_EQ(json::parse(requests[0].body), (json{{"reason", "self_remove"},
                                                 {"worker_id", identity_["worker_id"]},
                                                 {"credential_id", identity_["credential_id"]}}));
  for (const char* gone : {"worker-identity.json", "availability.json", "remove-pending-remote-revoke.json",
                           "last-completed-job.json", "jobs"})
    EXPECT_FALSE(fs::exists(at(gone))) << gone;
  // The dependency record does not belong to the identity, so it survives the removal.
  EXPECT_TRUE(fs::exists(at("dependency.json")));

  // Pressing remove again: nothing to revoke, the reply says so.
  service_.clear_record();
  auto again = remove_this_pc(dir.path());
  ASSERT_TRUE(again) << again.error();
  json expected = remote_revoke_status_fields();
  // No revoke_outcome here, since nobody was asked. The availability file is listed although the
  // first run deleted it: a removal writes it off anew before looking for an identity, and then
  // clears it away.
  expected.update(json{
      {"ok", true},
      {"status", "unpaired"},
      {"message", "This PC was already unpaired."},
      {"local",
       {{"ok", true}, {"removed", {"availability.json"}}, {"wsl_untouched", true}, {"status", "unpaired"}}}});
  EXPECT_EQ(*again, expected);
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(Removal, AlreadyRevokedAndRefusedCredentialsCountAsRevoked) {
  const std::string kept = read_file(at("worker-identity.json"));
  ASSERT_TRUE(remove_this_pc(dir.path()));
  write_file(at("worker-identity.json"), kept);  // the same credential, revoked at the service
  auto reply = remove_this_pc(dir.path());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["revoke_outcome"], "already_revoked");
  EXPECT_FALSE(fs::exists(at("worker-identity.json")));

  // The model does not know this token and refuses it, which counts as a credential that is
  // already dead. Local files are cleared then too, or the computer could not get rid of a useless
  // identity.
  json unknown = identity_;
  unknown["token"] = "not-a-credential-of-the-service";
  write_file(at("worker-identity.json"), unknown.dump());
  reply = remove_this_pc(dir.path());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["revoke_outcome"], "already_invalid");
  EXPECT_EQ((*reply)["message"], "This PC was removed from Quibb on this computer.");
  EXPECT_FALSE(fs::exists(at("worker-identity.json")));
}

TEST_F(Removal, UnconfirmedRevokeKeepsTheIdentityAndRecordsThePendingRemoval) {
  write_file(at("last-completed-job.json"), kLastJob);
  const std::string identity_text = read_file(at("worker-identity.json"));
  faults({{"revoke", "error_500"}});
  auto reply = remove_this_pc(dir.path());
  ASSERT_TRUE(reply) << reply.error();

  // Read back from disk so that the reply below can be compared with exactly what was stored,
  // including fields this test does not name.
  const json pending = json::parse(read_file(at("remove-pending-remote-revoke.json")));
  EXPECT_EQ(pending["worker_id"], identity_["worker_id"]);
  EXPECT_EQ(pending["credential_id"], identity_["credential_id"]);
  EXPECT_EQ(pending["status"], "remove_pending_remote_revoke");
  EXPECT_EQ(*reply, (json{{"ok", false},
                          {"status", "remove_pending_remote_revoke"},
                          {"availability_forced_off", true},
                          {"remote_revoked", false},
                          {"local_cleared", false},
                          {"pretends_remote_revoke", false},
                          {"message", "QUIBB couldn't disconnect this PC yet."},
                          {"action", "try_again"},
                          {"pending", pending}}));
  // Compared as text, not as JSON: the file must not even be rewritten, because its token is
  // needed to try the revoke again.
  EXPECT_EQ(read_file(at("worker-identity.json")), identity_text);
  EXPECT_EQ(read_file(at("last-completed-job.json")), kLastJob);  // still this identity's
  EXPECT_EQ(json::parse(read_file(at("availability.json")))["available"], false);
  EXPECT_TRUE(remove_pending_remote_revoke_exists(dir.path()));
  // The model agrees that the credential is still live, so the reply is right to say that nothing
  // was revoked.
  EXPECT_FALSE(model_revoked());

  // The service answers again: the retry clears everything, the pending record too.
  faults({{"revoke", "ok"}});
  reply = remove_this_pc(dir.path());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["status"], "unpaired");
  EXPECT_FALSE(remove_pending_remote_revoke_exists(dir.path()));
  EXPECT_FALSE(fs::exists(at("worker-identity.json")));
  EXPECT_FALSE(fs::exists(at("last-completed-job.json")));
}

TEST_F(Removal, AHangingServiceIsGivenUpAfterEightSeconds) {
  faults({{"revoke", "hang"}});
  test::BoundWitness witness(std::chrono::seconds(8));
  const auto start = std::chrono::steady_clock::now();
  auto reply = remove_this_pc(dir.path());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["status"], "remove_pending_remote_revoke");
  EXPECT_TRUE(fs::exists(at("worker-identity.json")));
  // The lower bound shows that the wait was really used and not cut short by some other error. One
  // second is allowed for rounding.
  EXPECT_GE(took, std::chrono::seconds(7));
  EXPECT_LT(took, std::chrono::seconds(8) + witness.slack());  // the service never answers
}

TEST_F(Removal, UnreadableIdentityStopsAfterAvailabilityWasWrittenOff) {
  // Cut off in the middle of the token, so there is nothing to revoke with. The removal stops with
  // an error and leaves the bytes alone, since deleting them would drop a credential that may
  // still be live.
  write_file(at("worker-identity.json"), "{\"token\": \"trunc");
  auto reply = remove_this_pc(dir.path());
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().empty());
  EXPECT_EQ(json::parse(read_file(at("availability.json")))["available"], false);
  EXPECT_EQ(read_file(at("worker-identity.json")), "{\"token\": \"trunc");
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(Removal, SwitchWhileTheOldIdentityIsLiveStartsNoPairing) {
  faults({{"revoke", "error_500"}});
  service_.clear_record();
  // The callback fails on purpose. Here it makes no difference, as the switch gives up before any
  // pairing.
  auto reply = switch_account_blocking([] { return Result<fs::path>(fail("no shell here")); });
  EXPECT_EQ(reply, Result<json>(fail("switch_blocked_old_identity_live")));
  EXPECT_TRUE(fs::exists(at("worker-identity.json")));
  EXPECT_EQ(service_.requests_to("POST", kPairStartPath).size(), 0u);
  // One attempt at revoking was made, and its failure is what blocked the switch.
  EXPECT_EQ(service_.requests_to("POST", kRevoke).size(), 1u);
}

TEST_F(Removal, SwitchRemovesThenStartsANewPairing) {
  write_file(at("last-completed-job.json"), kLastJob);
  // The same failing callback as above, yet the switch succeeds, so its error does not stop a
  // pairing from starting.
  auto reply = switch_account_blocking([] { return Result<fs::path>(fail("no shell here")); });
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["status"], "switching");
  // In this reply removed is the status of the removal as text, not the list of deleted names.
  EXPECT_EQ((*reply)["removed"], "unpaired");
  EXPECT_EQ((*reply)["remote_revoke_supported"], true);
  EXPECT_EQ((*reply)["pairing"]["status"], "pending");
  EXPECT_TRUE((*reply)["pairing"]["pairing_code"].is_string());
  // Five keys in total: ok, status, removed, remote_revoke_supported and pairing. Anything added
  // to the reply has to be added here.
  EXPECT_EQ(reply->size(), 5u);

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The order is the point: revoke first, pair second. In reverse, two identities could be live at
  // once.
  EXPECT_EQ(requests[0].path, kRevoke);
  EXPECT_EQ(requests[1].path, kPairStartPath);
  // The new pairing must not carry the old owner's token.
  EXPECT_FALSE(requests[1].header("authorization"));
  EXPECT_TRUE(model_revoked());
  EXPECT_FALSE(fs::exists(at("worker-identity.json")));
  EXPECT_FALSE(fs::exists(at("last-completed-job.json")));  // the old owner's job
  EXPECT_TRUE(fs::exists(at("pairing-pending.json")));
}

}  // namespace
}  // namespace qfh
