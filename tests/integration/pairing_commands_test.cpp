// The pairing commands: status, the blocking bodies and the reconnect, against the
// stateful double.

#include <gtest/gtest.h>

#include <thread>

#include "identity/lifecycle.h"
#include "identity/pairing.h"
#include "identity/record.h"
#include "support/service_double.h"
#include "support/test_env.h"
#include "support/worker_model.h"

namespace qfh::pairing_commands_test {
namespace {

namespace fs = std::filesystem;
using test::Reply;

constexpr std::string_view kStart = kPairStartPath;
constexpr std::string_view kPickup = kPairPickupPath;
constexpr std::string_view kRevoke = kRevokePath;
constexpr std::string_view kLastJobRecord = "last-completed-job.json";

// Every test gets an empty data folder and a double with the worker model attached. The model
// supplies the replies to pairing starts, which no test queues; specific replies are queued where
// a test needs them.
class PairingCommands : public ::testing::Test {
 protected:
  PairingCommands() {
    model_.attach(service_);
    // Replaced by a function that does nothing, so no pairing step depends on a GPU.
    edges_.sync_gpu = [](const fs::path&) {};
  }
  // The flag is process-wide and some tests set it by hand, so it is cleared here even when an
  // assertion ends the test early; otherwise later tests would find a reconnect running.
  ~PairingCommands() override { PAIRING_BUSY.store(false); }

  fs::path file(std::string_view name) const { return dir_.path() / name; }
  bool exists(std::string_view name) const { return fs::exists(file(name)); }
  // The returned function refers to this fixture and must not be used after the test has ended.
  AppDataDirFn shell() const {
    return [this]() -> Result<fs::path> { return dir_.path(); };
  }
  void write_identity(const json& identity) { test::write_file(file(kWorkerIdentityFile), identity.dump()); }

  // Must stay ahead of base_, whose initialiser reads service_.origin() to point the API base at
  // the double.
  test::ServiceDouble service_;
  test::WorkerModel model_;
  test::TempDir dir_;
  test::ScopedEnv base_{"QUIBB_API_BASE", service_.origin()};
  test::ScopedEnv data_{"QUIBB_FH_DATA_DIR", std::nullopt};
  PairingEdges edges_;
};

// The answer when there is no pairing code to show. It is also what callers get while another
// reconnect holds the flag, so it does not prove that a request was sent.
const json kConnecting = {
    {"status", "pending"}, {"reason", "Connecting\u2026"}, {"ui", "waiting"}, {"ok", true}};

TEST_F(PairingCommands, StatusReadsTheFilesAlone) {
  EXPECT_EQ(pairing_status(dir_.path()), kConnecting);

  // The extra member "x" is there to be dropped: the exact comparison below shows that only known
  // fields are copied into the status.
  test::write_file(file(kPairingPendingFile),
                   R"({"pairing_code":"C1","expires_at":"2999-01-01T00:00:00Z","x":1})");
  EXPECT_EQ(pairing_status(dir_.path()), (json{{"status", "pending"},
                                               {"pairing_code", "C1"},
                                               {"expires_at", "2999-01-01T00:00:00Z"},
                                               {"ui", "waiting"},
                                               {"ok", true}}));

  // An identity without a token does not count as paired.
  write_identity({{"token", ""}, {"worker_id", "w"}});
  EXPECT_EQ(pairing_status(dir_.path())["pairing_code"], "C1");

  write_identity({{"token", "t"}, {"worker_id", "w"}, {"account_display", "Ada"}});
  const json paired = pairing_status(dir_.path());
  EXPECT_EQ(paired["status"], "paired");
  EXPECT_EQ(paired["ui"], "connected");
  EXPECT_EQ(paired["account_display"], "Ada");

  // Unreadable files count as absent; the status never fails.
  test::write_file(file(kWorkerIdentityFile), "{trunc");
  test::write_file(file(kPairingPendingFile), "");
  EXPECT_EQ(pairing_status(dir_.path()), kConnecting);
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(PairingCommands, TickCommandOnlyReadsWhileAReconnectHoldsTheFlag) {
  // Stands in for a running reconnect. The tick command must then neither send anything nor clear
  // a flag it did not set.
  PAIRING_BUSY.store(true);
  auto reply = pair_tick_blocking(shell(), edges_);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, kConnecting);
  EXPECT_EQ(service_.request_count(), 0u);
  EXPECT_TRUE(PAIRING_BUSY.load());

  // The same call with the flag free goes on to start a pairing, which shows that the flag alone
  // held it back.
  PAIRING_BUSY.store(false);
  reply = pair_tick_blocking(shell(), edges_);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["status"], "pending");
  EXPECT_EQ(service_.requests_to("POST", kStart).size(), 1u);

