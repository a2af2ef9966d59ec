// --revoke-and-wipe with the real binary against the stateful double: the node is
// paired through --pair-tick first, then the service answers 200, 401, 500 or not
// at all; the reply must say what is on disk afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "identity/lifecycle.h"
#include "support/node_process.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/worker_model.h"
#include "support/worker_model_credentials.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kRevoke = kRevokePath;

// Tests call pair() to get a real identity, plant more files in `data_`, then call wipe() and
// compare its reply with the disk and with the requests the double recorded. The model behind the
// double keeps its workers across the runs of one test.
class RevokeAndWipeCli : public ::testing::Test {
 protected:
  RevokeAndWipeCli() { model_.attach(service_); }

  // The result path goes in through QUIBB_WORKER_TICK_OUT, not as an argument. All runs share one
  // reply file, so it is removed first; a run that writes nothing then fails at the read.
  json run_mode(const std::vector<std::string>& args) {
    const fs::path out = work_.path() / "reply.json";
    fs::remove(out);
    auto run =
        test::run_node({.args = args,
                        .env = {"QUIBB_API_BASE=" + service_.origin(), "QUIBB_FH_DATA_DIR=" + data_.string(),
                                "QUIBB_WORKER_TICK_OUT=" + out.string()},
                        .cwd = work_.path()});
    // Holds for every mode run through here, even for a wipe whose reply says ok false: the
    // failure is told in the reply, not in the exit code.
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    return json::parse(test::read_file(out));
  }
  json wipe() { return run_mode({"--revoke-and-wipe"}); }

  // Pairs through the binary, as an owner would; the stored identity.
  json pair() {
    // Pairing takes two runs with the approval between them: the first leaves a session pending,
    // the second collects the credential.
    EXPECT_EQ(run_mode({"--pair-tick"})["status"], "pending");
    EXPECT_TRUE(model_.approve_latest());
    EXPECT_EQ(run_mode({"--pair-tick"})["status"], "paired");
    // Drops the pairing requests, so later counts cover only what the test itself causes.
    service_.clear_record();
    return json::parse(test::read_file(file("worker-identity.json")));
  }

  // A failed ASSERT leaves only this helper, not the calling test; the test is still marked as
  // failed.
  void faults(const json& f) { ASSERT_TRUE(test::set_credential_faults(service_.origin(), f)); }
  fs::path file(std::string_view name) const { return data_ / name; }
  // The "local" part of a wipe that succeeded. Arrays compare in order, so `removed` must list the
  // names in the order the binary reports them.
  json local_reply(const json& removed) const {
    return json{{"ok", true}, {"removed", removed}, {"wsl_untouched", true}, {"status", "unpaired"}};
  }

  test::ServiceDouble service_;
  test::WorkerModel model_;
  test::StandinEnv standins_;
  // Initialised from `standins_`, so it must stay declared after it.
  fs::path data_ = standins_.data_dir();
  // Apart from the data directory, so the reply file is not among the files being wiped.
  test::TempDir work_;
};

TEST_F(RevokeAndWipeCli, RevokedThenWiped) {
  const json identity = pair();
  // Not tied to the identity, so it must survive the wipe.
  test::write_file(file("dependency.json"), "{}");
  test::write_file(file("last-completed-job.json"),
                   R"({"job_id": "job-lab-0002", "receipt_id": "rc-5", "receipt_verified": true, "usd_earned": "12.34"})");
  fs::create_directories(file("release/stage"));
  // Proves that the planted job is visible before the wipe; otherwise the empty view at the end
  // would prove nothing.
  EXPECT_EQ(run_mode({"--connect-gpu"})["last_job_id"], "job-lab-0002");

  const json reply = wipe();
  EXPECT_EQ(reply, (json{{"local", local_reply({"worker-identity.json", "availability.json",
                                                "account-display.json", "last-completed-job.json", "release/"})},
                         {"ok", true},
                         {"revoke_outcome", "revoked"},
                         {"status", "wiped"},
                         {"token_residue", false}}));

  const auto requests = service_.requests_to("POST", kRevoke);
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  // The request carries the very token that pairing stored, so the identity has to be read before
  // its file is deleted.
  EXPECT_EQ(r.header("authorization"), "Bearer " + identity["token"].get<std::string>());
  EXPECT_EQ(r.header("x-quibb-worker-id"), identity["worker_id"].get<std::string>());
  EXPECT_EQ(r.header("x-quibb-worker-implementation"), "quibb-framehopper");
  EXPECT_EQ(r.header("x-quibb-worker-version"), "0.1.14");
  EXPECT_EQ(r.header("x-quibb-renderer"), "blender");
  EXPECT_EQ(r.header("x-quibb-gpu-uuid"), test::Scenario::default_gpu().uuid);
  EXPECT_EQ(json::parse(r.body), (json{{"reason", "self_remove"},
                                       {"worker_id", identity["worker_id"]},
                                       {"credential_id", identity["credential_id"]}}));
  EXPECT_TRUE(model_.worker(identity["worker_id"].get<std::string>())->credential.revoked);

  for (const char* gone :
       {"worker-identity.json", "account-display.json", "availability.json", "last-completed-job.json", "release"})
    EXPECT_FALSE(fs::exists(file(gone))) << gone;
  EXPECT_TRUE(fs::exists(file("dependency.json")));

  // The onboarding view has no job, receipt or earnings of the wiped identity.
  const json view = run_mode({"--connect-gpu"});
  EXPECT_EQ(view["last_job_id"], "");
  EXPECT_EQ(view["receipt_id"], "");
  EXPECT_EQ(view["receipt_verified"], false);
  // Earnings go back to null rather than to an empty string like the ids.
  EXPECT_EQ(view["usd_earned"], nullptr);
}

