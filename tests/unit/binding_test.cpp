// The binding of the worker identity to this GPU: its state codes, the GPU kept in
// step with Windows until qualified, and bind against a concurrent renewal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "identity/binding.h"
#include "identity/record.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(BindingStateCode, StateIdAndUuidsGiveTheReadinessCode) {
  struct Case {
    std::string state, id, expected, reported;
    // An empty optional means that nothing stands in the way: verified, with an id, on the
    // expected GPU.
    std::optional<std::string> want;
  };
  // A blank id gives queued_unqualified for both QUEUED and VERIFIED. The GPUs matter only for a
  // VERIFIED state with an id. Two empty uuids are equal but still a mismatch, since no GPU is
  // known.
  const std::vector<Case> cases = {
      {"QUEUED", "", "GPU-1", "GPU-1", "queued_unqualified"},
      {"QUEUED", "  ", "GPU-1", "GPU-1", "queued_unqualified"},
      {"QUEUED", "fq-1", "GPU-1", "GPU-1", "not_verified"},
      {"VERIFIED", "", "GPU-1", "GPU-1", "queued_unqualified"},
      {"VERIFIED", " \t", "GPU-1", "GPU-1", "queued_unqualified"},
      {"VERIFIED", "fq-1", "GPU-1", "GPU-1", std::nullopt},
      {"VERIFIED", "fq-1", " GPU-1 ", "GPU-1\n", std::nullopt},  // compared trimmed
      {"VERIFIED", "fq-1", "GPU-1", "GPU-2", "wsl_gpu_mismatch"},
      {"VERIFIED", "fq-1", "", "", "wsl_gpu_mismatch"},
      {"VERIFIED", "fq-1", "GPU-1", "", "wsl_gpu_mismatch"},
      {"verified", "fq-1", "GPU-1", "GPU-1", "not_verified"},  // letter case counts
      {"REJECTED", "fq-1", "GPU-1", "GPU-1", "not_verified"},
      {"", "", "", "", "not_verified"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qualification_state_code(c.state, c.id, c.expected, c.reported), c.want)
        << c.state << "|" << c.id << "|" << c.expected << "|" << c.reported;
  }
}

class Binding : public ::testing::Test {
 protected:
  fs::path path() const { return dir / "worker-identity.json"; }
  // An ASSERT needs a void function and leaves only this helper when it fails; the calling test
  // carries on.
  void store(const json& identity) {
    WriteErrors went_on;
    ASSERT_TRUE(write_identity_staged(path(), identity, went_on));
  }
  // Reads the disk anew at each call, so the tests compare what was really stored. Contents that
  // are not JSON make the parse throw.
  json stored() const { return json::parse(read_file(path())); }
  TempDir dir;
};

TEST_F(Binding, GpuSyncFollowsTheWindowsGpuUntilQualified) {
  struct Case {
    std::string name;
    json identity;
    std::string windows_uuid;
    json want;
  };
  const json base = {{"token", "t"}, {"worker_id", "w"}};
  // Only an fqual_ref that is text and not blank pins the GPU. A blank one or a number counts as
  // unqualified, and the sync leaves that value as it found it. An empty Windows uuid changes
  // nothing.
  const std::vector<Case> cases = {
      {"added", base, "GPU-new", {{"token", "t"}, {"worker_id", "w"}, {"gpu_uuid", "GPU-new"}}},
      {"replaced",
       {{"token", "t"}, {"gpu_uuid", "GPU-old"}},
       "GPU-new",
       {{"token", "t"}, {"gpu_uuid", "GPU-new"}}},
      {"blank qualification",
       {{"token", "t"}, {"gpu_uuid", "GPU-old"}, {"fqual_ref", "  "}},
       "GPU-new",
       {{"token", "t"}, {"gpu_uuid", "GPU-new"}, {"fqual_ref", "  "}}},
      {"qualification of another type",
       {{"token", "t"}, {"gpu_uuid", "GPU-old"}, {"fqual_ref", 7}},
       "GPU-new",
       {{"token", "t"}, {"gpu_uuid", "GPU-new"}, {"fqual_ref", 7}}},
      {"qualified keeps its GPU",
       {{"token", "t"}, {"gpu_uuid", "GPU-old"}, {"fqual_ref", "fq-1"}},
       "GPU-new",
       {{"token", "t"}, {"gpu_uuid", "GPU-old"}, {"fqual_ref", "fq-1"}}},
      {"no Windows GPU",
       {{"token", "t"}, {"gpu_uuid", "GPU-old"}},
       "",
       {{"token", "t"}, {"gpu_uuid", "GPU-old"}}},
  };
  for (const auto& c : cases) {
    store(c.identity);
    (void)identity_sync_gpu_uuid_to(path(), c.windows_uuid);
    EXPECT_EQ(stored(), c.want) << c.name;
  }
}

