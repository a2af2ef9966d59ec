// Rollout buckets, the UI states, the status report and the signer names.
#include <gtest/gtest.h>

#include "core/update_state.h"
#include "support/test_env.h"
#include "updater/check.h"
#include "updater/signature.h"
#include "updater/status.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(Rollout, BucketsAndEligibility) {
  // These buckets are fixed results for known inputs. A change to the calculation would move
  // devices to other buckets in the middle of a rollout, and would fail here.
  EXPECT_EQ(rollout_bucket("r-2025-06", "wkr_0001"), 61u);
  EXPECT_EQ(rollout_bucket("canary-7", "wkr_0002"), 54u);
  // A device is eligible when its bucket is below the percentage, not equal to it. Bucket 61 is
  // therefore out at 61 percent and in at 62, which also makes 0 percent admit nobody and 100
  // everybody when buckets run from 0 to 99.
  EXPECT_FALSE(rollout_eligible(61, "r-2025-06", "wkr_0001"));
  EXPECT_TRUE(rollout_eligible(62, "r-2025-06", "wkr_0001"));
  EXPECT_FALSE(rollout_eligible(54, "canary-7", "wkr_0002"));
  EXPECT_TRUE(rollout_eligible(55, "canary-7", "wkr_0002"));
  EXPECT_TRUE(rollout_eligible(100, "any", "device"));
  EXPECT_FALSE(rollout_eligible(0, "any", "device"));
  // Raising the percentage only adds devices.
  for (int d = 0; d < 50; ++d) {
    const std::string device = "dev" + std::to_string(d);
    // This flag stays true once the device has been admitted at some percentage. From then on each
    // higher percentage must admit it too, or the check below fails.
    bool seen = false;
    for (std::uint32_t p = 1; p < 100; ++p) {
      const bool now = rollout_eligible(p, "r", device);
      EXPECT_TRUE(!seen || now) << device << " p=" << p;
      seen = seen || now;
    }
  }
}

TEST(Rollout, DeviceIdPreference) {
  TempDir dir;
  WriteErrors went_on;
  // An identifier that is handed in wins. It is used without its outer blanks and is not stored,
  // as the next check shows.
  EXPECT_EQ(rollout_device_id(dir.path(), std::string("  wkr_1 "), went_on), "wkr_1");
  EXPECT_FALSE(fs::exists(dir / "release/rollout-device.json"));
  // Blank text counts as no identifier, so one is made up and saved.
  const std::string made = rollout_device_id(dir.path(), std::string("   "), went_on);
  ASSERT_EQ(made.size(), 32u);
  // Finding no character outside this set means that all 32 are lower-case hex digits.
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
  const json stored = json::parse(test::read_file(dir / "release/rollout-device.json"));
  EXPECT_EQ(stored, (json{{"schema", "quibb.framehopper-rollout-device.v1"}, {"device_id", made}}));
  // With nothing handed in, the stored identifier is used again. A new one on each call would give
  // the device another bucket and make its eligibility jump about.
  EXPECT_EQ(rollout_device_id(dir.path(), std::nullopt, went_on), made);
}