TEST_F(RevokeAndWipeCli, AnOffThatCannotBeStoredIsInTheReplyAndTheWipeGoesOn) {
  pair();
  test::write_file(file("availability.json"), R"({"available": true})");
  // A folder with something in it cannot be opened as a file or removed by a plain delete, so
  // storing the off fails.
  fs::create_directories(file("availability.tmp") / "in-the-way");  // the write's temporary
  json reply = wipe();
  // Must stop the test here: operator[] would add a missing key as null, and reading null as a
  // string throws.
  ASSERT_TRUE(reply.contains("availability_error")) << reply.dump(2);
  EXPECT_FALSE(reply["availability_error"].get<std::string>().empty());
  // The error text is free-form, so it is taken out once checked and the rest can be compared as a
  // whole.
  reply.erase("availability_error");
  EXPECT_EQ(reply, (json{{"local", local_reply({"worker-identity.json", "availability.json", "account-display.json"})},
                         {"ok", true},
                         {"revoke_outcome", "revoked"},
                         {"status", "wiped"},
                         {"token_residue", false}}));
  EXPECT_FALSE(fs::exists(file("worker-identity.json")));
}

TEST_F(RevokeAndWipeCli, EveryOutcomeStillWipes) {
  struct Case {
    json fault;
    // Replaces the stored token by one the service never issued, which makes it refuse the revoke
    // without any fault being set.
    bool foreign_token;
    std::string outcome;
  };
  for (const Case& c : std::vector<Case>{{{{"revoke", "ok"}}, true, "already_invalid"},
                                         {{{"revoke", "error_500"}}, false, "network_or_api_failure"},
                                         {{{"revoke", "hang"}}, false, "network_or_api_failure"}}) {
    SCOPED_TRACE(c.outcome + " " + c.fault.dump());
    // The rounds share one double, so the fault of the round before is lifted before the node
    // pairs again.
    faults({{"revoke", "ok"}});
    // The previous round wiped the identity, so each needs a new one. pair() also clears the
    // record, which makes the count of one revoke below hold per round.
    json identity = pair();
    if (c.foreign_token) {
      identity["token"] = "not-issued-by-the-service";
      test::write_file(file("worker-identity.json"), identity.dump(2));
    }
    test::write_file(file("remove-pending-remote-revoke.json"), "{}");
    test::write_file(file("worker-identity.tmp"), identity.dump());  // an interrupted write's leftover
    faults(c.fault);

    test::BoundWitness witness{std::chrono::seconds(kWipeRevokeTimeoutSecs)};
    const auto start = std::chrono::steady_clock::now();
    const json reply = wipe();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(
        reply,
        (json{{"local", local_reply({"worker-identity.json", "availability.json", "account-display.json",
                                     "remove-pending-remote-revoke.json", "worker-identity.tmp"})},
              {"ok", true},
              {"revoke_outcome", c.outcome},
              {"status", "wiped"},
              {"token_residue", false}}));
    // One request whatever the outcome: neither a 500 nor a time-out is tried again.
    EXPECT_EQ(service_.requests_to("POST", kRevoke).size(), 1u);
    EXPECT_FALSE(fs::exists(file("worker-identity.json")));
    EXPECT_FALSE(fs::exists(file("worker-identity.tmp")));
    EXPECT_FALSE(fs::exists(file("remove-pending-remote-revoke.json")));
    // The hanging revoke must last at least kWipeRevokeTimeoutSecs and end before that plus the
    // slack the witness grants.
    if (c.fault["revoke"] == "hang") {
      EXPECT_GE(took, std::chrono::seconds(kWipeRevokeTimeoutSecs));  // its time-out, not the hang
      EXPECT_LT(took, std::chrono::seconds(kWipeRevokeTimeoutSecs) + witness.slack());
    }
  }
}

