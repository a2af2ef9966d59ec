// The release manifest: validation, normalisation and defaults, the rollout share,
// and the version gate.
#include "updater/manifest.h"

#include <gtest/gtest.h>

namespace qfh {
namespace {

// A SHA-256 digest has 256 bits, which is 64 hex digits, already in the lower case that validation
// produces. The parentheses matter: with braces the string would hold two characters, the one with
// code 64 and the letter a.
const std::string kSha = std::string(64, 'a');

// Each call builds a new object, so a test may change its copy without affecting another. Members
// such as publisher, package_kind and rollout_percentage are left out, so their defaults apply
// unless a test sets them.
json good_manifest() {
  return json{{"schema", "quibb.framehopper-update.v1"},
              {"version", "0.1.15"},
              {"architecture", "x64"},
              {"package_url", "https://release.quibb.test/worker-release/v1/setup.exe"},
              {"sha256", kSha},
              {"release_notes", "Fixes."}};
}

// Each row alters one good manifest and names the error expected. Rows with two faults pin the
// order of the checks: a denied key is reported before a bad digest, and a refused signature
// setting before a wrong architecture.
TEST(ReleaseManifest, ValidationTable) {
  struct Case {
    std::string name;
    // The function receives the manifest by reference, so it can also replace the root itself, as
    // the array row does.
    std::function<void(json&)> change;
    std::string want;  // empty: accepted
  };
  // Several rows mark how strict a check is. Only the boolean false turns the signature rule into
  // an error, not the text "false". An empty package URL passes because it is a string, while null
  // or a missing member does not. A note of one blank counts as a note, but an empty one does not.
  const std::vector<Case> cases = {
      {"accepted as served", [](json&) {}, ""},
      {"root is an array", [](json& m) { m = json::array({m}); }, "manifest_schema_invalid"},
      {"other schema version", [](json& m) { m["schema"] = "quibb.framehopper-update.v2"; }, "manifest_schema_invalid"},
      {"schema with a trailing blank", [](json& m) { m["schema"] = "quibb.framehopper-update.v1 "; },
       "manifest_schema_invalid"},
      {"schema missing", [](json& m) { m.erase("schema"); }, "manifest_schema_invalid"},
      {"denied key in another case", [](json& m) { m["Installer_Args"] = "/x"; }, "UPDATE_COMMAND_INJECTION"},
      {"denied key three objects deep", [](json& m) { m["a"]["b"]["c"]["Shell"] = 1; }, "UPDATE_COMMAND_INJECTION"},
      {"denied key inside an array", [](json& m) { m["list"] = json::array({json{{"cmd", "x"}}}); },
       "UPDATE_COMMAND_INJECTION"},
      {"denied key before a bad digest", [](json& m) { m["env"] = 1; m["sha256"] = 5; }, "UPDATE_COMMAND_INJECTION"},
      {"tokens is not a denied key", [](json& m) { m["tokens"] = 3; }, ""},
      {"bearer in a value", [](json& m) { m["release_notes"] = "Bearer abc"; }, "UPDATE_SECRETS_IN_STAGING"},
      {"digest as a number", [](json& m) { m["sha256"] = 5; }, "sha256_required"},
      {"digest of 63", [](json& m) { m["sha256"] = std::string(63, 'a'); }, "sha256_required"},
      {"digest of 65", [](json& m) { m["sha256"] = std::string(65, 'a'); }, "sha256_required"},
      {"digest with a non-hex letter", [](json& m) { m["sha256"] = std::string(63, 'a') + "g"; }, "sha256_required"},
      {"digest missing", [](json& m) { m.erase("sha256"); }, "sha256_required"},
      {"authenticode false", [](json& m) { m["authenticode_required"] = false; m["architecture"] = "arm"; },
       "UPDATE_SIGNATURE_INVALID"},
      {"authenticode as the string false", [](json& m) { m["authenticode_required"] = "false"; }, ""},
      {"architecture X64", [](json& m) { m["architecture"] = "X64"; }, "UPDATE_ARCH_INVALID"},
      {"architecture with a blank", [](json& m) { m["architecture"] = "x64 "; }, "UPDATE_ARCH_INVALID"},
      {"architecture missing", [](json& m) { m.erase("architecture"); }, "UPDATE_ARCH_INVALID"},
      {"other package kind", [](json& m) { m["package_kind"] = "msi"; }, "package_kind_invalid"},
      {"package kind nsis", [](json& m) { m["package_kind"] = "nsis_installer"; }, ""},
      {"only a notes url", [](json& m) { m.erase("release_notes"); m["release_notes_url"] = "https://x"; }, ""},
      {"both notes empty", [](json& m) { m["release_notes"] = ""; m["release_notes_url"] = ""; },
       "release_notes_required"},
      {"a blank note counts", [](json& m) { m["release_notes"] = " "; }, ""},
      {"package url empty", [](json& m) { m["package_url"] = ""; }, ""},
      {"package url null", [](json& m) { m["package_url"] = nullptr; }, "package_url_required"},
      {"package url missing", [](json& m) { m.erase("package_url"); }, "package_url_required"},
  };
  for (const auto& c : cases) {
    // The manifest is rebuilt for each row, so one row's change cannot carry over to the next.
    json m = good_manifest();
    c.change(m);
    auto got = validate_release_manifest(m);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : got.error());
    } else {
      // A row that is wrongly accepted ends the test here, because the next line reads an error
      // that would not exist.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.want) << c.name;
    }
  }
}

