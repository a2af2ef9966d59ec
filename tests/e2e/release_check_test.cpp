// --release-check with the real binary: the PowerShell stand-in lends it a
// signature (or not), and the release origin is the TLS double behind a CONNECT proxy.
#include <gtest/gtest.h>

#include "base/digest.h"
#include "support/node_process.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/tls_stream.h"
#include "test_pki_paths.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Reply;
using test::Scenario;
using test::ServiceDouble;
using test::StandinEnv;

// Replies are queued and requests counted under this one path, so a request that strays to another
// path shows up as a missing or extra one.
const std::string kManifestPath = "/worker-release/v1/manifests/framehopper/windows/x64/current";
// Only compared as text in the reply and the state: no test queues a package download, so these
// bytes are never fetched or hashed by the binary.
const std::string kSha = sha256_hex("installer bytes");

fs::path fixture(const std::string& name) {
  return fs::path(QFH_UPDATER_FIXTURES_DIR) / name;
}

// A full manifest at 100 percent rollout, so that no test is held back by accident. Cases about
// one rule copy it and change or add a single member.
json served(const std::string& version) {
  return json{{"schema", "quibb.framehopper-update.v1"},
              {"version", version},
              {"architecture", "x64"},
              {"package_url", "https://release.quibb.test/worker-release/v1/framehopper/setup.exe"},
              {"sha256", kSha},
              {"release_notes", "Notes."},
              {"rollout_id", "r-2025-06"},
              {"rollout_percentage", 100}};
}

// The double answers CONNECT as a proxy and then speaks TLS inside the tunnel itself. Requests for
// release.quibb.test therefore end here, and no real host of that name is needed.
ServiceDouble::Options tls_proxy() {
  ServiceDouble::Options options;
  options.connect_proxy = true;
  options.tunnel_factory = test::test_tls_stream_factory();
  return options;
}

struct CheckRun {
  // Starts at -1, so a run that never filled it in cannot pass for exit code 0.
  int code = -1;
  json reply;
};

// The double lives from construction on, but `env` is null until signed_build() makes it. Each
// test must call that first, because data(), state_file() and check() all dereference `env`.
class ReleaseCheck : public ::testing::Test {
 protected:
  ReleaseCheck() : release(tls_proxy()) {}

  fs::path data() const { return env->data_dir(); }
  fs::path state_file() const { return data() / "release/update-state.json"; }
  // A missing file reads as an empty string instead of failing the test, and the error_code
  // overload keeps exists() from throwing.
  std::string bytes_of(const fs::path& path) const {
    std::error_code ec;
    return fs::exists(path, ec) ? test::read_file(path) : "";
  }
  void signed_build(bool lent) {
    Scenario scenario;
    // The signature is lent to the binary's own path. Without this entry the scenario names no
    // signature for it, which is the unsigned case.
    if (lent) scenario.authenticode_signed_as(test::node_exe(), fixture("signed-timestamped.exe"));
    env = std::make_unique<StandinEnv>(scenario);
  }
  // `data_dir_var`: QUIBB_FH_DATA_DIR as given (empty: the data directory).
  CheckRun check(const std::string& data_dir_var = "") {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(release.port());
    const std::string dir = data_dir_var.empty() ? data().string() : data_dir_var;
    // Both spellings of the proxy variable point at the double. NO_PROXY is named in both
    // spellings too, since an inherited value could send the request around the proxy.
    const std::vector<std::string> vars =
        test::node_env(*env, dir, {"HTTPS_PROXY=" + proxy, "https_proxy=" + proxy, "-NO_PROXY", "-no_proxy"});
    const fs::path out = env->root() / "release-check.json";
    // A test may call check() more than once with the same result path. Removing the old answer
    // first keeps a run that writes nothing from being judged by the previous one.
    fs::remove(out);
    const test::RunResult r =
        test::run_node({.args = {"--release-check", out.string()}, .env = vars, .cwd = env->root()});
    EXPECT_EQ(r.out, "");
    CheckRun run;
    // The code is handed back rather than expected to be 0, because a blocked downgrade ends with
    // 2.
    run.code = r.code;
    run.reply = json::parse(test::read_file(out));
    return run;
  }

  ServiceDouble release;
  std::unique_ptr<StandinEnv> env;
};

