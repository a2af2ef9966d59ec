// --pair-tick with the real binary against the stateful service double, with the
// nvidia-smi stand-in on PATH.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/secret_guard.h"
#include "identity/pairing.h"
#include "support/node_process.h"
#include "support/pairing_files.h"
#include "support/secret_scan.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/worker_model.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Reply;

// Each tick is a process of its own, so a pairing moves from one step to the next only through the
// files in data_ and the sessions held by model_. Tests set up a state by writing those files or
// changing the model, then run one more tick.
class PairTickCli : public ::testing::Test {
 protected:
  PairTickCli() { model_.attach(service_); }

  // One --pair-tick run; its reply as written to the result file.
  json pair_tick() { return run_mode("--pair-tick"); }

  // Runs the node in the given mode and parses the file it was told to write. The data directory
  // is passed explicitly, and the leading minus takes a variable out of the child's environment,
  // so the reply path comes from the argument alone.
  json run_mode(const std::string& mode) {
    const fs::path out = work_.path() / "reply.json";
    // Every run reuses this path; without the removal, a run that wrote nothing would pass off the
    // previous reply as its own.
    fs::remove(out);
    auto run = test::run_node({.args = {mode, out.string()},
                               .env = {"QUIBB_API_BASE=" + service_.origin(),
                                       "QUIBB_FH_DATA_DIR=" + data_.string(), "-QUIBB_WORKER_TICK_OUT"},
                               .cwd = work_.path()});
    // Exit code 0 is expected for failed and expired pairings too: the outcome stands in the
    // reply's "ok", not in the exit code.
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    return json::parse(test::read_file(out));
  }

  fs::path file(std::string_view name) const { return data_ / name; }

  test::ServiceDouble service_;
  test::WorkerModel model_;
  test::StandinEnv standins_;
  // Initialised from standins_, so it must stay declared after it: members are built in
  // declaration order.
  fs::path data_ = standins_.data_dir();
  test::TempDir work_;
};

// Walks one pairing from start through waiting and approval to the stored identity. Expected
// values are read from the model, so the replies are compared with what the service really issued.
TEST_F(PairTickCli, PairsByTheCodeTheServiceHandsOut) {
  const json first = pair_tick();
  const auto sessions = model_.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(first["status"], "pending");
  EXPECT_EQ(first["ui"], "waiting");
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["pairing_code"], sessions[0].pairing_code);

  const auto starts = service_.requests_to("POST", kPairStartPath);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_FALSE(starts[0].header("authorization"));
  for (const auto& name : starts[0].header_names()) EXPECT_FALSE(name.starts_with("x-quibb-")) << name;
  EXPECT_EQ(test::file_mode(file("pairing-pending.json")), 0600u);
  // Compares the whole object, so an extra field in the pending record fails as surely as a
  // missing one.
  EXPECT_EQ(json::parse(test::read_file(file("pairing-pending.json"))),
            (json{{"pairing_code", sessions[0].pairing_code},
                  {"pairing_session_id", sessions[0].pairing_session_id},
                  {"expires_at", sessions[0].expires_at}}));

  // Not yet approved: the same code stays pending.
  EXPECT_EQ(pair_tick()["pairing_code"], sessions[0].pairing_code);

  // Planted while the pairing still waits, to prove that a successful pickup clears the status of
  // the earlier credential.
  test::write_file(file("credential-status.json"), R"({"state":"re_pair_required"})");
  ASSERT_TRUE(model_.approve(sessions[0].pairing_code, "Ada Owner"));
  const json paired = pair_tick();
  const auto workers = model_.workers();
  ASSERT_EQ(workers.size(), 1u);
  const std::string token = workers[0].credential.token;
  EXPECT_EQ(paired["status"], "paired");
  EXPECT_EQ(paired["ui"], "connected");
  EXPECT_EQ(paired["ok"], true);
  EXPECT_EQ(paired["worker_id"], workers[0].worker_id);
  EXPECT_EQ(paired["account_display"], "Ada Owner");
  // The file still holds the paired reply, since run_mode removes it only when the next run
  // begins. It must be searched before another tick.
  EXPECT_EQ(test::read_file(work_.path() / "reply.json").find(token), std::string::npos);

  const fs::path identity_path = file("worker-identity.json");
  EXPECT_EQ(test::file_mode(identity_path), 0600u);
  const json identity = json::parse(test::read_file(identity_path));
  EXPECT_EQ(identity["token"], token);
  EXPECT_EQ(identity["credential_id"], workers[0].credential.credential_id);
  EXPECT_EQ(identity["expires_at"], workers[0].credential.expires_at);
  EXPECT_EQ(identity["gpu_uuid"], test::Scenario::default_gpu().uuid);
  EXPECT_EQ(identity["producer_version"], "0.1.14");
  EXPECT_FALSE(fs::exists(file("credential-status.json")));
  EXPECT_FALSE(fs::exists(file("pairing-pending.json")));
  EXPECT_FALSE(fs::exists(file("worker-identity.json.new")));
  EXPECT_EQ(json::parse(test::read_file(file("account-display.json"))),
            (json{{"available", true}, {"display", "Ada Owner"}, {"status", "ok"}}));
  // nvidia-smi was asked for the GPU.
  EXPECT_FALSE(standins_.runs_of("nvidia-smi").empty());

  // Paired: a further tick only reports.
  service_.clear_record();
  // Equality of the whole reply shows that the worker id and account name can be told again from
  // stored files, because no request is made for them.
  EXPECT_EQ(pair_tick(), paired);
  EXPECT_EQ(service_.request_count(), 0u);
}