TEST(UpdateUiState, UiAndPhaseGiveTheStateShown) {
  struct Case {
    std::string state;
    std::string want;
  };
  // A ui of failed wins over an idle phase, but a ui of up_to_date gives way to a phase that has
  // more to say, such as downloaded. A ui value that is not known, like Restoring with a capital,
  // is ignored and the phase decides. Missing, unknown or non-text phases end at up_to_date.
  const std::vector<Case> cases = {
      {R"({})", "up_to_date"},
      {R"({"ui": "failed", "phase": "idle"})", "failed"},
      {R"({"ui": "up_to_date", "phase": "downloaded"})", "ready_to_restart"},
      {R"({"phase": "ready"})", "ready_to_restart"},
      {R"({"phase": "Downloaded"})", "up_to_date"},
      {R"({"phase": "verifying"})", "checking"},
      {R"({"phase": "rollback_pending_health"})", "restoring"},
      {R"({"phase": "update_pending_health"})", "restart_required"},
      {R"({"phase": "below_minimum"})", "up_to_date"},
      {R"({"phase": 3})", "up_to_date"},
      {R"({"ui": "Restoring", "phase": "applying"})", "restart_required"},
      {R"([1, 2])", "up_to_date"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_ui_state(json::parse(c.state)).name, c.want) << c.state;
  EXPECT_EQ(ui_state_named("downloading").action_label, "Downloading...");
  EXPECT_EQ(ui_state_named("restoring").phrase, "Restoring previous version");
}

// The fixture ties the stored text to the report made from it, with the running version held at
// 0.1.14 for all of its tests.
class StatusReport : public ::testing::Test {
 protected:
  // The text is written directly and not through save_update_state, so a test can store members of
  // types the program itself would not write.
  void store(const std::string& text) { write_file(dir.path() / "release/update-state.json", text); }
  json report() { return update_status_report(dir.path(), "0.1.14"); }
  TempDir dir;
};

TEST_F(StatusReport, NoStateFile) {
  const json got = report();
  // The whole object is compared, so an added member fails the test as well as a changed one. The
  // braces around the two hosts make a JSON array, because a list becomes an object only if each
  // of its elements is a pair that starts with a string.
  const json want = {{"ok", true},
                     {"schema", "quibb.framehopper-update.v1"},
                     {"implementation_version", "0.1.14"},
                     {"phase", "idle"},
                     {"ui", "up_to_date"},
                     {"phrase", "Up to date"},
                     {"action", "Check for update"},
                     {"available_version", nullptr},
                     {"mandatory", false},
                     {"error", nullptr},
                     {"error_detail", nullptr},
                     {"committed", false},
                     {"availability_forced_off", false},
                     {"blocks_claim", false},
                     {"below_minimum", false},
                     {"details",
                      {{"sha256", nullptr},
                       {"publisher", "CN=Quibb Test Publisher"},
                       {"authenticode_required", true},
                       {"architecture", "x64"},
                       {"allowed_release_hosts", {"127.0.0.1", "release.quibb.test"}}}}};
  EXPECT_EQ(got, want);
  // Asking for the status must leave the disk as it was, even when there is no state yet.
  EXPECT_FALSE(fs::exists(dir / "release"));
}

TEST_F(StatusReport, FailureSetAsideOrShown) {
  // The failed target is the version now running, so the failure no longer applies and the report
  // falls back to idle with no error or available version. The error detail is still passed on.
  store(R"({"ui": "failed", "phase": "failed", "target_version": "0.1.14", "error": "E", "error_detail": "D",
            "available_version": "0.1.14"})");
  json got = report();
  EXPECT_EQ(got["ui"], "up_to_date");
  EXPECT_EQ(got["phase"], "idle");
  EXPECT_EQ(got["error"], nullptr);
  EXPECT_EQ(got["available_version"], nullptr);
  EXPECT_EQ(got["error_detail"], "D");

  // Here the target differs from the running version, so the failure is still current and is shown
  // with its error.
  store(R"({"ui": "failed", "phase": "failed", "target_version": "0.1.15", "error": "E"})");
  got = report();
  EXPECT_EQ(got["ui"], "failed");
  EXPECT_EQ(got["phrase"], "Update failed");
  EXPECT_EQ(got["action"], "Try again");
  EXPECT_EQ(got["error"], "E");

  // With no target version there is nothing to compare with the running version, so the failure
  // stays visible.
  store(R"({"ui": "failed"})");
  EXPECT_EQ(report()["ui"], "failed");
}

TEST_F(StatusReport, DigestMinimumAndOddTypes) {
  // The available digest is present but null, and it still takes precedence over the verified one,
  // so the report shows null. The minimum 0.1.15 is above 0.1.14, which sets both below_minimum
  // and blocks_claim. The odd phase is passed on as it is, while the text yes and the number 1 are
  // not booleans and count as false.
  store(R"({"available_sha256": null, "verified_sha256": "abc", "minimum_supported_version": " 0.1.15 ",
            "phase": 7, "mandatory": "yes", "committed": 1})");
  json got = report();
  EXPECT_EQ(got["details"]["sha256"], nullptr);
  EXPECT_EQ(got["below_minimum"], true);
  EXPECT_EQ(got["blocks_claim"], true);
  EXPECT_EQ(got["phase"], 7);
  EXPECT_EQ(got["mandatory"], false);
  EXPECT_EQ(got["committed"], false);

  // Now the available digest is absent, so the verified one is used, and a minimum of blanks
  // counts as none.
  store(R"({"verified_sha256": "abc", "minimum_supported_version": "   "})");
  got = report();
  EXPECT_EQ(got["details"]["sha256"], "abc");
  EXPECT_EQ(got["below_minimum"], false);
}