TEST(ReleaseManifest, NormalisesAndDefaults) {
  json m = good_manifest();
  // The digest is 67 characters long with its three blanks, so it passes only if the blanks are
  // removed before the length is checked. The capitals must then come out as small letters.
  m["sha256"] = "  " + std::string(64, 'A') + " ";
  auto got = validate_release_manifest(m);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->sha256, std::string(64, 'a'));
  EXPECT_EQ(got->publisher, expected_signer_subject());
  EXPECT_EQ(got->package_kind, "nsis_installer");
  EXPECT_TRUE(got->authenticode_required);
  EXPECT_TRUE(got->rollback_allowed);
  EXPECT_FALSE(got->mandatory);
  EXPECT_EQ(got->rollout_percentage, 100u);

  // A missing version passes validation and becomes empty text. It is the gate that stops it: with
  // no digits it ranks below 0.1.14, so it is refused as a downgrade.
  m.erase("version");
  auto no_version = validate_release_manifest(m);
  ASSERT_TRUE(no_version.has_value());
  EXPECT_EQ(no_version->version, "");
  EXPECT_EQ(version_gate(no_version->version, UpdateSettings{}, false).error(), "UPDATE_DOWNGRADE_BLOCKED");
}

TEST(ReleaseManifest, RolloutPercentage) {
  // Whole numbers from 0 up are kept and capped at 100, so 250 becomes 100 and 0 stays 0. Other
  // values mean a full rollout, not none: -5, text, null and fractions give 100. Even 50.0 and 5e1
  // do, since JSON holds them as floating point, as it does 18446744073709551616, which is one
  // more than 64 unsigned bits can hold.
  const std::vector<std::pair<json, std::uint32_t>> cases = {
      {250, 100}, {0, 0}, {42, 42}, {-5, 100}, {12.5, 100}, {50.0, 100}, {"40", 100}, {nullptr, 100},
      {json::parse("5e1"), 100}, {json::parse("18446744073709551616"), 100},
  };
  for (const auto& [value, want] : cases) {
    json m = good_manifest();
    m["rollout_percentage"] = value;
    auto got = validate_release_manifest(m);
    ASSERT_TRUE(got.has_value()) << value.dump();
    EXPECT_EQ(got->rollout_percentage, want) << value.dump();
  }
}

