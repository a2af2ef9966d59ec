// The update check and the installer download against the in-memory transport,
// the table verifier and a fresh data directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/digest.h"
#include "core/update_state.h"
#include "support/test_env.h"
#include "support/updater_doubles.h"
#include "updater/check.h"
#include "updater/download.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::MemoryReleaseTransport;
using test::read_file;
using test::TableSignatureVerifier;
using test::TempDir;
using test::write_file;

// The checks compare this address verbatim with the `package_url` kept in the state, and its host
// is the one from which the manifest itself is requested.
const std::string kPackageUrl = "https://release.quibb.test/worker-release/v1/framehopper/Quibb-FrameHopper-setup.exe";

// Builds the smallest manifest the tests need: eight fields, with the digest taken from the given
// package bytes so that a later download of the same bytes verifies. Cases change single fields on
// the returned object before serving it. `minimum_supported_version` is absent by default, and the
// 100 percent rollout keeps the bucket from deciding the outcome unless a test lowers it.
json served_manifest(const std::string& version, const std::string& package) {
  return json{{"schema", "quibb.framehopper-update.v1"},
              {"version", version},
              {"architecture", "x64"},
              {"package_url", kPackageUrl},
              {"sha256", sha256_hex(package)},
              {"release_notes", "Faster frames."},
              {"rollout_id", "r-2025-06"},
              {"rollout_percentage", 100}};
}

// Gives each test its own data directory, transport and verifier, so nothing carries over between
// tests. `check` asks for the manifest through the transport and leaves its results under
// `release()`; `download` then works from those files rather than from the served manifest, so a
// check, or hand-written files in its place, has to come first. Tests steer the outcome by setting
// fields on the doubles and read the files back to see what was kept.
class UpdateFlow : public ::testing::Test {
 protected:
  fs::path release() const { return dir.path() / "release"; }
  fs::path stage() const { return release() / "stage"; }
  // Parses the file anew on each call, so the result is a snapshot. A missing or malformed state
  // file makes the parse throw or the test fail, so tests where no state is expected look at the
  // folder instead.
  json state() const { return json::parse(read_file(release() / "update-state.json")); }
  // Raw bytes rather than parsed JSON, so that a rewrite with equal values but another layout or a
  // new check time would also show. An absent file reads as an empty string, which lets before and
  // after be compared even when nothing was written.
  std::string state_bytes() const {
    std::error_code ec;
    return fs::exists(release() / "update-state.json", ec) ? read_file(release() / "update-state.json") : "";
  }
  void serve(const json& manifest) { transport.manifest_body = manifest.dump(); }
  // The signed-build answer goes in as a callable, so a test can play an unsigned build without
  // touching the binary that runs it.
  Result<json> check(bool build_signed = true) {
    return update_check(dir.path(), transport, [build_signed] { return build_signed; });
  }
  Result<json> download() {
    return update_download(dir.path(), transport, verifier, [] { return true; });
  }
  // Once this file exists the rollout bucket is computed from the worker id, which makes held and
  // eligible outcomes repeatable. Call it before `check`.
  void identity(const std::string& worker_id) {
    write_file(dir.path() / "worker-identity.json",
               json{{"worker_id", worker_id}, {"token", "qfhw_test_v1_secret"}}.dump());
  }

  TempDir dir;
  MemoryReleaseTransport transport;
  TableSignatureVerifier verifier;
  // 300,009 bytes: long enough for partial files of 1000 bytes and a transfer cut at 5000 to end
  // well inside it. The different tail makes the end of the file distinguishable from its filler.
  std::string package = std::string(300'000, 'p') + "installer";
};

// The manifest on offer is newer than the running build, so only the unsigned answer can explain
// the placeholder. The empty URL list shows that the decision falls before any request, and the
// missing release folder that it falls before any write.
TEST_F(UpdateFlow, UnsignedBuildGetsThePlaceholderAndTouchesNothing) {
  serve(served_manifest("0.1.15", package));
  auto reply = check(false);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["channel"], "Private");
  EXPECT_EQ(reply->size(), 7u);
  EXPECT_TRUE(transport.manifest_urls.empty());
  EXPECT_FALSE(fs::exists(release()));
}

