// A pickup whose answer was staged in "worker-identity.json.new" but never renamed,
// then the program run in the modes that read the identity, alone or one after the
// other: every road keeps the credential, pairs the node, and never asks for the
// spent code again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/node_process.h"
#include "support/pairing_files.h"
#include "support/service_double.h"
#include "support/staged_pickup.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/worker_model.h"

namespace qfh::staged_identity_cli_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::read_json;
using test::Scenario;

struct Road {
  const char* name;
  std::vector<std::string> modes;  // run one after the other
  bool gpu = true;                 // nvidia-smi reports the default GPU; else none
};

void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class StagedPickupCli : public ::testing::TestWithParam<Road> {
 protected:
  StagedPickupCli() : env_(GetParam().gpu ? Scenario() : Scenario().no_gpu()) { model_.attach(service_); }

  void SetUp() override {
    test::ScopedEnv base("QUIBB_API_BASE", service_.origin());
    auto staged = test::stage_unrenamed_pickup(data(), model_);
    ASSERT_TRUE(staged) << staged.error();
    token_ = *staged;
    ASSERT_TRUE(fs::exists(data() / "worker-identity.json.new"));
    ASSERT_FALSE(fs::exists(data() / "worker-identity.json"));
    ASSERT_TRUE(fs::exists(data() / "pairing-pending.json"));
  }
  void TearDown() override { EXPECT_TRUE(test::wait_until_none([&] { return env_.live_processes(); }).empty()); }

  fs::path data() const { return env_.data_dir(); }

  // One run of the mode; its reply as written to the result file.
  json run(const std::string& mode) {
    const fs::path out = env_.root() / (mode.substr(2) + ".json");
    fs::remove(out);
    const auto r = test::run_node({.args = {mode, out.string()},
                                   .env = test::node_env(env_, data(), {"QUIBB_API_BASE=" + service_.origin()}),
                                   .cwd = env_.root()});
    EXPECT_NE(r.code, -1) << r.err;
    EXPECT_TRUE(fs::exists(out)) << r.err;
    return fs::exists(out) ? json::parse(test::read_file(out)) : json();
  }

  // The reply shows a paired node, as the mode says it.
  static void expect_paired(const std::string& mode, const json& reply) {
    SCOPED_TRACE(mode + ": " + reply.dump());
    if (mode == "--pair-tick") {
      EXPECT_EQ(reply["status"], "paired");
      EXPECT_EQ(reply["ui"], "connected");
      return;
    }
    if (mode == "--connect-gpu") {
      EXPECT_EQ(reply["paired"], true);
    }
    const json status = reply["onboarding_status"];
    ASSERT_TRUE(status.is_string());
    for (const char* unpaired : {"unpaired", "pairing_pending", "re_pair_required"}) EXPECT_NE(status, unpaired);
  }

  test::ServiceDouble service_;
  test::WorkerModel model_;
  test::StandinEnv env_;
  std::string token_;
};

TEST_P(StagedPickupCli, KeepsTheCredentialAndPairs) {
  for (const std::string& mode : GetParam().modes) {
    expect_paired(mode, run(mode));
    SCOPED_TRACE(mode);
    ASSERT_TRUE(fs::exists(data() / "worker-identity.json"));
    EXPECT_EQ(read_json(data() / "worker-identity.json")["token"], token_);
    EXPECT_FALSE(fs::exists(data() / "worker-identity.json.new"));
  }
  // The code was spent by the staged pickup: no road asks for it again.
  const auto sessions = model_.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].pickups, 1);
  const auto worker = model_.worker_by_token(token_);
  ASSERT_TRUE(worker);
  EXPECT_FALSE(worker->credential.revoked);
  EXPECT_FALSE(fs::exists(data() / "credential-status.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Roads, StagedPickupCli,
    ::testing::Values(Road{"pair_tick", {"--pair-tick"}}, Road{"connect_gpu", {"--connect-gpu"}},
                      Road{"connect_gpu_then_pair_tick", {"--connect-gpu", "--pair-tick"}},
                      Road{"worker_tick", {"--worker-tick"}},
                      Road{"worker_tick_without_a_gpu", {"--worker-tick"}, false},
                      Road{"worker_tick_without_a_gpu_then_pair_tick", {"--worker-tick", "--pair-tick"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qfh::staged_identity_cli_test