// The session ends only at the model, while the pending file keeps the expiry it was given, so the
// node learns of the end by asking.
TEST_F(PairTickCli, ExpiryByTheServiceEndsTheCode) {
  const json first = pair_tick();
  ASSERT_TRUE(model_.expire(first["pairing_code"].get<std::string>()));
  EXPECT_EQ(pair_tick(), (json{{"status", "pairing_expired"},
                               {"reason", "Pairing code expired"},
                               {"action", "get_new_code"},
                               {"ui", "failed"},
                               {"ok", false}}));
  EXPECT_FALSE(fs::exists(file("pairing-pending.json")));
}

// The stored expiry lies in 2001, in the past for any sane clock. A request count of zero rules
// out a pickup and also a new start within the same tick.
TEST_F(PairTickCli, ExpiryByTheClockSendsNoPickup) {
  test::write_file(
      file("pairing-pending.json"),
      R"({"pairing_code":"OLD","pairing_session_id":"s","expires_at":"2001-01-01T00:00:00.000Z"})");
  const json reply = pair_tick();
  EXPECT_EQ(reply["status"], "pairing_expired");
  EXPECT_TRUE(reply["pairing_code"].is_null());
  EXPECT_EQ(service_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(file("pairing-pending.json")));
}

// The identity is JSON cut off after its first key. The tick must neither pair over it nor rewrite
// it, and the reply holds just "ok" and "error", without a pairing status.
TEST_F(PairTickCli, AnUnreadableIdentityIsTheFailureReply) {
  test::write_file(file("worker-identity.json"), "{\"token\":");
  const json reply = pair_tick();
  EXPECT_EQ(reply["ok"], false);
  EXPECT_TRUE(reply["error"].is_string());
  EXPECT_EQ(reply.size(), 2u);
  EXPECT_EQ(service_.request_count(), 0u);
  EXPECT_EQ(test::read_file(file("worker-identity.json")), "{\"token\":");
}

// A pickup whose credential id is the token, or whose display holds half of it, is
// refused: nothing stored, the code kept, the token in no file and not in the reply.
TEST_F(PairTickCli, APickupWhoseCredentialIdOrDisplayCarriesTheTokenIsRefused) {
  // Built with the real prefix, so that it has the form of a worker token.
  const std::string token = std::string(worker_token_prefix()) + "Cl7s3t9W3m9a1b2c3d4e5f6g7h8i9jKLMN";
  // Each answer has one fault. The second leaves out the credential id, so only the display can
  // cause the refusal; it carries the token from its middle on, for example the last 20 characters
  // of a 40-character token.
  const std::vector<std::pair<std::string, json>> answers = {
      {"credential id", json{{"credential", {{"token", token}, {"credential_id", token}}}, {"worker_id", "w-1"}}},
      {"display", json{{"credential", {{"token", token}}},
                       {"worker_id", "w-1"},
                       {"account_display_name", "Ada " + token.substr(token.size() / 2)}}}};
  // The far expiry keeps the clock from ending the code before the pickup is sent.
  const std::string pending =
      json{{"pairing_code", "CODE"}, {"pairing_session_id", "S"}, {"expires_at", "2999-01-01T00:00:00.000Z"}}.dump();
  for (const auto& [label, answer] : answers) {
    SCOPED_TRACE(label);
    // Written anew for each row, so the second does not depend on what the first left behind.
    test::write_file(file("pairing-pending.json"), pending);
    // The model never issued this code, so the answer is queued at the double directly.
    service_.enqueue("POST", std::string(kPairPickupPath), Reply::json(200, answer));
    const json reply = pair_tick();
    EXPECT_EQ(reply, (json{{"status", "pairing_failed"},
                           {"pairing_code", "CODE"},
                           {"reason", "Pairing pickup did not return a credential."},
                           {"error", "pickup_worker_id_secret"},
                           {"ui", "failed"},
                           {"ok", false}}));
    EXPECT_EQ(test::token_forms_in(test::read_file(work_.path() / "reply.json"), token), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(file("worker-identity.json")));
    EXPECT_EQ(test::read_file(file("pairing-pending.json")), pending);
    // Searches the data folder as a whole, so a copy of the token in a leftover or unexpected file
    // is found as well.
    EXPECT_EQ(test::data_folder_needles(data_, test::token_forms(token)), std::vector<std::string>());
  }
}