TEST_F(UpdateFlow, UnreachableManifestWritesNothing) {
  transport.manifest_body.reset();
  auto reply = check();
  ASSERT_TRUE(reply.has_value());
  // The whole object is compared, so an added `ok` or `error` field would fail here too. The outer
  // parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(*reply, (json{{"action", "manifest_unavailable"}}));
  EXPECT_EQ(transport.manifest_urls,
            (std::vector<std::string>{"https://release.quibb.test/worker-release/v1/manifests/framehopper/windows/x64/current"}));
  EXPECT_FALSE(fs::exists(release()));
}

// Follows one successful check through its three outputs: the reply, the state file and the staged
// manifest that a download later reads.
TEST_F(UpdateFlow, AvailableReleaseIsRecordedAndStaged) {
  serve(served_manifest("0.1.15", package));
  auto reply = check();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, (json{{"ok", true}, {"action", "available"}, {"ui", "update_available"},
                          {"version", "0.1.15"}, {"sha256", sha256_hex(package)}, {"mandatory", false},
                          {"phrase", "Update available"}, {"action_label", "Download update"}}));
  const json s = state();
  EXPECT_EQ(s["phase"], "update_available");
  EXPECT_EQ(s["ui"], "update_available");
  EXPECT_EQ(s["available_version"], "0.1.15");
  EXPECT_EQ(s["available_sha256"], sha256_hex(package));
  EXPECT_EQ(s["package_url"], kPackageUrl);
  EXPECT_EQ(s["rollout_id"], "r-2025-06");
  // The served manifest has no such field; the state still records it, as an empty string, so
  // readers of the state find the key.
  EXPECT_EQ(s["minimum_supported_version"], "");
  EXPECT_EQ(s["mandatory"], false);
  EXPECT_TRUE(s["last_check_unix"].is_number_unsigned());
  const json staged = json::parse(read_file(stage() / "manifest.json"));
  // Eight fields were served and sixteen are staged: the check writes a completed manifest, not a
  // copy of the body. The publisher on the next line is one of the fields it adds.
  EXPECT_EQ(staged.size(), 16u);
  EXPECT_EQ(staged["publisher"], "CN=Quibb Test Publisher");
  // A leftover temporary file would mean that the staged manifest was not moved into its final
  // place.
  EXPECT_FALSE(fs::exists(stage() / "manifest.tmp"));
  // No identity: a device id is made once and then kept.
  const std::string device = read_file(release() / "rollout-device.json");
  ASSERT_TRUE(check().has_value());
  EXPECT_EQ(read_file(release() / "rollout-device.json"), device);
}

// Without an identity the rollout bucket rests on the stored device id: one that
// cannot be kept is in the reply, as the next check draws another.
TEST_F(UpdateFlow, ADeviceIdThatCannotBeKeptIsInTheReply) {
  // At 100 and at 0 percent the outcome does not depend on the bucket, so the freshly drawn device
  // id cannot change the expected action. Both are run because the error has to reach the reply of
  // an available release and that of a held one.
  for (int percentage : {100, 0}) {
    SCOPED_TRACE(percentage);
    fs::remove_all(release());
    // A non-empty directory under the temporary file's name can neither be opened as a file nor
    // deleted by a plain remove, so saving the device id fails while the rest of the release
    // folder stays writable.
    fs::create_directories(release() / "rollout-device.tmp" / "in-the-way");
    json m = served_manifest("0.1.15", package);
    m["rollout_percentage"] = percentage;
    serve(m);
    auto reply = check();
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["action"], percentage ? "available" : "rollout_hold");
    EXPECT_NE(reply->value("rollout_device_error", ""), "") << reply->dump();
    EXPECT_FALSE(fs::exists(release() / "rollout-device.json"));
  }
  // The worker id is the device id: nothing to keep, nothing to report.
  identity("wkr_0001");
  // The obstructing directory from the last pass is still there. The error disappears because the
  // worker id is used and no device id has to be saved, not because saving would work again.
  auto paired = check();
  ASSERT_TRUE(paired.has_value()) << paired.error();
  EXPECT_FALSE(paired->contains("rollout_device_error")) << paired->dump();
}

