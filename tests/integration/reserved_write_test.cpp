// The reserved write of the identity: held room at ".new" that no finisher of
// interrupted writes takes for a leftover while it is held, that a concurrent
// rewrite goes round, that the answer fills in place, and that goes when dropped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/state_files.h"
#include "identity/record.h"
#include "identity/renewal.h"
#include "platform/platform.h"
#include "support/test_env.h"

namespace qfh::reserved_write_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::read_file;
using test::write_file;

class ReservedIdentityWrite : public ::testing::Test {
 protected:
  void SetUp() override { write_file(identity(), json{{"token", "old"}, {"worker_id", "w"}}.dump()); }
  fs::path identity() const { return dir / "worker-identity.json"; }
  fs::path staging() const { return dir / "worker-identity.json.new"; }
  json stored() const { return json::parse(read_file(identity())); }
  test::TempDir dir;
};

TEST_F(ReservedIdentityWrite, HeldRoomIsNoLeftoverAndTheAnswerFillsIt) {
  auto reserved = reserve_identity_write(identity());
  ASSERT_TRUE(reserved) << reserved.error();
  ASSERT_TRUE(fs::is_regular_file(staging()));
  EXPECT_GE(fs::file_size(staging()), kIdentityReserveSlack);
  struct stat st {};
  ASSERT_EQ(::stat(staging().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A finisher of interrupted writes leaves it alone while it is held.
  auto promoted = promote_pending_identity(dir.path());
  ASSERT_TRUE(promoted) << promoted.error();
  EXPECT_FALSE(promoted->has_value());
  EXPECT_TRUE(fs::exists(staging()));

  // Another writer meanwhile goes round it, and the answer merges over its change.
  WriteErrors went_on;
  auto synced = update_worker_identity(identity(), [](json& v) -> Result<bool> {
    v["gpu_uuid"] = "GPU-1";
    return true;
  }, went_on);
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_TRUE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(dir / "worker-identity.json.tmp"));

  auto applied = apply_renewed_credential(dir.path(), stored(), json{{"token", "new"}}, &*reserved);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(stored()["token"], "new");
  EXPECT_EQ(stored()["gpu_uuid"], "GPU-1");
  EXPECT_FALSE(fs::exists(staging()));
  ASSERT_EQ(::stat(identity().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ReservedIdentityWrite, ADroppedOrOrphanedReservationLeavesNothing) {
  {
    auto reserved = reserve_identity_write(identity());
    ASSERT_TRUE(reserved) << reserved.error();
  }
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(stored()["token"], "old");

  // What a killed node's reservation leaves (no holder): discarded, never promoted.
  write_file(staging(), "{}" + std::string(4096, ' '));
  auto promoted = promote_pending_identity(dir.path());
  ASSERT_TRUE(promoted) << promoted.error();
  EXPECT_EQ(promoted->value_or(""), "discarded_invalid_new");
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(stored()["token"], "old");
}

// What a reservation meets at ".new" from an earlier write that stopped before its
// rename: a staged credential is finished first, or kept when it cannot be, and never
// removed; a torn write holds none and gives way.
TEST_F(ReservedIdentityWrite, AStagedCredentialIsFinishedFirstAndNeverRemoved) {
  struct Case {
    const char* name;
    std::string staged;
    bool identity_is_folder;  // the rename over the identity's name fails
    bool reserved;
    std::string stored_token;  // "" for no readable identity
  };
  const std::string credential = json{{"token", "staged"}, {"worker_id", "w"}}.dump();
  const std::vector<Case> cases = {
      {"promoted", credential, false, true, "staged"},
      {"kept_when_it_cannot_be_moved", credential, true, false, ""},
      {"torn_write_replaced", R"({"token": "sta)", false, true, "old"},
      {"empty_token_replaced", json{{"token", ""}, {"worker_id", "w"}}.dump(), false, true, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(identity());
    if (c.identity_is_folder) {
      fs::create_directory(identity());
      write_file(identity() / "entry", "x");
    } else {
      write_file(identity(), json{{"token", "old"}, {"worker_id", "w"}}.dump());
    }
    write_file(staging(), c.staged);

    auto reserved = reserve_identity_write(identity());
    EXPECT_EQ(bool(reserved), c.reserved) << (reserved ? "reserved" : reserved.error());
    if (c.stored_token.empty()) {
      EXPECT_FALSE(fs::is_regular_file(identity()));
    } else {
      EXPECT_EQ(stored()["token"], c.stored_token);
    }
    if (reserved) {
      EXPECT_TRUE(reservation_held_at(staging()));
      EXPECT_EQ(read_file(staging()).find("staged"), std::string::npos);
    } else {
      EXPECT_EQ(read_file(staging()), c.staged);
    }
  }
}

// Only the error numbers of a full disk and of a folder that may not be written give
// their codes; every other is the OS message.
TEST(DiskFaultText, EachCodeHasItsOwnErrorNumbers) {
  EXPECT_EQ(disk_fault_text(ENOSPC), "insufficient_disk");
  EXPECT_EQ(disk_fault_text(EDQUOT), "insufficient_disk");
  EXPECT_EQ(disk_fault_text(EROFS), "data_dir_read_only");
  EXPECT_EQ(disk_fault_text(EACCES), "data_dir_read_only");
  for (const int other : {EIO, EPERM, ENOENT, EISDIR})
    EXPECT_EQ(disk_fault_text(other), platform::os_message(other)) << other;
}

}  // namespace
}  // namespace qfh::reserved_write_test
