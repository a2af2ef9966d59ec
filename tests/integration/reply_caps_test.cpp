// Hostile reply bodies on every route the node reads a JSON answer from: a declared
// 4 GiB, an endless chunked body and a 2 MiB JSON body each end the request at the
// cap, within the route's time-out, without growing memory, and change no state file.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "capability/publish.h"
#include "core/gpu.h"
#include "core/worker_api.h"
#include "gpu_bench/session.h"
#include "identity/lifecycle.h"
#include "identity/pairing.h"
#include "identity/renewal.h"
#include "support/service_double.h"
#include "support/test_env.h"
#include "worker/claim.h"
#include "worker/completion.h"
#include "worker/job_api.h"
#include "worker/job_outcome.h"
#include "worker/tick.h"

namespace qfh::reply_caps_test {
namespace {

namespace fs = std::filesystem;
using test::Reply;

// Queues an oversized reply on the service double, lets the node's own function for that route
// fetch it, and checks what the caller is told. hostile_replies builds the same three bodies for
// whatever status a test wants. The big table also checks time, memory and the files of the data
// directory before and after; since its rows share one directory and one service, each puts back
// what it changed before the next begins. The other tests show that the HTTP status still counts
// when the body is refused.
constexpr std::uint64_t kMiB = 1024 * 1024;

const json kIdentity{{"token", "qfhw_test_v1_CAPSTOKEN0123456789abcdef"},
                     {"worker_id", "worker-1"},
                     {"node_id", "node-1"},
                     {"credential_id", "cred-1"}};
const json kJob{{"job_id", "abcdefgh"}, {"attempt_id", "att-1"}, {"lease_id", "lease-1"}, {"fencing_token", 7}};

// Kilobytes from one line of /proc/self/status ("VmRSS:", "VmHWM:").
std::uint64_t status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // A line "VmRSS:   51200 kB" gives 51200: stoull skips the blanks and stops at the unit. A key
  // that is not found gives 0.
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
  return 0;
}

// Resets the peak so it measures only what follows; false where the kernel refuses.
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // The buffered write reaches the kernel here; without the flush the stream would report success
  // before the kernel had answered.
  out.flush();
  return static_cast<bool>(out);
}

// Maps each relative path to its content, so comparing two snapshots shows files that were added,
// removed or changed. Directories are left out.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = test::read_file(entry.path());
  return files;
}

struct Hostile {
  std::string name;
  Reply reply;
};

std::vector<Hostile> hostile_replies(int status) {
  Reply declared = Reply::text(status, "{}", "application/json");
  // 4 * 1024 MiB is 4294967296, one more than 32 bits can hold; the body itself has two bytes.
  declared.declared_length = 4ull * 1024 * kMiB;
  // A bracket followed by blanks stays the beginning of valid JSON however long it goes on, so a
  // parser finds no error that could end the reading early.
  Reply endless = Reply::text(status, "[" + std::string(64 * 1024, ' '), "application/json");
  endless.chunked = true;
  endless.chunk_bytes = 64 * 1024;
  endless.endless = true;
  // Complete, valid JSON of 2097162 bytes, ten of them around the padding: nothing but its size
  // can be held against it.
  Reply big = Reply::json(status, json{{"pad", std::string(2 * kMiB, 'x')}});
  // RefusalsOverTheCapStillCount takes the last entry by its index 2, so the order counts.
  return {{"declared 4 GiB", declared}, {"endless chunked", endless}, {"2 MiB JSON", big}};
}

class ReplyCaps : public ::testing::Test {
 protected:
  void SetUp() override { test::write_file(worker_identity_path(dir.path()), kIdentity.dump(2)); }

  test::TempDir dir;
  test::ServiceDouble service;
  test::ScopedEnv base{"QUIBB_API_BASE", service.origin()};
};

struct Route {
  std::string name;
  std::string path;
  int timeout_secs;
  std::string want;  // the outcome the route reports
  std::function<std::string(const fs::path& data_dir)> call;
  // Runs before each request of the route; rows that start from a paired node leave it out.
  std::function<void(const fs::path& data_dir)> prepare = [](const fs::path&) {};
};

// With no identity and no pending code, pairing_tick asks for a start; the pending file written
// below turns the same call into a pickup.
void unpaired(const fs::path& d) { fs::remove(worker_identity_path(d)); }
void pending(const fs::path& d) {
  unpaired(d);
  test::write_file(d / "pairing-pending.json", json{{"pairing_code", "ABCD-1234"}}.dump());
}