// Each case changes one valid 0.1.15 manifest. The version cases place the running build at
// 0.1.14: that version is current and 0.1.13 is a downgrade. The rollout cases come in pairs
// around a boundary: with `wkr_0001`, 61 percent holds and 62 admits, which fits bucket 61 and the
// test bucket < percentage. `wkr_0002` with rollout id `canary-7` turns between 54 and 55. A
// change to the bucket hash or its input would move these numbers and shift devices between
// rollouts.
TEST_F(UpdateFlow, OutcomesTable) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string worker_id;
    std::string want_action;  // empty: an error
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"same version", [](json& m) { m["version"] = "0.1.14"; }, "", "current", ""},
      {"older version", [](json& m) { m["version"] = "0.1.13"; }, "", "", "UPDATE_DOWNGRADE_BLOCKED"},
      {"below minimum, not newer", [](json& m) { m["version"] = "0.1.14"; m["minimum_supported_version"] = "0.1.15"; },
       "", "minimum_version", ""},
      {"held at bucket", [](json& m) { m["rollout_percentage"] = 61; }, "wkr_0001", "rollout_hold", ""},
      {"eligible above bucket", [](json& m) { m["rollout_percentage"] = 62; }, "wkr_0001", "available", ""},
      {"canary held", [](json& m) { m["rollout_id"] = "canary-7"; m["rollout_percentage"] = 54; }, "wkr_0002",
       "rollout_hold", ""},
      {"canary eligible", [](json& m) { m["rollout_id"] = "canary-7"; m["rollout_percentage"] = 55; }, "wkr_0002",
       "available", ""},
      {"nobody at zero", [](json& m) { m["rollout_percentage"] = 0; }, "wkr_0001", "rollout_hold", ""},
  };
  for (const auto& c : cases) {
    // A directory for each case, because a check leaves state and a device id behind that could
    // influence the next one.
    TempDir fresh;
    json m = served_manifest("0.1.15", package);
    c.change(m);
    transport.manifest_body = m.dump();
    if (!c.worker_id.empty())
      write_file(fresh.path() / "worker-identity.json", json{{"worker_id", c.worker_id}}.dump());
    auto reply = update_check(fresh.path(), transport, [] { return true; });
    if (c.want_action.empty()) {
      ASSERT_FALSE(reply.has_value()) << c.name;
      EXPECT_EQ(reply.error(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error();
    EXPECT_EQ((*reply)["action"], c.want_action) << c.name;
    // With a worker id present no device id file may appear, whether the release was held or
    // offered.
    if (!c.worker_id.empty()) {
      EXPECT_FALSE(fs::exists(fresh.path() / "release/rollout-device.json")) << c.name;
    }
  }
}

// A release equal to the running version is recorded as `available_version`, but the phase stays
// idle and no manifest is staged, so a download has nothing to pick up from it.
TEST_F(UpdateFlow, CurrentReleaseOffersRepairOnly) {
  serve(served_manifest("0.1.14", package));
  auto reply = check();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["repair_only"], true);
  EXPECT_EQ((*reply)["action_label"], "Check for update");
  EXPECT_EQ(state()["available_version"], "0.1.14");
  EXPECT_EQ(state()["phase"], "idle");
  EXPECT_FALSE(fs::exists(stage() / "manifest.json"));
}

// A hold must not undo an update that has already been downloaded: the reply says up to date while
// the stored phase stays `downloaded`. The state is still written, as the new `rollout_id` shows.
// 61 percent is the highest share that holds this worker for this rollout id.
TEST_F(UpdateFlow, HeldDeviceKeepsPhase) {
  identity("wkr_0001");
  write_file(release() / "update-state.json", json{{"schema", "quibb.framehopper-update-state.v1"},
                                                   {"phase", "downloaded"}, {"ui", "ready_to_restart"}}.dump());
  json m = served_manifest("0.1.15", package);
  m["rollout_percentage"] = 61;
  serve(m);
  auto reply = check();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (json{{"ok", true}, {"action", "rollout_hold"}, {"ui", "up_to_date"},
                          {"error", "UPDATE_ROLLOUT_HELD"}, {"version", "0.1.15"}, {"phrase", "Up to date"}}));
  EXPECT_EQ(state()["phase"], "downloaded");
  EXPECT_EQ(state()["rollout_id"], "r-2025-06");
}