// The copy written from a validated record has to pass validation itself and give the same record
// again. Most optional members are set to something other than their default, so one lost on the
// way would show up as a changed value.
TEST(ReleaseManifest, SlotCopyRevalidatesToTheSameRecord) {
  json m = good_manifest();
  m["publisher"] = "CN=Someone";
  m["rollout_percentage"] = 37;
  m["rollout_id"] = "r-1";
  m["mandatory"] = true;
  m["rollback_allowed"] = false;
  m["minimum_supported_version"] = "0.1.10";
  m["published_at"] = "2026-01-01";
  m["release_notes_url"] = "https://release.quibb.test/worker-release/notes";
  m["ignored_member"] = 1;
  auto first = validate_release_manifest(m);
  ASSERT_TRUE(first.has_value());
  const json copy = release_manifest_to_json(*first);
  // The copy is built from the record and not from the served JSON, so an unknown member
  // disappears. A new member in the record's JSON form changes this count.
  EXPECT_EQ(copy.size(), 16u);
  EXPECT_FALSE(copy.contains("ignored_member"));
  EXPECT_EQ(copy["authenticode_required"], true);
  // The type is checked separately because JSON equality compares signed and unsigned integers by
  // value and would not notice a difference.
  EXPECT_TRUE(copy["rollout_percentage"].is_number_unsigned());
  auto second = validate_release_manifest(copy);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(release_manifest_to_json(*second), copy);
  // A served manifest without a publisher names it in the copy.
  auto defaulted = validate_release_manifest(good_manifest());
  EXPECT_EQ(release_manifest_to_json(*defaulted)["publisher"], expected_signer_subject());
}

TEST(ReleaseManifest, CollectsEveryKeyLowerCased) {
  std::vector<std::string> keys;
  // A key is recorded before the keys below it, and objects are walked in the library's sorted
  // order. Capital B sorts before small a by byte value, so b and inner come first, which shows
  // that lowering the case does not affect the order. The plain 3 in the array adds nothing.
  collect_json_keys(json::parse(R"({"B": {"Inner": 1}, "a": [{"X": 2}, 3]})"), keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "inner", "a", "x"}));
  // The count is fixed, so adding or removing a denied key has to be matched here.
  EXPECT_EQ(manifest_denied_keys().size(), 19u);
}

TEST(VersionGate, SameOrOlderVersionsAreRefusedUnlessRepairing) {
  struct Case {
    std::string target;
    bool repair;
    std::string want;
  };
  // Without repair the target must be newer by numbers, so 0.1.014 counts as the same version as
  // 0.1.14. With repair only the exact text of the running version passes: 0.1.014 is refused
  // although its numbers are equal, and so is a newer version. Refusals in repair mode share one
  // error, whichever way the versions differ.
  const std::vector<Case> cases = {
      {"0.1.15", false, ""},
      {"0.1.14", false, "UPDATE_SAME_VERSION"},
      {"0.1.014", false, "UPDATE_SAME_VERSION"},
      {"0.1.14.1", false, ""},
      {"0.1.13", false, "UPDATE_DOWNGRADE_BLOCKED"},
      {"0.1.14", true, ""},
      {"0.1.15", true, "UPDATE_SAME_VERSION"},
      {"0.1.13", true, "UPDATE_SAME_VERSION"},
      {"0.1.014", true, "UPDATE_SAME_VERSION"},
  };
  const UpdateSettings settings;  // 0.1.14, signature required, no downgrade
  for (const auto& c : cases) {
    const Status got = version_gate(c.target, settings, c.repair);
    EXPECT_EQ(got ? std::string() : got.error(), c.want) << c.target << " repair=" << c.repair;
  }
  // A downgrade needs both settings: it must be allowed, and the signature must not be required.
  // Turning the signature requirement back on blocks it again although allow_downgrade is still
  // true.
  UpdateSettings lax;
  lax.authenticode_required = false;
  lax.allow_downgrade = true;
  EXPECT_TRUE(version_gate("0.1.13", lax, false).has_value());
  lax.authenticode_required = true;
  EXPECT_EQ(version_gate("0.1.13", lax, false).error(), "UPDATE_DOWNGRADE_BLOCKED");
}

}  // namespace
}  // namespace qfh
