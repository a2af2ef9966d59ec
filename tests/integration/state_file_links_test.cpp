// A link at a temporary name, at the lock file or at a plain record's name is never
// followed: the write lands in the data directory and the link's target outside it
// stays as it was.

#include <gtest/gtest.h>

#include <functional>

#include "availability/availability.h"
#include "capability/binding.h"
#include "core/state_files.h"
#include "core/state_lock.h"
#include "deps/record.h"
#include "identity/lifecycle.h"
#include "identity/record.h"
#include "identity/renewal.h"
#include "support/test_env.h"
#include "updater/update_state.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;

struct LinkCase {
  std::string link;     // the link's name in the data directory
  std::string written;  // the state file the action writes
  std::function<void(const fs::path& dir)> action;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.link; }

class LinkAtAStateFileName : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkAtAStateFileName, IsReplacedNeverFollowed) {
  const LinkCase& c = GetParam();
  test::TempDir root;
  const fs::path dir = root / "data";
  const fs::path outside = root / "precious.txt";
  fs::create_directories((dir / c.link).parent_path());
  test::write_file(outside, "keep me");
  test::write_file(dir / "worker-identity.json", R"({"token": "qfhw_test_v1_T", "worker_id": "w"})");
  fs::create_symlink(outside, dir / c.link);

  c.action(dir);

  EXPECT_EQ(test::read_file(outside), "keep me");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / c.written)));
  const auto stored = read_json_file(dir / c.written);
  ASSERT_TRUE(stored && *stored) << c.written;
  EXPECT_TRUE((*stored)->is_object());
  // The link is gone or was replaced: no link is left at any name the write used.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / c.link)));
}

INSTANTIATE_TEST_SUITE_P(
    Names, LinkAtAStateFileName,
    ::testing::Values(
        LinkCase{"availability.tmp", "availability.json", [](const fs::path& d) { (void)write_availability(d, false); }},
        LinkCase{std::string(kStateLockFile), "availability.json",
                 [](const fs::path& d) { (void)write_availability(d, false); }},
        LinkCase{"worker-identity.json.new", "worker-identity.json",
                 [](const fs::path& d) { identity_sync_gpu_uuid_to(d / "worker-identity.json", "GPU-2"); }},
        LinkCase{"pairing-pending.tmp", "pairing-pending.json",
                 [](const fs::path& d) { (void)write_json_atomic(d / "pairing-pending.json", json{{"code", "c"}}); }},
        LinkCase{"credential-status.tmp", "credential-status.json",
                 [](const fs::path& d) { record_credential_response_status(d, 401, json::object()); }},
        LinkCase{"credential-renew-state.tmp", "credential-renew-state.json",
                 [](const fs::path& d) { (void)write_credential_renew_state(d, 1, "network", {}); }},
        LinkCase{"credential-renew-state.json", "credential-renew-state.json",
                 [](const fs::path& d) { (void)write_credential_renew_state(d, 1, "network", {}); }},
        LinkCase{"remove-pending-remote-revoke.json", "remove-pending-remote-revoke.json",
                 [](const fs::path& d) { (void)write_remove_pending_remote_revoke(d, "w", "c"); }},
        LinkCase{"dependency.tmp", "dependency.json",
                 [](const fs::path& d) { (void)save_dependency_config(d, default_dependency_config()); }},
        LinkCase{"release/update-state.tmp", "release/update-state.json",
                 [](const fs::path& d) { (void)save_update_state(d, default_update_state()); }},
        LinkCase{"release/state-files.lock", "release/update-state.json",
                 [](const fs::path& d) { (void)save_update_state(d, default_update_state()); }}),
    [](const auto& info) {
      std::string name = info.param.link;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(StateLockFile, IsPlainAndSurvivesTheWipeWithoutCountingAsResidue) {
  test::TempDir dir;
  ASSERT_TRUE(write_identity_staged(dir / "worker-identity.json", json{{"token", "t"}, {"worker_id", "w"}}));
  ASSERT_TRUE(fs::is_regular_file(dir / std::string(kStateLockFile)));
  EXPECT_EQ(test::read_file(dir / std::string(kStateLockFile)), "");
  auto cleared = clear_local_identity(dir.path());
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_FALSE(token_residue_exists(dir.path()));
  EXPECT_FALSE(has_worker_identity(dir.path()));
}

}  // namespace
}  // namespace qfh