// The check itself fails, yet it clears the old failure: the phase goes from `failed` to `idle`
// and the old target moves to `last_failed_version`. `last_failed_error` takes the error of this
// check, while `error` keeps the earlier hash mismatch, so the two fields differ on purpose here.
TEST_F(UpdateFlow, DowngradeRetiresAnOldFailure) {
  write_file(release() / "update-state.json",
             json{{"schema", "x"}, {"phase", "failed"}, {"ui", "failed"}, {"target_version", "0.1.14"},
                  {"error", "UPDATE_HASH_MISMATCH"}}.dump());
  serve(served_manifest("0.1.13", package));
  auto reply = check();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "UPDATE_DOWNGRADE_BLOCKED");
  const json s = state();
  EXPECT_EQ(s["phase"], "idle");
  EXPECT_EQ(s["ui"], "up_to_date");
  EXPECT_EQ(s["last_failed_version"], "0.1.14");
  EXPECT_EQ(s["last_failed_error"], "UPDATE_DOWNGRADE_BLOCKED");
  EXPECT_EQ(s["error"], "UPDATE_HASH_MISMATCH");
}

// The running 0.1.14 lies below the minimum of 0.1.15, so the release is offered even at 0 percent
// and the reply carries `blocks_claim`. The action is `minimum_version` but the stored phase is
// `below_minimum`; code that compares the two must not mix the names.
TEST_F(UpdateFlow, ForcedUpdateBelowMinimumIsStagedForDownload) {
  json m = served_manifest("0.1.15", package);
  m["minimum_supported_version"] = "0.1.15";
  m["rollout_percentage"] = 0;  // rollout ignored
  serve(m);
  auto reply = check();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (json{{"ok", true}, {"action", "minimum_version"}, {"ui", "update_available"},
                          {"blocks_claim", true}, {"version", "0.1.15"}, {"minimum_supported_version", "0.1.15"},
                          {"phrase", "Update available"}, {"action_label", "Download update"}}));
  EXPECT_EQ(state()["phase"], "below_minimum");
  EXPECT_EQ(state()["available_sha256"], sha256_hex(package));
  ASSERT_TRUE(fs::exists(stage() / "manifest.json"));

  // The forced path has to stage the manifest as the ordinary one does, or this download would end
  // in `manifest_missing`.
  transport.package = package;
  auto downloaded = download();
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
  EXPECT_EQ((*downloaded)["action"], "ready");
}