TEST_F(ReplyCaps, EveryRouteStopsAtTheCap) {
  const AppDataDirFn app = [this]() -> Result<fs::path> { return dir.path(); };
  const std::vector<Route> routes = {
      {"pair/start", std::string(kPairStartPath), kPairingTimeoutSecs, "response_body_too_large",
       [](const fs::path& d) {
         auto got = pairing_tick(d);
         return got ? got->dump() : got.error();
       },
       unpaired},
      {"pair/pickup", std::string(kPairPickupPath), kPairingTimeoutSecs, "response_body_too_large",
       [](const fs::path& d) {
         auto got = pairing_tick(d);
         // The pickup may report its refusal in the error field of a normal reply, so both ways
         // are read; the start reports it as the error of the Result.
         return got ? got->value("error", got->dump()) : got.error();
       },
       pending},
      // The renewal reports every failed exchange as this status.
      {"renew", std::string(kRenewPath), 15, "network_or_api_failure",
       [](const fs::path& d) { return renew_credential_if_due(d, kIdentity).value("status", ""); }},
      {"revoke", std::string(kRevokePath), 15, "network_or_api_failure",
       [](const fs::path&) { return revoke_credential_remote(kIdentity, 15); }},
      {"claim", std::string(kClaimPath), 30, "response_body_too_large",
       [](const fs::path&) {
         auto got = post_worker_api(kIdentity, kClaimPath, std::nullopt, {}, 30);
         return got ? std::to_string(got->status) : got.error();
       }},
      {"capability", std::string(kCapabilityPath), 30, "response_body_too_large",
       [](const fs::path& d) {
         CapabilityPublishEdges edges;
         // A fixed GPU keeps the row independent of the hardware it runs on.
         edges.gpu = [] { return GpuInfo{"GPU-1", "NVIDIA GeForce RTX 4090", "24564 MiB", "552.22"}; };
         auto got = publish_capability(kIdentity, d, edges);
         return got ? std::to_string(got->status) : got.error();
       }},
      // The report drops whatever comes back.
      {"fail", job_api_path("abcdefgh", "fail"), 30, "",
       [app](const fs::path&) {
         report_job_failure(app, kJob, "render_failed", "render_failed");
         return std::string();
       }},
      {"benchmark session", std::string(kBenchSessionsPath), kBenchSessionTimeoutSecs, "refused",
       [](const fs::path& d) {
         BenchContext context;
         context.data_dir = d;
         context.identity = kIdentity;
         return open_bench_session(context) ? std::string("opened") : std::string("refused");
       }},
  };

  for (const auto& route : routes) {
    for (auto& hostile : hostile_replies(200)) {
      const std::string label = route.name + " / " + hostile.name;
      service.enqueue("POST", route.path, hostile.reply);
      // Comes before the snapshot, so the identity file it removes is not taken for a change made
      // by the route.
      route.prepare(dir.path());
      auto before = files_below(dir.path());
      // Freed memory is not given back at once (and never under a sanitiser), so each
      // row is measured from what the process holds just before it.
      const std::uint64_t idle_kib = status_kib("VmRSS:");
      // Where the reset is refused, VmHWM still holds an older peak, so the current VmRSS is read
      // instead.
      const bool peak = reset_peak_rss();
      const auto start = std::chrono::steady_clock::now();
      const std::string outcome = route.call(dir.path());
      const auto took = std::chrono::steady_clock::now() - start;
      const std::uint64_t grown_kib = status_kib(peak ? "VmHWM:" : "VmRSS:");

      EXPECT_EQ(outcome, route.want) << label;
      // Ending within the time-out shows that the cap, and not the clock, stopped the endless
      // reply.
      EXPECT_LT(took, std::chrono::seconds(route.timeout_secs)) << label;
      // The allowance is 65536 KiB, or 64 MiB: from 50000 KiB idle the reading must stay below
      // 115536.
      EXPECT_LT(grown_kib, idle_kib + 64 * 1024) << label << ": " << grown_kib << " KiB, idle " << idle_kib;
      auto after = files_below(dir.path());
      // A failed renewal is recorded for its back-off; nothing else is written.
      after.erase("credential-renew-state.json");
      // Lock files are no state.
      for (const char* lock : {"state-files.lock", "credential-renew.lock"}) {
        after.erase(lock);
        before.erase(lock);
      }
      // A recorded failure would make the next renewal row hold back and send nothing, and its
      // count of one request would fail.
      fs::remove(dir / "credential-renew-state.json");
      EXPECT_EQ(after, before) << label;
      // Exactly one request: a refused body is not fetched again.
      EXPECT_EQ(service.requests_to("POST", route.path).size(), 1u) << label;
      service.clear_record();
      test::write_file(worker_identity_path(dir.path()), kIdentity.dump(2));
      fs::remove(dir / "pairing-pending.json");
    }
  }
}