// A sync that cannot write the identity back says so and leaves the file as it was;
// one with nothing to write succeeds.
TEST_F(Binding, GpuSyncThatCannotBeWrittenIsAnError) {
  store({{"token", "t"}, {"gpu_uuid", "GPU-1"}});
  fs::path staging = path();
  // The += appends to the file name itself, giving worker-identity.json.new, where / would have
  // made a path below it.
  staging += ".new";
  fs::create_directories(staging / "in-the-way");  // the rewrite's temporary
  const Status synced = identity_sync_gpu_uuid_to(path(), "GPU-2");
  ASSERT_FALSE(synced);
  EXPECT_FALSE(synced.error().empty());
  // The new text goes to the temporary first, so a failure there does not touch the identity.
  EXPECT_EQ(stored(), json({{"token", "t"}, {"gpu_uuid", "GPU-1"}}));
  // The obstacle is still there, so this success shows that an empty uuid does not attempt a
  // write.
  EXPECT_TRUE(identity_sync_gpu_uuid_to(path(), ""));
  fs::remove_all(staging);
  // The same call that failed above now goes through, which ties the failure to the blocked
  // temporary.
  EXPECT_TRUE(identity_sync_gpu_uuid_to(path(), "GPU-2"));
  EXPECT_EQ(stored()["gpu_uuid"], "GPU-2");
}

TEST_F(Binding, GpuSyncRewritesAPrivateFile) {
  write_file(path(), R"({"token": "t", "gpu_uuid": "GPU-1"})");
  // Opens the file to group and others, mode 0644, so that the 0600 below can only come from the
  // rewrite.
  fs::permissions(path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  (void)identity_sync_gpu_uuid_to(path(), "GPU-1");  // rewritten even when the value did not change
  struct stat info {};
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(stored(), json({{"token", "t"}, {"gpu_uuid", "GPU-1"}}));
}

TEST_F(Binding, BrokenOrAbsentIdentityIsLeftAlone) {
  (void)identity_sync_gpu_uuid_to(path(), "GPU-1");
  (void)identity_bind_qualification(path(), "fq-1");
  // Neither call may create an identity where there was none.
  EXPECT_FALSE(fs::exists(path()));
  // In order: an empty file, an object cut short, an array, a bare string and a byte that is not
  // UTF-8. The last check compares raw bytes, as some of these cannot be parsed.
  for (const std::string bytes : {"", "{\"token\": \"t\"", "[\"token\"]", "\"text\"", "\xFF"}) {
    write_file(path(), bytes);
    (void)identity_sync_gpu_uuid_to(path(), "GPU-1");
    (void)identity_bind_qualification(path(), "fq-1");
    EXPECT_EQ(read_file(path()), bytes);
  }
}

TEST_F(Binding, BindStoresTheIdAsGiven) {
  store({{"token", "t"}, {"gpu_uuid", "GPU-1"}});
  (void)identity_bind_qualification(path(), "");
  // An empty id is ignored and adds no fqual_ref key.
  EXPECT_EQ(stored(), json({{"token", "t"}, {"gpu_uuid", "GPU-1"}}));
  (void)identity_bind_qualification(path(), " ");
  // A single blank is stored untrimmed, although the GPU sync and the state code treat a blank id
  // as unqualified. A later bind replaces it.
  EXPECT_EQ(stored()["fqual_ref"], " ");
  (void)identity_bind_qualification(path(), " fq-2 ");
  EXPECT_EQ(stored(), json({{"token", "t"}, {"gpu_uuid", "GPU-1"}, {"fqual_ref", " fq-2 "}}));
}

TEST_F(Binding, ConcurrentRenewalAndBindLoseNothing) {
  // A renewal rewrites the token under the identity lock while a bind and a GPU
  // sync run: every round keeps all three changes.
  for (int round = 0; round < 200; ++round) {
    // Each round starts from the old values again, so a change lost in that round cannot be hidden
    // by an earlier one. Many rounds give the three writers more chances to overlap.
    store({{"token", "old"}, {"worker_id", "w"}, {"gpu_uuid", "GPU-0"}});
    const std::string renewed = "renewed-" + std::to_string(round);
    const std::string fq = "fq-" + std::to_string(round);
    // Both threads use this round's strings by reference, so they must be joined before the round
    // ends.
    std::thread renewal([&] {
      WriteErrors went_on;
      (void)update_worker_identity(path(), [&](json& identity) -> Result<bool> {
        identity["token"] = renewed;
        return true;
      }, went_on);
    });
    std::thread bind([&] { (void)identity_bind_qualification(path(), fq); });
    (void)identity_sync_gpu_uuid_to(path(), "GPU-1");
    renewal.join();
    bind.join();
    const json after = stored();
    ASSERT_EQ(after["token"], renewed) << "round " << round;
    ASSERT_EQ(after["fqual_ref"], fq) << "round " << round;
    // The GPU is not compared because it depends on the order: if the bind comes first, the
    // identity is qualified and the sync keeps GPU-0; otherwise it becomes GPU-1.
    ASSERT_EQ(after["worker_id"], "w");
  }
}

}  // namespace
}  // namespace qfh