// A successful check first writes a state to compare against. Each refused body must then leave
// that file byte for byte as it was, including the time of the last check, so validation has to
// finish before the state is changed.
TEST_F(UpdateFlow, RefusedManifestsChangeNothing) {
  identity("wkr_0001");
  serve(served_manifest("0.1.14", package));
  ASSERT_TRUE(check().has_value());
  const std::string before = state_bytes();
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  json foreign = served_manifest("0.1.15", package);
  foreign["package_url"] = "https://downloads.evil.test/worker-release/setup.exe";
  json notes = served_manifest("0.1.15", package);
  notes["release_notes_url"] = "http://release.quibb.test/worker-release/notes";
  json nested = served_manifest("0.1.15", package);
  // The forbidden key sits in an object inside an object inside an array, and in mixed case, so a
  // scan of the top level or an exact match on the name would miss it.
  nested["extra"] = json::array({json{{"deeper", {{"Installer_Args", "/D=C:\\"}}}}});
  json unversioned = served_manifest("0.1.15", package);
  unversioned.erase("version");
  // A `json` object cannot hold a key twice, so the text is joined by hand: `substr(1)` drops the
  // opening brace of the remaining fields. A parser that keeps one of the two values would see a
  // downgrade or a valid update, depending on which one it keeps; the expected error shows that
  // neither is chosen.
  const std::string twice = "{\"version\":\"0.1.13\",\"version\":\"0.1.15\"," + unversioned.dump().substr(1);
  const std::vector<Case> cases = {
      {"version named twice", twice, "json_duplicate_key"},
      {"foreign package host", foreign.dump(), "UPDATE_URL_FORBIDDEN"},
      {"insecure notes url", notes.dump(), "UPDATE_URL_FORBIDDEN"},
      {"nested installer args", nested.dump(), "UPDATE_COMMAND_INJECTION"},
      {"not JSON", "{\"schema\": ", ""},
  };
  for (const auto& c : cases) {
    transport.manifest_body = c.body;
    auto reply = check();
    ASSERT_FALSE(reply.has_value()) << c.name;
    // For the truncated text only the failure is required, since the wording of the parse error is
    // not fixed here.
    if (!c.want.empty()) {
      EXPECT_EQ(reply.error(), c.want) << c.name;
    }
    EXPECT_EQ(state_bytes(), before) << c.name;
  }
}

// Callers may pass the release folder instead of the data directory, with or without trailing
// slashes. The slashes matter because a path ending in one has an empty last component, so
// comparing `filename()` with `release` fails until they are stripped. Otherwise the state would
// land in `release/release`.
TEST_F(UpdateFlow, ReleaseFolderArgumentMeansItsParent) {
  fs::create_directories(release());
  for (const std::string& given : {release().string(), release().string() + "/", release().string() + "//"}) {
    SCOPED_TRACE(given);
    fs::remove_all(release());
    fs::create_directories(release());
    serve(served_manifest("0.1.15", package));
    ASSERT_TRUE(update_check(given, transport, [] { return true; }).has_value());
    EXPECT_TRUE(fs::exists(release() / "update-state.json"));
    EXPECT_FALSE(fs::exists(release() / "release"));
  }
}

// ---- download --------------------------------------------------------------------

class Download : public UpdateFlow {
 protected:
  // Runs a real check so that the staged manifest and state are those a download meets in use. The
  // manifest's digest covers `package`, the same bytes the transport then serves.
  void SetUp() override {
    serve(served_manifest("0.1.15", package));
    ASSERT_TRUE(check().has_value());
    transport.package = package;
  }
};

TEST_F(Download, ReadyReplyAndState) {
  // Starts as available so that the change to false further down can only come from the download.
  write_file(dir.path() / "availability.json", R"({"available": true})");
  auto reply = download();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, (json{{"ok", true}, {"action", "ready"}, {"ui", "ready_to_restart"}, {"version", "0.1.15"},
                          {"phrase", "Ready to restart"}, {"action_label", "Install and restart"}}));
  const json s = state();
  EXPECT_EQ(s["phase"], "downloaded");
  EXPECT_EQ(s["ui"], "ready_to_restart");
  EXPECT_EQ(s["verified_sha256"], sha256_hex(package));
  EXPECT_EQ(s["target_version"], "0.1.15");
  EXPECT_EQ(read_file(stage() / "Quibb-FrameHopper-setup.exe"), package);
  EXPECT_FALSE(fs::exists(stage() / "Quibb-FrameHopper-setup.exe.part"));
  EXPECT_EQ(json::parse(read_file(dir.path() / "availability.json"))["available"], false);
  ASSERT_EQ(transport.package_calls.size(), 1u);
  EXPECT_EQ(transport.package_calls[0].offset, 0u);
  EXPECT_EQ(verifier.asked.size(), 1u);

  // A finished installer with the right digest is not fetched again.
  ASSERT_TRUE(download().has_value());
  EXPECT_EQ(transport.package_calls.size(), 1u);
}