TEST_F(ReleaseCheck, UnsignedBuildAnswersThePlaceholder) {
  signed_build(false);
  // Queued although no request is expected: if the unsigned build did ask, it would find a newer
  // version here and answer differently.
  release.enqueue("GET", kManifestPath, Reply::json(200, served("0.1.15")));
  const CheckRun run = check();
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.reply, (json{{"ok", true}, {"ui", "up_to_date"}, {"phrase", "Up to date"},
                             {"action", "Check for update"}, {"channel", "Private"},
                             {"public_manifest_checked", false}, {"blocks_claim", false}}));
  // Counts connections, not requests, so even a CONNECT without a GET after it would fail.
  EXPECT_EQ(release.connection_count(), 0u);
  EXPECT_FALSE(fs::exists(data() / "release"));
  const auto runs = env->runs_of("powershell");
  ASSERT_EQ(runs.size(), 1u);
  // Eight arguments with -Command at index 6 leave exactly one, the script at index 7.
  EXPECT_EQ(runs[0].args.size(), 8u);
  EXPECT_EQ(runs[0].args[6], "-Command");
  const auto asked = env->runs_of("powershell:auth_path");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].args, (std::vector<std::string>{test::node_exe().string()}));
}

TEST_F(ReleaseCheck, SignedBuildTakesTheRelease) {
  signed_build(true);
  // The worker id takes the place of a device id for the rollout, and the token gives the header
  // check at the end something that could leak.
  test::write_file(data() / "worker-identity.json",
                   json{{"worker_id", "wkr_0001"}, {"token", "qfhw_test_v1_abcdef"}}.dump());
  release.enqueue("GET", kManifestPath, Reply::json(200, served("0.1.15")));
  const CheckRun run = check();
  EXPECT_EQ(run.code, 0);
  // The whole object is compared, so an extra member fails as well as a missing one.
  EXPECT_EQ(run.reply, (json{{"ok", true}, {"action", "available"}, {"ui", "update_available"}, {"version", "0.1.15"},
                             {"sha256", kSha}, {"mandatory", false}, {"phrase", "Update available"},
                             {"action_label", "Download update"}}));
  const json state = json::parse(test::read_file(state_file()));
  EXPECT_EQ(state["phase"], "update_available");
  EXPECT_EQ(state["available_version"], "0.1.15");
  EXPECT_EQ(state["available_sha256"], kSha);
  EXPECT_EQ(state["rollout_id"], "r-2025-06");
  // The served manifest has 8 members and the staged one 16, so the staged file is not a plain
  // copy of the reply body.
  EXPECT_EQ(json::parse(test::read_file(data() / "release/stage/manifest.json")).size(), 16u);
  EXPECT_FALSE(fs::exists(data() / "release/rollout-device.json"));  // the worker id serves

  ASSERT_EQ(release.requests_to("CONNECT", "release.quibb.test:443").size(), 1u);
  const auto gets = release.requests_to("GET", kManifestPath);
  ASSERT_EQ(gets.size(), 1u);
  // The release origin must learn nothing about the worker, although an identity with a token is
  // on disk during the run.
  for (const std::string& name : gets[0].header_names()) {
    EXPECT_NE(name, "authorization");
    EXPECT_FALSE(name.starts_with("x-quibb-")) << name;
  }
}

TEST_F(ReleaseCheck, DataDirectoryNamingItsReleaseFolderWithASlash) {
  signed_build(true);
  fs::create_directories(data() / "release");
  release.enqueue("GET", kManifestPath, Reply::json(200, served("0.1.15")));
  // With data directory D the variable is "D/release/". The state must land in
  // D/release/update-state.json, not in D/release/release.
  const CheckRun run = check((data() / "release").string() + "/");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.reply["action"], "available") << run.reply.dump(2);
  EXPECT_EQ(json::parse(test::read_file(state_file()))["phase"], "update_available");
  EXPECT_FALSE(fs::exists(data() / "release/release"));
}

