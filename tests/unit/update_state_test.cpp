// The update state file: version comparison, the work it blocks, its readers, and
// reading and saving the file.
#include "core/update_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json_members.h"
#include "core/state_files.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The expected default is spelled out here instead of being taken from default_update_state(), so
// changing, adding or dropping one of its seven members there fails the tests that compare with
// it. JSON values compare by content, so the order of keys in this literal does not matter.
const json kDefault = json::parse(R"({"schema": "quibb.framehopper-update-state.v1", "phase": "idle",
  "ui": "up_to_date", "availability_forced_off": false, "committed": false, "health_attempted": false,
  "error": null})");

// Both texts are reduced to their runs of digits, and the two lists are compared number by number.
// A suffix such as beta1 therefore adds a number: 0.1.14-beta1 becomes 0, 1, 14, 1 and ranks above
// 0.1.14, not below it as a pre-release would under semantic versioning.
TEST(UpdateStateVersions, CompareByNumbersOnly) {
  using std::strong_ordering;
  struct Case {
    std::string a, b;
    strong_ordering want;
  };
  // Some rows traced: release-0.2 gives 0, 2 against 0, 1, 99, and 2 beats 1 at the second place.
  // In 1.99999999999.2 the middle run is dropped, which leaves 1, 2. The text abc gives an empty
  // list, which ranks below the single number 0.
  const std::vector<Case> cases = {
      {"0.1.14", "0.1.14", strong_ordering::equal},
      {"0.1.14", "0.1.15", strong_ordering::less},
      {"0.1.15", "0.1.14", strong_ordering::greater},
      {"0.1.9", "0.1.10", strong_ordering::less},  // numbers, not text
      {"1.2", "1.2.0", strong_ordering::less},     // a proper prefix is smaller
      {"0.1.14", "0.1.14-beta1", strong_ordering::less},
      {"release-0.2", "0.1.99", strong_ordering::greater},
      {"v0.1.14", "0.1.14", strong_ordering::equal},
      {"", "abc", strong_ordering::equal},  // no digits on either side
      {"abc", "0", strong_ordering::less},
      {"1.99999999999.2", "1.2", strong_ordering::equal},  // a run too large for 32 bits is skipped
      {"4294967295", "4294967294", strong_ordering::greater},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// The running version is 0.1.14 in every row, so the version rows are to be read against that
// number.
TEST(UpdateStateBlocks, OnlyAnUpdateUnderWayBlocksWork) {
  struct Case {
    std::string state;
    bool blocks;
  };
  // There are three separate grounds for blocking: a phase from the busy set, a mandatory flag
  // with a newer available version, and a minimum above the running version. A member of the wrong
  // type counts as not set, and a root that is not an object blocks nothing. In the row with all
  // three, idle does not block and 0.1.13 is not newer than 0.1.14, but the minimum 0.1.20 is
  // above it, so the answer is true.
  const std::vector<Case> cases = {
      {R"({})", false},
      {kDefault.dump(), false},
      {R"({"phase": "downloading"})", true},
      {R"({"phase": "verifying"})", true},
      {R"({"phase": "downloaded"})", true},
      {R"({"phase": "Downloaded"})", false},  // byte for byte
      {R"({"phase": "applying"})", true},
      {R"({"phase": "rolling_back"})", true},
      {R"({"phase": "update_pending_health"})", true},
      {R"({"phase": "rollback_pending_health"})", true},
      {R"({"phase": "ready"})", false},
      {R"({"phase": "failed"})", false},
      {R"({"phase": "below_minimum"})", false},
      {R"({"phase": ["downloading"]})", false},
      {R"({"mandatory": true, "available_version": "0.1.15"})", true},
      {R"({"mandatory": true, "available_version": "0.1.14"})", false},
      {R"({"mandatory": true, "available_version": "0.1.13"})", false},
      {R"({"mandatory": "true", "available_version": "0.1.15"})", false},  // text, not the boolean
      {R"({"mandatory": false, "available_version": "0.1.15"})", false},
      {R"({"mandatory": true, "available_version": 15})", false},
      {R"({"minimum_supported_version": "0.1.14"})", false},
      {R"({"minimum_supported_version": "0.1.14.1"})", true},
      {R"({"minimum_supported_version": "0.2"})", true},
      {R"({"minimum_supported_version": "   "})", false},
      {R"({"minimum_supported_version": 1})", false},
      {R"({"phase": "idle", "mandatory": true, "available_version": "0.1.13",
           "minimum_supported_version": " 0.1.20 "})",
       true},  // the minimum rule applies after the mandatory one fails
      {R"([1, 2])", false},
      {R"("downloading")", false},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed state tells which row
  // failed.
  for (const auto& c : cases)
    EXPECT_EQ(update_blocks_work(json::parse(c.state), "0.1.14"), c.blocks) << c.state;
}

TEST(UpdateStateReaders, TargetVersionAndFailed) {
  // The target version is preferred and the available version is the fallback. A blank or non-text
  // target is passed over, as with the number 15, and blanks around the chosen text are removed.
  // When neither gives usable text the result is nullopt, not an empty string.
  const std::vector<std::pair<std::string, std::optional<std::string>>> targets = {
      {R"({"target_version": "  ", "available_version": " 0.2.0 "})", "0.2.0"},
      {R"({"target_version": "0.1.15", "available_version": "0.2.0"})", "0.1.15"},
      {R"({"target_version": 15, "available_version": "0.2.0"})", "0.2.0"},
      {R"({"available_version": ""})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& [state, want] : targets)
    EXPECT_EQ(state_target_version(json::parse(state)), want) << state;

  // Either member is enough on its own to report a failure, and the word must match in case. The
  // last check passes a bare JSON string, which has no members to look at and so is no failure
  // although its text is the same word.
  EXPECT_TRUE(update_state_failed(json::parse(R"({"ui": "failed"})")));
  EXPECT_TRUE(update_state_failed(json::parse(R"({"phase": "failed"})")));
  EXPECT_FALSE(update_state_failed(json::parse(R"({"phase": "Failed", "ui": "up_to_date"})")));
  EXPECT_FALSE(update_state_failed(kDefault));
  EXPECT_FALSE(update_state_failed(json("failed")));
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own folder and
// no state left by another.
class UpdateStateFiles : public ::testing::Test {
 protected:
  // The functions under test receive only the data folder, so this path pins where below it they
  // must read and write.
  fs::path state_file() const { return dir.path() / "release" / "update-state.json"; }
  TempDir dir;
};

TEST_F(UpdateStateFiles, AbsentFileGivesTheDefault) {
  EXPECT_EQ(default_update_state(), kDefault);
  EXPECT_EQ(load_update_state(dir.path()), kDefault);
  EXPECT_FALSE(update_blocks_work(load_update_state(dir.path()), "0.1.14"));
  // Loading and the blocking check are pure reads: they must not create the release folder as a
  // side effect.
  EXPECT_FALSE(fs::exists(dir.path() / "release"));
}

TEST_F(UpdateStateFiles, BrokenFilesGiveTheDefaultAndStayUntouched) {
  // The rows are a cut-off object, an empty file, blanks only, text after a complete object, a
  // byte that cannot occur in UTF-8, and a two-byte UTF-8 lead followed by a plain character. The
  // trailing-text row matters most: accepting its first object would report a download under way
  // and block work.
  const std::vector<std::string> broken = {
      "{", "", "   ", "{\"phase\": \"downloading\"} trailing", "{\"phase\": \"downl\xFF\"}", "\xC3\x28{}",
  };
  fs::create_directories(state_file().parent_path());
  for (const std::string& bytes : broken) {
    write_file(state_file(), bytes);
    EXPECT_EQ(load_update_state(dir.path()), kDefault) << bytes;
    // The bytes are compared after the load, so a reader that repaired, rewrote or deleted a file
    // it cannot parse would fail here.
    EXPECT_EQ(read_file(state_file()), bytes);
  }
  fs::remove(state_file());
  // The regular file is removed first because create_directory cannot make a folder where a file
  // already stands.
  fs::create_directory(state_file());  // a folder where the file should be
  EXPECT_EQ(load_update_state(dir.path()), kDefault);
}

// Loading does not fill in missing members: the stored object comes back without schema or ui, and
// even an array is returned as an array. Callers therefore have to cope with absent keys and with
// a root that is no object.
TEST_F(UpdateStateFiles, StoredValueIsTakenAsItIs) {
  fs::create_directories(state_file().parent_path());
  write_file(state_file(), "\n  {\"phase\": \"downloading\", \"by_hand\": [1]}\n\n");
  EXPECT_EQ(load_update_state(dir.path()), json::parse(R"({"phase": "downloading", "by_hand": [1]})"));
  write_file(state_file(), "[1,2]");
  EXPECT_EQ(load_update_state(dir.path()), json::parse("[1,2]"));
}

TEST_F(UpdateStateFiles, SaveWritesSortedPrivateJsonAndKeepsUnknownKeys) {
  json state = default_update_state();
  state["zz_by_hand"] = "kept";
  state["available_version"] = "0.1.15";
  ASSERT_TRUE(save_update_state(dir.path(), state));
  const std::string text = read_file(state_file());
  EXPECT_EQ(text, state.dump(2));  // nlohmann keeps keys sorted; two-space indent, no final newline
  EXPECT_LT(text.find("\"availability_forced_off\""), text.find("\"zz_by_hand\""));
  // The save goes through a temporary file beside the target, and after a successful save that
  // file must be gone.
  EXPECT_FALSE(fs::exists(dir.path() / "release" / "update-state.tmp"));
  struct stat info {};
  ASSERT_EQ(::stat(state_file().c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries. What is left must be read and
  // write for the owner and nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600);

  // This is the usual cycle of load, change one member and save. A key the program does not know
  // has to survive it.
  json loaded = load_update_state(dir.path());
  loaded["phase"] = "update_available";
  ASSERT_TRUE(save_update_state(dir.path(), loaded));
  EXPECT_EQ(load_update_state(dir.path())["zz_by_hand"], "kept");
}

TEST_F(UpdateStateFiles, SecretMaterialIsNeverWritten) {
  ASSERT_TRUE(save_update_state(dir.path(), default_update_state()));
  // These bytes are the baseline. Each refused save below must leave them as they are, so the
  // refusal has to come before the target is replaced.
  const std::string before = read_file(state_file());
  // The three cases differ in where the word sits: inside a longer text in mixed case, as the name
  // of a member, and as a whole value. A check of key names alone would miss the first and the
  // third.
  for (const json& secret : {json{{"error", "got BeArEr abc from the server"}}, json{{"token", "x"}},
                             json{{"note", "Authorization"}}}) {
    json state = default_update_state();
    // update() replaces the null error of the default in the first case and adds a new member in
    // the other two, so the rest of the state stays ordinary.
    state.update(secret);
    EXPECT_EQ(save_update_state(dir.path(), state), fail(std::string("UPDATE_SECRETS_IN_STAGING"))) << secret;
    EXPECT_EQ(read_file(state_file()), before);
  }
}

TEST_F(UpdateStateFiles, FailedRenameLeavesTheTemporaryFileAndScratchRemovesIt) {
  // The folder is created at the path of the state file itself, so the temporary file can still be
  // written beside it and only the final step fails.
  fs::create_directories(state_file() / "blocker");  // a non-empty folder cannot be replaced
  const Status saved = save_update_state(dir.path(), default_update_state());
  ASSERT_FALSE(saved);
  // Only a non-empty error is required here, so the test does not depend on its wording.
  EXPECT_FALSE(saved.error().empty());
  EXPECT_TRUE(fs::exists(dir.path() / "release" / "update-state.tmp"));
  // The leftover is not removed by the failed save but by this separate call, so the order of the
  // checks before and after it matters.
  clear_update_scratch(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / "release" / "update-state.tmp"));
}

TEST_F(UpdateStateFiles, WriterHardensAnyNameAndCreatesFolders) {
  // Neither release nor deep exists yet, so the writer has to create both levels before it can
  // write.
  const fs::path target = dir.path() / "release" / "deep" / "rollout-device.json";
  ASSERT_TRUE(write_update_json_atomic(target, json{{"device_id", "d"}}));
  EXPECT_EQ(json::parse(read_file(target)), json({{"device_id", "d"}}));
  // The name checked has .json replaced by .tmp, the same pattern that update-state.json and
  // update-state.tmp follow.
  EXPECT_FALSE(fs::exists(target.parent_path() / "rollout-device.tmp"));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(UpdateStateFiles, ScratchRemovalKeepsTheInstallerAndManifests) {
  clear_update_scratch(dir.path());  // no release folder: nothing happens
  EXPECT_FALSE(fs::exists(dir.path() / "release"));

  // The partial download and the temporary state file have to go, while the finished installer and
  // the manifest beside them stay. The two installer names differ only in the .part ending, so a
  // removal by prefix or of the whole folder would fail here.
  const fs::path stage = dir.path() / "release" / "stage";
  fs::create_directories(stage);
  write_file(stage / "Quibb-FrameHopper-setup.exe.part", "partial");
  write_file(stage / "Quibb-FrameHopper-setup.exe", "done");
  write_file(stage / "manifest.json", "{}");
  write_file(dir.path() / "release" / "update-state.tmp", "{");
  clear_update_scratch(dir.path());
  EXPECT_FALSE(fs::exists(stage / "Quibb-FrameHopper-setup.exe.part"));
  EXPECT_FALSE(fs::exists(dir.path() / "release" / "update-state.tmp"));
  EXPECT_TRUE(fs::exists(stage / "Quibb-FrameHopper-setup.exe"));
  EXPECT_TRUE(fs::exists(stage / "manifest.json"));
}

// Only phase, ui and error are replaced. The target version has to survive, because
// state_target_version and the status report read it after a failure.
TEST_F(UpdateStateFiles, MarkFailedKeepsOtherKeysAndClearsScratch) {
  json state = default_update_state();
  state["phase"] = "downloading";
  state["target_version"] = "0.1.15";
  ASSERT_TRUE(save_update_state(dir.path(), state));
  const fs::path part = dir.path() / "release" / "stage" / "Quibb-FrameHopper-setup.exe.part";
  fs::create_directories(part.parent_path());
  write_file(part, "partial");

  ASSERT_TRUE(mark_update_failed(dir.path(), "UPDATE_HASH_MISMATCH"));
  const json after = load_update_state(dir.path());
  EXPECT_EQ(after["phase"], "failed");
  EXPECT_EQ(after["ui"], "failed");
  EXPECT_EQ(after["error"], "UPDATE_HASH_MISMATCH");
  EXPECT_EQ(after["target_version"], "0.1.15");
  EXPECT_FALSE(fs::exists(part));
}

// An array cannot hold the three failure members, so it is discarded and the default takes its
// place. The expected value is the default with just those three changed.
TEST_F(UpdateStateFiles, MarkFailedOverAStateThatIsNoObjectStartsFromTheDefault) {
  fs::create_directories(state_file().parent_path());
  write_file(state_file(), "[\"odd\"]");
  ASSERT_TRUE(mark_update_failed(dir.path(), "x"));
  json want = kDefault;
  want["phase"] = "failed";
  want["ui"] = "failed";
  want["error"] = "x";
  EXPECT_EQ(load_update_state(dir.path()), want);
}

// Unlike load_update_state, this reader returns nullopt for an absent or broken file, so a caller
// can tell that case from a stored value. Blanks around the value are accepted, but a second value
// after the first makes the whole file unreadable.
TEST_F(UpdateStateFiles, ReadStateFile) {
  const fs::path file = dir.path() / "v.json";
  EXPECT_EQ(read_state_file(file), std::nullopt);
  write_file(file, " {\"a\": 1} \n");
  EXPECT_EQ(read_state_file(file), json({{"a", 1}}));
  write_file(file, "{\"a\": 1} {}");
  EXPECT_EQ(read_state_file(file), std::nullopt);
}

TEST(ParseVersionNumbers, TakesTheDigitRunsThatFitIn32Bits) {
  using Numbers = std::vector<std::uint32_t>;
  // 4294967295 is the largest 32-bit value and is kept, while 4294967296 is dropped, not wrapped
  // to 0. Leading zeros carry no weight, so 007 is 7. The last text is split into two literals
  // because a hex escape takes in every hex digit that follows, and would swallow the 2. Its two
  // non-ASCII bytes only separate the numbers 1 and 2.
  const std::vector<std::pair<std::string, Numbers>> cases = {
      {"4.1.1", {4, 1, 1}},
      {"v2.10-rc3", {2, 10, 3}},
      {"12345678901.1", {1}},
      {"4294967295.4294967296", {4294967295u}},
      {"", {}},
      {"...", {}},
      {"007.08", {7, 8}},
      {"1\xC3\xA9"
       "2",
       {1, 2}},
  };
  for (const auto& [text, numbers] : cases) EXPECT_EQ(parse_version_numbers(text), numbers) << text;
}

}  // namespace
}  // namespace qfh