// The partial file holds the true first 1000 bytes, so the request starts at offset 1000 and the
// joined file matches the digest.
TEST_F(Download, ResumesFromThePartialFile) {
  write_file(stage() / "Quibb-FrameHopper-setup.exe.part", package.substr(0, 1000));
  ASSERT_TRUE(download().has_value());
  ASSERT_EQ(transport.package_calls.size(), 1u);
  EXPECT_EQ(transport.package_calls[0].offset, 1000u);
  EXPECT_EQ(read_file(stage() / "Quibb-FrameHopper-setup.exe"), package);
}

TEST_F(Download, RangeIgnoredIsRejectedThenStartsAfresh) {
  write_file(stage() / "Quibb-FrameHopper-setup.exe.part", package.substr(0, 1000));
  // The transport now answers a request from offset 1000 with the body from byte 0. Appending that
  // would give 301,009 bytes with the first 1000 doubled.
  transport.honour_range = false;
  auto first = download();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "UPDATE_PARTIAL_REJECTED");
  EXPECT_EQ(state()["phase"], "failed");
  EXPECT_EQ(state()["error"], "UPDATE_PARTIAL_REJECTED");
  EXPECT_FALSE(fs::exists(stage() / "Quibb-FrameHopper-setup.exe.part"));
  // The rejected partial file is gone, so this request starts at 0, where ignoring the range does
  // no harm. It also shows that a `failed` phase left by the first attempt does not block another
  // one.
  auto second = download();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(transport.package_calls.back().offset, 0u);
}

// The link's target holds the correct first 10 bytes, so following it would look like a good
// resume at offset 10 and would append the rest to a file outside the stage. Offset 0 and the
// unchanged target show that the link itself was removed.
TEST_F(Download, LinkedPartialFileIsDroppedNotFollowed) {
  TempDir elsewhere;
  write_file(elsewhere / "victim", package.substr(0, 10));
  fs::create_symlink(elsewhere / "victim", stage() / "Quibb-FrameHopper-setup.exe.part");
  ASSERT_TRUE(download().has_value());
  EXPECT_EQ(transport.package_calls.back().offset, 0u);
  EXPECT_EQ(read_file(elsewhere / "victim"), package.substr(0, 10));
}

TEST_F(Download, FailuresMarkTheStateAndLeaveNoPartialFile) {
  struct Case {
    std::string name;
    std::function<void(MemoryReleaseTransport&, TableSignatureVerifier&)> set;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not found", [](auto& t, auto&) { t.package_error = "artifact_unavailable"; }, "artifact_unavailable"},
      {"cut body", [](auto& t, auto&) { t.cut_after = 5000; }, "transfer closed with outstanding read data remaining"},
      {"wrong bytes", [](auto& t, auto&) { t.package[7] ^= 1; }, "UPDATE_HASH_MISMATCH"},
      {"not time-stamped", [](auto&, auto& v) { v.fallback = SignerInfo{"CN=Quibb Test Publisher", true, false}; },
       "UPDATE_SIGNATURE_INVALID"},
      {"foreign signer", [](auto&, auto& v) { v.fallback = SignerInfo{"CN=Foreign Test Publisher", true, true}; },
       "UPDATE_SIGNATURE_INVALID"},
      {"query refused", [](auto&, auto& v) { v.fallback = fail("UPDATE_SIGNATURE_INVALID"); },
       "UPDATE_SIGNATURE_INVALID"},
  };
  for (const auto& c : cases) {
    // Fresh doubles drop the previous case's fault. The new transport has no manifest set by the
    // test, which does not matter because the download reads the staged one, and that survives
    // each failure.
    transport = MemoryReleaseTransport{};
    transport.package = package;
    verifier = TableSignatureVerifier{};
    c.set(transport, verifier);
    auto reply = download();
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error(), c.want) << c.name;
    EXPECT_EQ(state()["phase"], "failed") << c.name;
    EXPECT_EQ(state()["error"], c.want) << c.name;
    EXPECT_FALSE(fs::exists(stage() / "Quibb-FrameHopper-setup.exe.part")) << c.name;
    EXPECT_FALSE(fs::exists(stage() / "Quibb-FrameHopper-setup.exe")) << c.name;
  }
}