// The status of an answer whose body was refused is still known to the caller.
TEST_F(ReplyCaps, TheRefusedAnswersStatusIsKept) {
  for (auto& hostile : hostile_replies(401)) {
    service.enqueue("POST", std::string(kClaimPath), hostile.reply);
    // Starts at a value that is no HTTP status, so the 401 can come only from the answer, though
    // the call returns an error.
    std::uint16_t answered = 0;
    auto got = post_worker_api(kIdentity, kClaimPath, std::nullopt, {}, 30, answered);
    ASSERT_FALSE(got.has_value()) << hostile.name;
    EXPECT_EQ(got.error(), "response_body_too_large") << hostile.name;
    EXPECT_EQ(answered, 401) << hostile.name;
  }
  // A body at the cap is read whole.
  service.enqueue(
      "POST", std::string(kClaimPath),
      Reply::text(200, "\"" + std::string(kMaxJsonReplyBytes - 2, 'x') + "\"", "application/json"));
  // The two quotes and kMaxJsonReplyBytes - 2 letters make exactly the cap, so the limit itself is
  // still allowed.
  auto whole = post_worker_api(kIdentity, kClaimPath, std::nullopt, {}, 30);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->json_body.get_ref<const std::string&>().size(), kMaxJsonReplyBytes - 2);
}

// A refusal whose body passes the cap still counts as the refusal it is.
TEST_F(ReplyCaps, RefusalsOverTheCapStillCount) {
  const fs::path status_file = dir / "credential-status.json";
  struct Case {
    std::string name, path;
    int status;
    std::function<std::string()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"renew 401", std::string(kRenewPath), 401,
       [this] { return renew_credential_if_due(dir.path(), kIdentity).value("status", ""); }, "auth_dead"},
      {"revoke 403", std::string(kRevokePath), 403, [] { return revoke_credential_remote(kIdentity, 15); },
       "already_invalid"},
      {"capability 401", std::string(kCapabilityPath), 401,
       [this] {
         CapabilityPublishEdges edges;
         edges.gpu = [] { return GpuInfo{"GPU-1", "NVIDIA GeForce RTX 4090", "24564 MiB", "552.22"}; };
         auto got = publish_capability(kIdentity, dir.path(), edges);
         return got ? std::to_string(got->status) : got.error();
       },
       "response_body_too_large"},
  };
  for (const auto& c : cases) {
    fs::remove(status_file);
    service.enqueue("POST", c.path, hostile_replies(c.status)[2].reply);
    EXPECT_EQ(c.call(), c.want) << c.name;
    // revoke_credential_remote is given no data directory and so is not asked for the mark; in the
    // other rows a 401 must leave one, even where the caller is told just of the body.
    if (c.name != "revoke 403") {
      ASSERT_TRUE(fs::exists(status_file)) << c.name;
      EXPECT_EQ(json::parse(test::read_file(status_file))["state"], "credential_revoked") << c.name;
    }
    // A refusal is no passing failure: it starts no back-off.
    EXPECT_FALSE(fs::exists(dir / "credential-renew-state.json")) << c.name;
  }
}

// The completion's status decides: a 200 whose body passes its cap is complete,
// with no usable body; a refusal keeps its status the same way.
TEST_F(ReplyCaps, CompletionOverItsCapIsJudgedByItsStatus) {
  // The completion has a cap of its own, so this test brings a 17 MiB body, 17825792 bytes,
  // instead of the 2 MiB one.
  Reply huge = Reply::text(200, std::string(17 * kMiB, ' '), "application/json");
  Reply endless = Reply::text(409, std::string(64 * 1024, ' '), "application/json");
  endless.chunked = true;
  endless.chunk_bytes = 64 * 1024;
  endless.endless = true;
  Reply declared = Reply::text(200, "{}", "application/json");
  declared.declared_length = 4ull * 1024 * kMiB;
  struct Case {
    std::string name;
    Reply reply;
    json want;
  } cases[] = {
      {"200 with 17 MiB", huge, json{{"body", json::object()}, {"status", "complete"}}},
      {"200 declaring 4 GiB", declared, json{{"body", json::object()}, {"status", "complete"}}},
      {"409 endless", endless, json{{"body", json::object()}, {"http", 409}, {"status", "complete_rejected"}}},
  };
  for (auto& c : cases) {
    service.enqueue("POST", job_api_path("abcdefgh", "complete"), c.reply);
    const auto start = std::chrono::steady_clock::now();
    // The body comes back as an empty object in each case; the http field appears where the
    // completion was rejected.
    EXPECT_EQ(complete_job_cli(kIdentity, kJob, "PK-artifact", 1), c.want) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(600)) << c.name;
  }
}

}  // namespace
}  // namespace qfh::reply_caps_test