  const AppDataDirFn no_folder = []() -> Result<fs::path> { return fail("appdata_missing"); };
  EXPECT_EQ(pair_tick_blocking(no_folder, edges_).error(), "appdata_missing");
}

TEST_F(PairingCommands, NewCodeReplacesAPendingOneAndIsRefusedWhenPaired) {
  auto first = new_pairing_code_blocking(shell(), edges_);
  ASSERT_TRUE(first) << first.error();
  auto second = new_pairing_code_blocking(shell(), edges_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE((*first)["pairing_code"], (*second)["pairing_code"]);
  // The pending file must hold the newer code, since later ticks and the status read it from
  // there.
  EXPECT_EQ(json::parse(test::read_file(file(kPairingPendingFile)))["pairing_code"],
            (*second)["pairing_code"]);
  EXPECT_EQ(service_.requests_to("POST", kStart).size(), 2u);

  // A usable identity refuses a second start (an unusable one is set aside first).
  write_identity({{"token", "qfhw_test_v1_0123456789abcdef"}});
  // Forgets the two earlier starts, so the count of zero below speaks for the refused call alone.
  service_.clear_record();
  auto refused = new_pairing_code_blocking(shell(), edges_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "already_paired");
  // The refusal comes before anything is changed, so the pending code from the second call is
  // still on disk.
  EXPECT_TRUE(exists(kPairingPendingFile));
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(PairingCommands, ReconnectWithAUsableIdentitySendsNothing) {
  // Usable means a token together with an expiry that lies ahead; the year 2999 keeps the test
  // independent of the current date.
  write_identity({{"token", "t"}, {"worker_id", "w"}, {"expires_at", "2999-01-01T00:00:00.000Z"}});
  test::write_file(file(kLastJobRecord), R"({"job_id": "job-1"})");
  auto reply = reconnect_pairing(dir_.path(), edges_);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["status"], "paired");
  EXPECT_EQ(service_.request_count(), 0u);
  EXPECT_TRUE(exists(kLastJobRecord));  // the same identity's job
  EXPECT_FALSE(PAIRING_BUSY.load());
}

TEST_F(PairingCommands, ReconnectWhileOneRunsAnswersAtOnce) {
  PAIRING_BUSY.store(true);
  auto reply = reconnect_pairing(dir_.path(), edges_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, kConnecting);
  EXPECT_EQ(service_.request_count(), 0u);
  EXPECT_TRUE(PAIRING_BUSY.load());  // left to its holder
}

TEST_F(PairingCommands, ReconnectWithAnExpiredCredentialRevokesClearsAndPairsAgain) {
  // The expiry has long passed, so the identity counts as used up although its token is still
  // there.
  write_identity({{"token", "old-token"},
                  {"worker_id", "w-old"},
                  {"credential_id", "c-old"},
                  {"expires_at", "2001-01-01T00:00:00.000Z"}});
  test::write_file(file(kAccountDisplayFile), R"({"available":true,"display":"Old","status":"ok"})");
  test::write_file(file(kLastJobRecord), R"({"job_id": "job-old", "usd_earned": "12.34"})");
  service_.enqueue("POST", std::string(kRevoke), Reply::json(200, json{{"status", "revoked"}}));

  auto reply = reconnect_pairing(dir_.path(), edges_);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["status"], "pending");
  EXPECT_TRUE((*reply)["pairing_code"].is_string());
  EXPECT_FALSE(PAIRING_BUSY.load());

  const auto revokes = service_.requests_to("POST", kRevoke);
  ASSERT_EQ(revokes.size(), 1u);
  // The revocation is sent with the old token, so the token has to be read before the identity
  // file is deleted; clearing first would leave nothing to authenticate with.
  EXPECT_EQ(revokes[0].header("authorization"), "Bearer old-token");
  EXPECT_FALSE(exists(kWorkerIdentityFile));
  EXPECT_FALSE(exists(kAccountDisplayFile));
  EXPECT_FALSE(exists(kLastJobRecord));  // the old identity's job
  // Clearing the old identity and starting again happen in one call, so the user gets a new code
  // without a second reconnect.
  EXPECT_TRUE(exists(kPairingPendingFile));
}

TEST_F(PairingCommands, ReconnectAfterAnExpiredCodeRunsASecondTick) {
  test::write_file(file(kPairingPendingFile), R"({"pairing_code":"OLD","pairing_session_id":"s"})");
  // The first tick asks for the old session and learns that it has expired; the second then starts
  // a new one. Hence exactly one pickup and one start below, and a code other than "OLD".
  service_.enqueue("POST", std::string(kPickup), Reply::json(410, json{{"error", "EXPIRED"}}));
  auto reply = reconnect_pairing(dir_.path(), edges_);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["status"], "pending");
  EXPECT_NE((*reply)["pairing_code"], "OLD");
  EXPECT_EQ(service_.requests_to("POST", kPickup).size(), 1u);
  EXPECT_EQ(service_.requests_to("POST", kStart).size(), 1u);
}

TEST_F(PairingCommands, ReconnectPassesTickErrorsOnAndClearsTheFlag) {
  // The status reads a broken pending file as absent, but a reconnect reports it as an error.
  test::write_file(file(kPairingPendingFile), "not json");
  auto reply = reconnect_pairing(dir_.path(), edges_);
  EXPECT_FALSE(reply);
  // The flag must be released on the error path too; if it stayed set, every later reconnect would
  // return the waiting answer without doing anything.
  EXPECT_FALSE(PAIRING_BUSY.load());
}

}  // namespace
}  // namespace qfh::pairing_commands_test