TEST_F(ReleaseCheck, DeviceIdWithoutAWorkerIsMadeThenKept) {
  signed_build(true);
  // One reply for each of the two check() calls below.
  release.enqueue("GET", kManifestPath, Reply::json(200, served("0.1.15")));
  release.enqueue("GET", kManifestPath, Reply::json(200, served("0.1.15")));
  EXPECT_EQ(check().code, 0);
  const std::string device = test::read_file(data() / "release/rollout-device.json");
  EXPECT_EQ(json::parse(device)["device_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(check().code, 0);
  // Compared as raw text, so a rewrite that keeps the id but changes anything else in the file
  // fails too.
  EXPECT_EQ(test::read_file(data() / "release/rollout-device.json"), device);
}

TEST_F(ReleaseCheck, EachManifestReplyGivesItsCodeAndKeepsOrChangesTheState) {
  signed_build(true);
  struct Case {
    std::string name;
    Reply reply;
    // Empty means that no identity file is written for the case.
    std::string identity_worker;
    int want_code;
    json want;  // the whole reply, or only the members given
    bool state_unchanged;
  };
  json foreign = served("0.1.15");
  foreign["package_url"] = "https://cdn.evil.test/worker-release/setup.exe";
  // The forbidden member sits two objects deep and is spelled with capitals, so a look at the
  // top-level names alone would not find it.
  json nested = served("0.1.15");
  nested["x"] = {{"y", {{"Installer_Args", "/D"}}}};
  // The build under test is 0.1.14, as the "same" case shows. The offered version equals it, but
  // the minimum lies above it, so the answer is no longer "current".
  json minimum = served("0.1.14");
  minimum["minimum_supported_version"] = "0.1.15";
  // The same worker and rollout id are held at 61 and let in at 62, which pins the border to a
  // single percent. A change in how a worker is placed in the rollout would move it.
  json held = served("0.1.15");
  held["rollout_percentage"] = 61;
  json eligible = held;
  eligible["rollout_percentage"] = 62;
  // The target is on the same host, so it is the redirect itself that must not be followed.
  Reply found = Reply::empty(302);
  found.headers.emplace_back("Location", "https://release.quibb.test/worker-release/elsewhere");
  // Only the downgrade ends with code 2. The refused manifests answer ok false and still end with
  // 0.
  const std::vector<Case> cases = {
      {"older", Reply::json(200, served("0.1.13")), "", 2, {{"ok", false}, {"error", "UPDATE_DOWNGRADE_BLOCKED"}}, false},
      {"same", Reply::json(200, served("0.1.14")), "", 0, {{"action", "current"}, {"repair_only", true}}, false},
      {"below minimum", Reply::json(200, minimum), "", 0, {{"action", "minimum_version"}}, false},
      {"held at 61", Reply::json(200, held), "wkr_0001", 0, {{"action", "rollout_hold"}}, false},
      {"eligible at 62", Reply::json(200, eligible), "wkr_0001", 0, {{"action", "available"}}, false},
      {"foreign package host", Reply::json(200, foreign), "", 0, {{"ok", false}, {"error", "UPDATE_URL_FORBIDDEN"}}, true},
      {"nested installer args", Reply::json(200, nested), "", 0,
       {{"ok", false}, {"error", "UPDATE_COMMAND_INJECTION"}}, true},
      {"404", Reply::text(404, "no"), "", 0, {{"action", "manifest_unavailable"}}, true},
      {"302", found, "", 0, {{"action", "manifest_unavailable"}}, true},
      {"2 MiB", Reply::text(200, std::string(2 * 1024 * 1024, ' ')), "", 0, {{"action", "manifest_unavailable"}}, true},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, so no identity, device id or stage of the case before
    // can affect it.
    fs::remove_all(data());
    fs::create_directories(data() / "release");
    const json before = {{"schema", "quibb.framehopper-update-state.v1"}, {"phase", "failed"}, {"ui", "failed"},
                         {"target_version", "0.1.14"}, {"error", "UPDATE_HASH_MISMATCH"}};
    test::write_file(state_file(), before.dump(2));
    if (!c.identity_worker.empty())
      test::write_file(data() / "worker-identity.json", json{{"worker_id", c.identity_worker}}.dump());
    release.enqueue("GET", kManifestPath, c.reply);
    const std::string state_before = bytes_of(state_file());
    const CheckRun run = check();
    EXPECT_EQ(run.code, c.want_code) << c.name;
    // `c` is const, and operator[] on a const json is undefined for a missing key. The error cases
    // have no "action", so contains() must be asked first.
    if (c.want.contains("action") && c.want["action"] == "manifest_unavailable") {
      EXPECT_EQ(run.reply, c.want) << c.name;
    } else {
      for (const auto& [key, value] : c.want.items()) EXPECT_EQ(run.reply[key], value) << c.name << " " << key;
    }
    // A manifest that was refused or not obtained must leave the state byte for byte as it was and
    // must not cause a device id to be made.
    if (c.state_unchanged) {
      EXPECT_EQ(bytes_of(state_file()), state_before) << c.name;
      EXPECT_FALSE(fs::exists(data() / "release/rollout-device.json")) << c.name;
    }
    // The failed state written above had target_version 0.1.14. The run turns the phase to idle
    // and keeps that version as last_failed_version, not the manifest's 0.1.13.
    if (c.name == "older") {
      const json after = json::parse(bytes_of(state_file()));
      EXPECT_EQ(after["phase"], "idle");
      EXPECT_EQ(after["last_failed_version"], "0.1.14");
    }
  }
  EXPECT_TRUE(release.requests_to("GET", "/worker-release/elsewhere").empty());
}

}  // namespace
}  // namespace qfh
