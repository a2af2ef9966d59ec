// The worker-API paths as the product spells them: the one place tests hold them as
// text (the others use the constants), so a changed constant fails here by name.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "capability/publish.h"
#include "core/worker_api.h"
#include "gpu_bench/session.h"
#include "identity/lifecycle.h"
#include "identity/pairing.h"
#include "identity/renewal.h"
#include "worker/claim.h"
#include "worker/job_api.h"
#include "worker/tick.h"

namespace qfh {
namespace {

TEST(WorkerApiPaths, EachConstantSpellsTheServicePath) {
  struct Row {
    std::string_view constant;
    std::string_view path;
  };
  const Row rows[] = {
      {kWorkerPathPrefix, "/node/v1/worker/"},
      {kPairStartPath, "/node/v1/worker/pair/start"},
      {kPairPickupPath, "/node/v1/worker/pair/pickup"},
      {kRenewPath, "/node/v1/worker/credential/renew"},
      {kRevokePath, "/node/v1/worker/credential/revoke"},
      {kClaimPath, "/node/v1/worker/claim"},
      {kCapabilityPath, "/node/v1/worker/capability"},
      {kBenchSessionsPath, "/node/v1/worker/benchmark-sessions"},
      {kBenchSubmissionsPath, "/node/v1/worker/benchmark-submissions"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.constant, row.path);
  for (const char* action : {"input", "complete", "fail"})
    EXPECT_EQ(job_api_path("job-0001", action), std::string("/node/v1/worker/jobs/job-0001/") + action);
}

}  // namespace
}  // namespace qfh
