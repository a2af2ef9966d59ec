// A pickup whose answer was staged in "worker-identity.json.new" but never renamed,
// then the command bodies that reach the pairing tick: the window's status poll
// (identity, pairing tick, worker tick, in that order), a new code and a reconnect.
// Each keeps the credential and pairs without asking for the spent code again.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "identity/pairing.h"
#include "identity/record.h"
#include "support/onboarding_fixtures.h"
#include "support/pairing_files.h"
#include "support/service_double.h"
#include "support/staged_pickup.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/worker_model.h"
#include "worker/tick.h"

namespace qfh::pairing_staged_pickup_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::read_json;

class StagedPickup : public ::testing::Test {
 protected:
  StagedPickup() { model_.attach(service_); }

  // A fresh data folder holding a staged pickup; its token.
  std::string stage() {
    for (const auto& entry : fs::directory_iterator(data())) fs::remove_all(entry.path());
    auto staged = test::stage_unrenamed_pickup(data(), model_);
    EXPECT_TRUE(staged) << staged.error();
    EXPECT_FALSE(fs::exists(data() / kWorkerIdentityFile));
    service_.clear_record();
    return staged ? *staged : std::string();
  }

  fs::path data() const { return env_.data_dir(); }
  AppDataDirFn app() const {
    return [d = data()]() -> Result<fs::path> { return d; };
  }
  TickEdges tick_edges() const {
    TickEdges e;
    e.readiness = test::ready_machine_edges();
    e.gpu = [] { return test::fixture_gpu_info(); };
    return e;
  }

  test::StandinEnv env_;
  test::ServiceDouble service_;
  test::WorkerModel model_;
  test::ScopedEnv base_{"QUIBB_API_BASE", service_.origin()};
  test::ScopedEnv data_dir_{"QUIBB_FH_DATA_DIR", std::nullopt};
};

TEST_F(StagedPickup, EachCommandRoadKeepsTheCredentialAndPairs) {
  struct Road {
    const char* name;
    std::function<json()> run;  // the pairing reply of the road
  };
  const auto value_of = [](Result<json> reply) {
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : json();
  };
  const std::vector<Road> roads = {
      {"status_poll",
       [&] {
         (void)value_of(identity_public_view(app()));
         const json pairing = value_of(pair_tick_blocking(app()));
         const json tick = value_of(worker_tick_blocking(app(), tick_edges()));
         EXPECT_EQ(tick["onboarding_status"], "paired_unqualified") << tick.dump();
         return pairing;
       }},
      {"new_pairing_code", [&] { return value_of(new_pairing_code_blocking(app())); }},
      {"reconnect", [&] { return value_of(reconnect_pairing(data())); }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string token = stage();
    ASSERT_FALSE(token.empty());
    const json pairing = road.run();
    EXPECT_EQ(pairing["status"], "paired") << pairing.dump();
    EXPECT_EQ(pairing["ui"], "connected");
    EXPECT_TRUE(fs::exists(data() / kWorkerIdentityFile));
    if (fs::exists(data() / kWorkerIdentityFile)) {
      EXPECT_EQ(read_json(data() / kWorkerIdentityFile)["token"], token);
    }
    EXPECT_FALSE(fs::exists(data() / kWorkerIdentityStagingFile));
    // Nothing asked for the spent code, nor for a new one.
    EXPECT_TRUE(service_.requests_to("POST", kPairPickupPath).empty());
    EXPECT_TRUE(service_.requests_to("POST", kPairStartPath).empty());
  }
}

}  // namespace
}  // namespace qfh::pairing_staged_pickup_test
