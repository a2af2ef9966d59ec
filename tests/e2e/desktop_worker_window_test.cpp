// The worker tick through the window: the shell probe against the worker-double
// program and the stand-ins, on a node that is ready to claim.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/bench_worker_double.h"
#include "support/desktop_window.h"
#include "support/onboarding_fixtures.h"
#include "support/runtime_fixtures.h"
#include "support/standins.h"
#include "support/test_env.h"

namespace qfh {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kClaim = "/node/v1/worker/claim";

class DesktopWorkerWindow : public test::DesktopWindow {};

// Two ticks sent in one turn of the page: one runs and claims, the other finds
// the tick busy and answers at once. The claim is held 3 s at the service so the
// running tick surely spans the second call.
TEST_F(DesktopWorkerWindow, TwoTicksAtOnceClaimOnceAndTheOtherIsInProgress) {
  test::StandinEnv standins;
  test::write_file(home / "script.json", json{{"routes", json::array({json{
                                                             {"method", "POST"},
                                                             {"path", kClaim},
                                                             {"replies", json::array({json{{"json", {{"job", nullptr}}},
                                                                                           {"stall_ms", 3000}}})},
                                                         }})}}
                                             .dump());
  test::WorkerDoubleProcess service(home / "double", {"--script", (home / "script.json").string()});
  ASSERT_EQ(service.start_error(), "");
  test::ScopedEnv base("QUIBB_API_BASE", service.origin());

  // Paired with the double, qualified on the stand-ins' GPU, runtime in place.
  auto paired = test::pair_node_with_double(data_dir(), service);
  ASSERT_TRUE(paired) << paired.error();
  json identity = *paired;
  identity["gpu_uuid"] = test::Scenario::default_gpu().uuid;
  identity["fqual_ref"] = test::kFixtureFqualRef;
  test::write_qualified_node(data_dir(), identity);
  test::seed_runtime(data_dir());
  const std::size_t claims_before = service.requests_to("POST", kClaim).size();

  page(R"JS(
(async () => {
  const on = await call('availability_set', {available: true});
  const ticks = await Promise.all([call('worker_tick_native'), call('worker_tick_native')]);
  report({on, ticks});
})();
)JS");
  start();
  const auto lines = wait_report(1, 120s);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0]["on"]["ok"], true) << lines[0].dump();
  EXPECT_EQ(json::parse(lines[0]["on"]["text"].get<std::string>())["available"], true) << lines[0].dump();

  const json& ticks = lines[0]["ticks"];
  ASSERT_EQ(ticks.size(), 2u);
  std::vector<json> busy, ran;
  for (const json& tick : ticks) {
    ASSERT_EQ(tick["ok"], true) << tick.dump();
    const json reply = json::parse(tick["text"].get<std::string>());
    (reply.value("tick_in_progress", false) ? busy : ran).push_back(reply);
  }
  ASSERT_EQ(busy.size(), 1u) << ticks.dump();
  ASSERT_EQ(ran.size(), 1u) << ticks.dump();
  EXPECT_EQ(busy[0], (json{{"ok", true},
                           {"tick_in_progress", true},
                           {"may_claim", false},
                           {"available", false},
                           {"job_phase", busy[0]["job_phase"]}}));
  EXPECT_TRUE(busy[0]["job_phase"].is_string());
  EXPECT_EQ(ran[0]["ok"], true) << ran[0].dump();
  EXPECT_EQ(ran[0]["status"], "available_idle") << ran[0].dump();
  EXPECT_EQ(ran[0]["may_claim"], true) << ran[0].dump();
  EXPECT_EQ(service.requests_to("POST", kClaim).size(), claims_before + 1);
}

}  // namespace
}  // namespace qfh