TEST_F(RevokeAndWipeCli, NoIdentityMeansNoRequest) {
  // First no file at all, then the cut-off text {"tok, which does not parse. Both count as no
  // identity.
  for (const std::optional<std::string>& identity_text :
       {std::optional<std::string>(), std::optional<std::string>("{\"tok")}) {
    SCOPED_TRACE(identity_text.value_or("(absent)"));
    if (identity_text) test::write_file(file("worker-identity.json"), *identity_text);
    const json reply = wipe();
    EXPECT_EQ(reply["revoke_outcome"], "skipped_no_identity");
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["token_residue"], false);
    // Counts requests to every path, not only revokes; nothing was paired in this test, so the
    // record starts empty.
    EXPECT_EQ(service_.request_count(), 0u);
    // The unreadable file is deleted too, although no credential could be taken from it.
    EXPECT_FALSE(fs::exists(file("worker-identity.json")));
  }
}

// A damaged identity that pairing set aside still holds a token: the wipe takes it too.
TEST_F(RevokeAndWipeCli, AnIdentitySetAsideByPairingIsWipedToo) {
  // The token sits under "credential" instead of at the top level, where a paired identity keeps
  // it, so pairing cannot go on with this file.
  test::write_file(
      file("worker-identity.json"),
      json{{"credential", {{"token", "qfhw_test_v1_set_aside_copy"}}}, {"worker_id", "w-old"}}.dump());
  pair();
  // Finds files by prefix, so copies with a suffix unknown to the test are seen too. Sorted
  // because directory_iterator gives no fixed order.
  const auto identity_files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_))
      if (const std::string name = entry.path().filename().string(); name.starts_with("worker-identity"))
        names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = identity_files();
  // The plain name is a prefix of the other and sorts first, so index 1 is the copy set aside.
  ASSERT_EQ(before.size(), 2u);
  ASSERT_TRUE(before[1].starts_with("worker-identity.json.unusable-")) << before[1];

  const json reply = wipe();
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["token_residue"], false);
  // The end of the copy's name is not known beforehand, so the expected list takes it from the
  // listing made before the wipe.
  EXPECT_EQ(reply["local"]["removed"],
            (json{"worker-identity.json", "availability.json", "account-display.json", before[1]}));
  EXPECT_EQ(identity_files(), std::vector<std::string>());
}

TEST_F(RevokeAndWipeCli, AnEmptyDataDirectoryIsTheWorkingFolder) {
  const fs::path here = work_.path();
  test::write_file(here / "worker-identity.json", R"({"token": "qfhw_test_v1_local", "worker_id": "w-9"})");
  fs::create_directories(here / "jobs" / "job-0001");
  test::write_file(here / "jobs" / "job-0001" / "input.bin", "input");
  fs::create_directories(here / "release" / "stage");
  // Deliberately inside the folder being wiped: the answer has to survive there.
  const fs::path out = here / "reply.json";
  // run_mode() would set a data directory, so the binary is started directly with the variable
  // empty and the result path as an argument.
  auto run = test::run_node({.args = {"--revoke-and-wipe", out.string()},
                             .env = {"QUIBB_API_BASE=" + service_.origin(), "QUIBB_FH_DATA_DIR=", "-APPDATA",
                                     "-QUIBB_WORKER_TICK_OUT"},
                             .cwd = here});
  ASSERT_EQ(run.code, 0) << run.err;
  const json reply = json::parse(test::read_file(out));
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  // availability.json was not planted here, yet it is listed: the run itself creates it before the
  // deletion.
  EXPECT_EQ(reply["local"]["removed"], (json{"worker-identity.json", "availability.json", "jobs/", "release/"}))
      << reply.dump();
  for (const char* gone : {"worker-identity.json", "availability.json", "jobs", "release"})
    EXPECT_FALSE(fs::exists(here / gone)) << gone;
  // The wipe takes known names and does not clear the folder, or its own reply would be gone.
  EXPECT_TRUE(fs::exists(out));
}

TEST_F(RevokeAndWipeCli, AFailedWipeIsReportedAsSuch) {
  pair();
  // The identity's name taken by a folder that cannot be deleted as a file.
  fs::remove(file("worker-identity.json"));
  // The inner folder keeps the outer one from being removed even as an empty directory.
  fs::create_directories(file("worker-identity.json") / "inner");

  const json reply = wipe();
  // The status reads "wiped" here as well, so a caller must look at `ok` and `token_residue` to
  // learn that the wipe failed.
  EXPECT_EQ(reply["status"], "wiped");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["token_residue"], true);
  EXPECT_EQ(reply["local"]["ok"], false);
  EXPECT_TRUE(reply["local"]["error"].is_string());
  // Just `ok` and `error`: a failed wipe gives no `removed` list, not even a partial one.
  EXPECT_EQ(reply["local"].size(), 2u);
  EXPECT_EQ(reply["revoke_outcome"], "skipped_no_identity");  // a folder is no identity to read
  EXPECT_TRUE(fs::exists(file("worker-identity.json")));
}

}  // namespace
}  // namespace qfh
