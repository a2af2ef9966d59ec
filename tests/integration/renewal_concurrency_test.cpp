// A renewal and a qualification bind rewriting the identity at the same moment:
// neither may lose the other's change; a renewal that waited for another's lock
// keeps the credential that one left staged.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/time_text.h"
#include "identity/binding.h"
#include "identity/renewal.h"
#include "platform/platform.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr std::uint64_t kNow = 1'900'000'000;

TEST(RenewalConcurrency, RenewalAndBindNeverLoseEachOthersChange) {
  test::TempDir dir;
  const fs::path identity_file = dir / "worker-identity.json";
  int lost_token = 0, lost_bind = 0;
  for (int round = 0; round < 1000; ++round) {
    const std::string n = std::to_string(round);
    const json identity{{"token", "old-" + n},
                        {"worker_id", "wk_1"},
                        {"node_id", "wk_1"},
                        {"credential_id", "cred_old"},
                        {"expires_at", utc_text_from_unix(kNow + 3600)},
                        {"scopes", json::array({"worker"})}};
    write_file(identity_file, identity.dump(2));

    const std::string renewed = "renewed-" + n;
    WorkerApiPostFn post = [&](const json&, std::string_view, const std::optional<json>&, const HeaderList&,
                               int) -> Result<ApiResponse> {
      const json body{{"credential", {{"token", renewed}, {"credential_id", "cred_" + n}}}};
      return ApiResponse{200, body, body.dump()};
    };

    std::latch start(2);
    json reply;
    std::thread renewal([&] {
      start.arrive_and_wait();
      reply = renew_credential_if_due(
          dir.path(), identity, [] { return kNow; }, post);
    });
    std::thread bind([&] {
      start.arrive_and_wait();
      (void)identity_bind_qualification(identity_file, "fq-" + n);
    });
    renewal.join();
    bind.join();

    ASSERT_EQ(reply["status"], "renewed") << reply.dump();
    const json stored = json::parse(read_file(identity_file));
    const bool token_kept = stored["token"] == renewed;
    const bool bind_kept = stored.value("fqual_ref", "") == "fq-" + n;
    if ((!token_kept || !bind_kept) && lost_token + lost_bind == 0)
      ADD_FAILURE() << "first loss: " << stored.dump();
    lost_token += token_kept ? 0 : 1;
    lost_bind += bind_kept ? 0 : 1;
    ASSERT_FALSE(fs::exists(dir / "worker-identity.json.new")) << round;
  }
  EXPECT_EQ(lost_token, 0);
  EXPECT_EQ(lost_bind, 0);
}

// The descriptors of this process open on `path`.
int descriptors_open_on(const fs::path& path) {
  int count = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec) == path) ++count;
  }
  return count;
}

// One renewal holds the lock and stores its credential, but the rename fails and the
// credential stays staged; another renewal, waiting for the lock meanwhile, must find
// that credential rather than remove it and renew the one it replaced.
TEST(RenewalConcurrency, AWaitingRenewalKeepsTheCredentialStagedBeforeIt) {
  test::TempDir dir;
  const fs::path identity_file = dir / "worker-identity.json";
  const json identity{{"token", "old"},
                      {"worker_id", "wk_1"},
                      {"node_id", "wk_1"},
                      {"credential_id", "cred_old"},
                      {"expires_at", utc_text_from_unix(kNow + 3600)}};
  write_file(identity_file, identity.dump(2));
  json staged = identity;
  staged["token"] = "staged";
  staged["credential_id"] = "cred_staged";
  staged["expires_at"] = utc_text_from_unix(kNow + 30 * 86'400);

  std::atomic<int> posts = 0;
  WorkerApiPostFn post = [&](const json&, std::string_view, const std::optional<json>&, const HeaderList&,
                             int) -> Result<ApiResponse> {
    ++posts;
    const json body{{"credential", {{"token", "renewed"}, {"credential_id", "cred_renewed"}}}};
    return ApiResponse{200, body, body.dump()};
  };

  const fs::path lock_file = dir / std::string(kCredentialRenewLockFile);
  auto held = platform::lock_file_exclusive(lock_file, std::chrono::seconds(5));
  ASSERT_TRUE(held) << held.error();
  json reply;
  std::thread waiting([&] { reply = renew_credential_if_due(dir.path(), identity, [] { return kNow; }, post); });
  // The other renewal waits on the lock file (its own descriptor beside this one's).
  const bool waits = test::wait_until([&] { return descriptors_open_on(fs::canonical(lock_file)) >= 2; });
  if (waits) write_file(dir / "worker-identity.json.new", staged.dump(2));
  { auto release = std::move(*held); }
  waiting.join();
  ASSERT_TRUE(waits);

  EXPECT_EQ(reply["status"], "not_due") << reply.dump();
  EXPECT_EQ(posts.load(), 0);
  EXPECT_EQ(json::parse(read_file(identity_file))["token"], "staged");
  EXPECT_FALSE(fs::exists(dir / "worker-identity.json.new"));
}

}  // namespace
}  // namespace qfh