// An installer whose access cannot be narrowed is kept all the same (the apply checks
// it again before it runs it): the download ends ready and its reply names the
// hardening's error; the next download fetches nothing and names none.
TEST_F(Download, AnInstallerThatCannotBeHardenedIsKeptAndNamed) {
  {
    // The enclosing block ends this setting before the second one is made, so each download sees
    // one user name.
    test::ScopedEnv user("USERNAME", "Everyone");  // a grant the policy refuses
    auto reply = download();
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["action"], "ready");
    EXPECT_EQ((*reply)["hardening_error"], "acl_policy_invalid");
    EXPECT_EQ(state()["phase"], "downloaded");
    // The hardening error belongs to the reply alone. Recorded as the state's error, it would make
    // a finished download look like a failed one.
    EXPECT_TRUE(state()["error"].is_null()) << state().dump();
    EXPECT_EQ(read_file(stage() / "Quibb-FrameHopper-setup.exe"), package);
    EXPECT_FALSE(fs::exists(stage() / "Quibb-FrameHopper-setup.exe.part"));
  }
  test::ScopedEnv user("USERNAME", "alice");
  auto reply = download();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_FALSE(reply->contains("hardening_error")) << reply->dump();
  EXPECT_EQ(read_file(stage() / "Quibb-FrameHopper-setup.exe"), package);
  EXPECT_EQ(transport.package_calls.size(), 1u) << "the kept installer is not fetched again";
}

// One file with a forbidden name, matched regardless of case, empties the slot, including the
// valid 100-byte partial file, hence offset 0 instead of 100. The download still succeeds although
// its manifest lay in the same folder.
TEST_F(Download, SecretNamesInTheSlotWipeIt) {
  write_file(stage() / "Token.TXT", "secret");
  write_file(stage() / "Quibb-FrameHopper-setup.exe.part", package.substr(0, 100));
  ASSERT_TRUE(download().has_value());
  EXPECT_FALSE(fs::exists(stage() / "Token.TXT"));
  EXPECT_EQ(transport.package_calls.back().offset, 0u);
}

TEST_F(Download, RefusalsBeforeTheTransferKeepDownloading) {
  fs::remove(stage() / "manifest.json");
  auto missing = download();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "manifest_missing");
  // The phase moves to `downloading` before the manifest is looked up, and a refusal at this point
  // does not turn it into `failed`, unlike the errors during or after a transfer.
  EXPECT_EQ(state()["phase"], "downloading");

  write_file(stage() / "manifest.json", served_manifest("0.1.14", package).dump());
  auto same = download();
  EXPECT_EQ(same.error(), "UPDATE_SAME_VERSION");
  EXPECT_EQ(state()["phase"], "downloading");
  EXPECT_TRUE(transport.package_calls.empty());
}

// These guards act before the phase is set to `downloading`, so the state stays byte for byte the
// same in the first half.
TEST_F(Download, GuardsRefuseOldTargets) {
  write_file(stage() / "manifest.json", served_manifest("0.1.13", package).dump());
  const std::string before = state_bytes();
  EXPECT_EQ(download().error(), "UPDATE_DOWNGRADE_BLOCKED");
  EXPECT_EQ(state_bytes(), before);

  // The staged manifest is newer this time, so the refusal comes from the state: a failed attempt
  // at 0.1.14, which is no newer than the running build.
  write_file(release() / "update-state.json", json{{"phase", "failed"}, {"target_version", "0.1.14"}}.dump());
  write_file(stage() / "manifest.json", served_manifest("0.1.15", package).dump());
  EXPECT_EQ(download().error(), "UPDATE_DOWNGRADE_BLOCKED");
}