TEST(UpdateStatusCommand, PlaceholderAndChannel) {
  TempDir dir;
  const json placeholder = {{"ok", true},           {"ui", "up_to_date"},
                            {"phrase", "Up to date"}, {"action", "Check for update"},
                            {"channel", "Private"},   {"public_manifest_checked", false},
                            {"blocks_claim", false}};
  // The counter shows that the folder is not even asked for when the signing check says no: the
  // placeholder is returned without it.
  int asked = 0;
  auto unsigned_build = update_status([&]() -> Result<fs::path> { ++asked; return dir.path(); },
                                      [] { return false; });
  ASSERT_TRUE(unsigned_build.has_value());
  EXPECT_EQ(*unsigned_build, placeholder);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(private_channel_status(), placeholder);

  test::ScopedEnv no_override("QUIBB_FH_DATA_DIR", std::nullopt);
  // The signing check is asked more than once in a call. The first yes leads to the real report,
  // which the schema member proves since the placeholder has none, and the later no makes the
  // channel Private.
  int queries = 0;
  auto second_fails = update_status([&]() -> Result<fs::path> { return dir.path(); },
                                    [&] { return ++queries == 1; });
  ASSERT_TRUE(second_fails.has_value());
  EXPECT_EQ((*second_fails)["channel"], "Private");
  EXPECT_EQ((*second_fails)["schema"], "quibb.framehopper-update.v1");
  auto production = update_status([&]() -> Result<fs::path> { return dir.path(); }, [] { return true; });
  EXPECT_EQ((*production)["channel"], "Production");
  // An error from finding the folder is handed to the caller unchanged, not covered by the
  // placeholder.
  auto unresolved = update_status([]() -> Result<fs::path> { return fail("no_folder"); }, [] { return true; });
  EXPECT_EQ(unresolved.error(), "no_folder");
}

// The common name is taken from wherever CN= stands, in either case, up to the next comma, without
// outer blanks and in capitals. Without a CN= the whole text is used, so O=Quibb Test Publisher
// does not match a common name of the same words. Only ASCII letters change case, so the two bytes
// of an accented letter stay as they are.
TEST(SignerNames, CommonNameAndMatch) {
  EXPECT_EQ(signer_common_name("CN=Quibb Test Publisher, O=Quibb Test, C=XX"), "QUIBB TEST PUBLISHER");
  EXPECT_EQ(signer_common_name("O=Quibb Test, cn= quibb test publisher , C=XX"), "QUIBB TEST PUBLISHER");
  EXPECT_EQ(signer_common_name("  cn=Quibb Test Publisher"), "QUIBB TEST PUBLISHER");
  EXPECT_EQ(signer_common_name("O=Quibb Test, C=XX"), "O=QUIBB TEST, C=XX");
  EXPECT_EQ(signer_common_name("CN=Jos\xc3\xa9"), "JOS\xc3\xa9");
  EXPECT_TRUE(signer_matches("CN=Quibb Test Publisher, O=Quibb Test, C=XX", "quibb test publisher"));
  // Only the common names are compared, so a different organisation does not prevent a match.
  EXPECT_TRUE(signer_matches("CN=Quibb Test Publisher, O=Quibb Test, C=XX", "CN=Quibb Test Publisher, O=Other"));
  EXPECT_FALSE(signer_matches("CN=Quibb Test Publisher", ""));
  // Two empty names would be equal as text, so an empty expected name has to be refused
  // explicitly.
  EXPECT_FALSE(signer_matches("", ""));
  EXPECT_FALSE(signer_matches("O=Quibb Test Publisher", "CN=Quibb Test Publisher"));
}

TEST(SlotScan, SecretNamesAnywhereBelow) {
  struct Case {
    std::string path;
    bool secret;
  };
  // Names are matched without regard to case and at any depth. The word token counts inside a
  // longer name, and worker-identity.json is still found with .new after it. The credential-status
  // name, however, does not count when it ends in .txt.
  const std::vector<Case> cases = {
      {"Token.TXT", true},          {"a/b/my-token", true},   {"worker-identity.json.new", true},
      {"credential-status.json", true}, {"pairing-pending.json", true}, {"CREDENTIAL-RENEW-STATE.json", true},
      {"manifest.json", false},     {"Quibb-FrameHopper-setup.exe", false}, {"credential-status.txt", false},
  };
  for (const auto& c : cases) {
    // Each row gets a new folder, so a secret name from an earlier row cannot make a later one
    // true.
    TempDir dir;
    write_file(dir.path() / c.path, "x");
    EXPECT_EQ(staging_holds_secrets(dir.path()), c.secret) << c.path;
  }
  TempDir folder;
  // A folder's own name counts too, even when the folder is empty.
  fs::create_directories(folder / "token");
  EXPECT_TRUE(staging_holds_secrets(folder.path()));
  TempDir loop;
  // The link leads back to the folder that holds it. The scan has to come to an end and report
  // nothing, which a walk that kept following such links could not do.
  fs::create_directory_symlink(loop.path(), loop / "again");
  EXPECT_FALSE(staging_holds_secrets(loop.path()));
  // A folder that does not exist holds no secrets, and the scan must say so without throwing.
  EXPECT_FALSE(staging_holds_secrets(loop / "absent"));
}

}  // namespace
}  // namespace qfh