// The last job's record belongs to the identity that did it: one left beside a tokenless
// identity, or beside none (a wipe stopped between the two), is not the new worker's.
TEST_F(PairTickCli, ANewPairingShowsNoLastJobOfAnEarlierIdentity) {
  const std::vector<std::pair<std::string, std::string>> earlier = {
      {"tokenless identity", R"({"worker_id":"w-earlier","node_id":"w-earlier"})"}, {"no identity", ""}};
  for (const auto& [label, identity] : earlier) {
    SCOPED_TRACE(label);
    // The previous row ended paired. With its identity still there, the next tick would only
    // report and never reach "pending".
    fs::remove(file("worker-identity.json"));
    if (!identity.empty()) test::write_file(file("worker-identity.json"), identity);
    test::write_file(file("last-completed-job.json"),
                     R"({"job_id":"job-earlier","receipt_id":"rc-earlier","receipt_verified":true,"usd_earned":"12.34"})");
    ASSERT_EQ(pair_tick()["status"], "pending");
    ASSERT_TRUE(model_.approve_latest());
    ASSERT_EQ(pair_tick()["status"], "paired");

    // The record is judged through a second mode, which shows the last job's fields; each value
    // planted above would be visible here if it survived.
    const json view = run_mode("--connect-gpu");
    EXPECT_EQ(view["paired"], true);
    EXPECT_EQ(view["last_job_id"], "");
    EXPECT_EQ(view["receipt_id"], "");
    EXPECT_EQ(view["receipt_verified"], false);
    // Earnings are null, not zero: there is no job to report on.
    EXPECT_EQ(view["usd_earned"], nullptr);
    EXPECT_FALSE(fs::exists(file("last-completed-job.json")));
  }
}

// Calls the node directly because run_mode always sets a data directory. APPDATA is taken away
// too, so that the working folder is the only place left for the pending record.
TEST_F(PairTickCli, WithoutADataDirectoryTheWorkingFolderIsUsed) {
  const fs::path out = work_.path() / "reply.json";
  auto run = test::run_node({.args = {"--pair-tick", out.string()},
                             .env = {"QUIBB_API_BASE=" + service_.origin(), "-QUIBB_FH_DATA_DIR", "-APPDATA"},
                             .cwd = work_.path()});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(json::parse(test::read_file(out))["status"], "pending");
  EXPECT_TRUE(fs::exists(work_.path() / "pairing-pending.json"));
}

// The demo's pairing road: the standalone double, approval through its control path.
TEST(PairingDemo, PrintsTheCodeAndThePairedAccount) {
  const fs::path build = fs::path(QFH_TEST_BINARY_DIR).parent_path();
  // Checked first, so that an unbuilt program gives this message instead of a failure inside the
  // script.
  ASSERT_TRUE(fs::exists(build / "tests" / "worker-double")) << "build the worker-double program";
  test::TempDir data;
  auto run =
      test::run_program(test::source_dir() / "tools" / "demo_pairing.sh",
                        {build.string(), data.path().string()}, {"-QUIBB_API_BASE", "-QUIBB_FH_DATA_DIR"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("pairing code: QF-"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("paired account: Demo Owner"), std::string::npos) << run.out;
  // The token is made during the run, so it has to be read from the stored identity before the
  // printed output can be searched for it.
  const json identity = json::parse(test::read_file(data.path() / "worker-identity.json"));
  EXPECT_EQ(run.out.find(identity["token"].get<std::string>()), std::string::npos);
}

}  // namespace
}  // namespace qfh