// 536,870,000 + 912 = 536,870,912 bytes, exactly 512 MiB, is accepted; with 913 the total is one
// byte over and is refused. Counting only the received body would let both through.
TEST_F(Download, SizeLimitCountsTheResumeOffset) {
  // A sparse ".part" of 536,870,000 bytes, then the rest of the file in one answer.
  const std::uint64_t offset = 536'870'000;
  const fs::path part = stage() / "Quibb-FrameHopper-setup.exe.part";
  for (const std::size_t tail : {std::size_t{912}, std::size_t{913}}) {
    const std::string rest(tail, 'z');
    {
      write_file(part, "");
      fs::resize_file(part, offset);
      write_file(dir.path() / "whole", "");
      fs::resize_file(dir.path() / "whole", offset);
      // The temporary stream is closed at the end of the statement, so the tail is on disk before
      // the digest is computed below. `app` places it after the zeros; opening without it would
      // truncate the file.
      std::ofstream(dir.path() / "whole", std::ios::app | std::ios::binary) << rest;
    }
    json m = served_manifest("0.1.15", "");
    // The digest has to cover the resumed zeros as well as the tail, so it is computed from a full
    // copy of the expected file and replaces the one for an empty package.
    m["sha256"] = *sha256_file_hex(dir.path() / "whole");
    fs::remove(dir.path() / "whole");
    write_file(stage() / "manifest.json", m.dump());
    write_file(release() / "update-state.json", "{}");
    transport = MemoryReleaseTransport{};
    transport.honour_range = false;  // the body is the tail itself
    transport.package = rest;
    auto reply = download();
    if (tail == 912) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(fs::file_size(stage() / "Quibb-FrameHopper-setup.exe"), 536'870'912u);
      // Lets the second pass start from the partial file alone, without a finished installer
      // beside it.
      fs::remove(stage() / "Quibb-FrameHopper-setup.exe");
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), "UPDATE_PACKAGE_TOO_LARGE");
      EXPECT_FALSE(fs::exists(part));
    }
  }
}

// An unreadable staged manifest falls back to the one under `current`, and with neither usable the
// error is `manifest_missing`, not a parse error. The second half covers `ready_package_path`: a
// lone partial file is refused but kept for resuming, a finished file with the right digest wins
// over a partial beside it, and a finished file with the wrong digest is deleted.
TEST_F(Download, PendingManifestAndReadyPackage) {
  write_file(stage() / "manifest.json", "{broken");
  write_file(release() / "current/manifest.json", R"({"from": "current"})");
  EXPECT_EQ((*read_pending_manifest(dir.path()))["from"], "current");
  fs::remove_all(release() / "current");
  EXPECT_EQ(read_pending_manifest(dir.path()).error(), "manifest_missing");

  write_file(stage() / "Quibb-FrameHopper-setup.exe.part", "x");
  EXPECT_EQ(ready_package_path(stage(), sha256_hex(package)).error(), "UPDATE_PARTIAL_REJECTED");
  EXPECT_TRUE(fs::exists(stage() / "Quibb-FrameHopper-setup.exe.part"));
  write_file(stage() / "Quibb-FrameHopper-setup.exe", package);
  EXPECT_EQ(*ready_package_path(stage(), sha256_hex(package)), stage() / "Quibb-FrameHopper-setup.exe");
  EXPECT_EQ(ready_package_path(stage(), sha256_hex("other")).error(), "UPDATE_HASH_MISMATCH");
  EXPECT_FALSE(fs::exists(stage() / "Quibb-FrameHopper-setup.exe"));
}

// Reading, changing and writing the state must be one locked step. Without that, both threads
// could read a=5, b=5, one write a=6 and the other b=6 with the old a=5, and a count would be
// lost. Separate keys make such a loss visible in either total.
TEST(UpdateStateLock, TwoThreadsKeepBothCounts) {
  TempDir dir;
  auto count = [&](const std::string& key) {
    for (int i = 0; i < 200; ++i) {
      // The assertion returns from the lambda on failure, which is allowed because the lambda
      // returns void; it ends that thread's loop only. `value(key, 0)` lets the first pass start
      // from a missing key.
      ASSERT_TRUE(change_update_state(dir.path(), [&](json& s) { s[key] = s.value(key, 0) + 1; }).has_value());
    }
  };
  std::thread a(count, "a");
  std::thread b(count, "b");
  a.join();
  b.join();
  const json s = load_update_state(dir.path());
  EXPECT_EQ(s["a"], 200);
  EXPECT_EQ(s["b"], 200);
}

}  // namespace
}  // namespace qfh
