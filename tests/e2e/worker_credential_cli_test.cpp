// The credential under --worker-tick with the real binary against the worker model:
// ticks that meet during a renewal keep a usable credential, and no reply text the
// tick echoes carries the token.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "availability/availability.h"
#include "base/time_text.h"
#include "core/worker_api.h"
#include "identity/renewal.h"
#include "support/node_process.h"
#include "support/onboarding_fixtures.h"
#include "support/pairing_files.h"
#include "support/ready_node.h"
#include "support/runtime_fixtures.h"
#include "support/secret_scan.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/worker_model.h"
#include "support/worker_model_credentials.h"
#include "worker/claim.h"
#include "worker/job_api.h"
#include "worker/tick.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::read_file;
using test::read_json;
using test::Reply;
using test::Scenario;

// Runs the real node binary for one tick at a time against an in-process service double, then
// judges it by the result file, the data folder and the recorded requests. Setup prepares a ready
// node and clears the request record, so counts start at zero. A test queues a job in the model or
// a ready-made reply in the double before it calls run(), and reads the files afterwards. One
// group lets several ticks meet while the credential is due for renewal. The other plants the
// stored token or an unusable id in replies and jobs, then looks for what was kept.
const std::string kClaim{kClaimPath};
const std::string kRenew{kRenewPath};

// One run's outcome. The defaults stand for a run that gave nothing: reply stays a JSON null when
// the file is absent or does not parse.
struct TickRun {
  int code = -1;
  std::string text;  // the result file as written
  json reply;
  bool ended = false;  // false: killed at the run's limit
};

class WorkerCredentialCli : public ::testing::Test {
 public:
  // The model has to be attached before the node is prepared, since preparation works with it. The
  // record is cleared last, because tests compare exact totals, such as 12 claims.
  void SetUp() override {
    model_.attach(service_);
    auto ready = test::prepare_ready_node(env_.data_dir(), model_);
    ASSERT_TRUE(ready) << ready.error();
    service_.clear_record();
  }
  // A node process that outlives its test fails it here, after a wait for stragglers to exit.
  void TearDown() override { EXPECT_TRUE(test::wait_until_none([&] { return env_.live_processes(); }).empty()); }

  void store_switch(bool on) { test::store_availability(env_.data_dir(), on); }
  fs::path data() const { return env_.data_dir(); }
  fs::path identity_file() const { return data() / "worker-identity.json"; }
  // Read from disk at each call, so after a renewal it gives the new token. A test that plants the
  // token takes its copy first and compares with that.
  std::string token() const { return read_json(identity_file())["token"].get<std::string>(); }

  // Runs one tick to its end or its limit. The name picks the result file, so runs that overlap
  // need different names or they would delete and read each other's file.
  TickRun run(const std::string& name = "tick", std::chrono::milliseconds limit = std::chrono::minutes(8)) {
    const fs::path out = env_.root() / (name + ".json");
    // Removed first, so that a file found after the run was written by this process and not by an
    // earlier run of the same name.
    fs::remove(out);
    const auto r =
        test::run_node({.args = {"--worker-tick", out.string()},
                        .env = test::node_env(env_, data(), {"QUIBB_API_BASE=" + service_.origin()}),
                        .cwd = env_.root(),
                        .limit = limit});
    TickRun result{r.code, "", json()};
    result.ended = r.ended;
    if (fs::exists(out)) result.text = read_file(out);
    // Empty text does not parse either, so a missing file and a broken one both end in the
    // handler, which fails the test but still returns the exit code and the text.
    try {
      result.reply = json::parse(result.text);
    } catch (const json::exception&) {
      ADD_FAILURE() << "no result file: " << r.err;
    }
    return result;
  }

  // Puts the stored credential inside its renewal window (one day left), token unchanged.
  void bring_renewal_due() {
    json identity = read_json(identity_file());
    identity["expires_at"] = utc_text_from_unix(now_unix_secs() + 86'400);
    test::write_state(identity_file(), identity);
  }

  // The stored credential is the one the service has in force, and nothing marks it unusable.
  void expect_credential_usable(const std::string& round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(fs::exists(data() / "credential-status.json"))
        << read_file(data() / "credential-status.json");
    // Looked up by the token on disk: had a tick stored one that the service has since replaced,
    // no worker would be found. The assertion leaves only this helper, before the empty result is
    // dereferenced.
    const auto worker = model_.worker_by_token(token());
    ASSERT_TRUE(worker.has_value()) << "the stored token is not in force";
    EXPECT_FALSE(worker->credential.revoked);
    // bring_renewal_due() changed the expiry in the file alone, so this also checks that the
    // renewal's own expiry was written back with the token.
    EXPECT_EQ(read_json(identity_file())["expires_at"], worker->credential.expires_at);
  }

  // `ticks` headless ticks at once, `rounds` times, each round starting inside the window.
  void overlapping_rounds(int ticks, int rounds) {
    for (int round = 0; round < rounds; ++round) {
      const std::string label = std::to_string(ticks) + " ticks, round " + std::to_string(round);
      bring_renewal_due();
      // The record grows across rounds, so each round counts its renewals as a difference.
      const std::size_t renewals_before = service_.requests_to("POST", kRenew).size();
      // Sized before the threads start: each thread writes its own element and nothing
      // reallocates, so no lock is needed.
      std::vector<TickRun> runs(static_cast<std::size_t>(ticks));
      {
        // The block's end joins the threads, so each result is complete before it is read below.
        std::vector<std::jthread> threads;
        for (int i = 0; i < ticks; ++i)
          threads.emplace_back([&, i] { runs[static_cast<std::size_t>(i)] = run("tick-" + std::to_string(i)); });
      }
      // However many ticks meet, exactly one may renew; with three ticks, the other two must carry
      // on without a renewal request of their own.
      EXPECT_EQ(service_.requests_to("POST", kRenew).size() - renewals_before, 1u) << label;
      for (const TickRun& r : runs) {
        EXPECT_EQ(r.reply["status"], "available_idle") << label << ": " << r.text;
        EXPECT_EQ(r.code, 0) << label;
      }
      expect_credential_usable(label);
    }
  }

  // Order matters: base_ reads the origin of service_, so it comes after it, and is destroyed
  // first. It sets the address for ticks run inside this process; run() passes the address to the
  // child itself.
  test::StandinEnv env_;
  test::ServiceDouble service_;
  test::WorkerModel model_;
  test::ScopedEnv base_{"QUIBB_API_BASE", service_.origin()};
};

// Whether two processes really meet in the renewal depends on scheduling, hence 20 rounds: 40 runs
// and 20 renewals in all.
TEST_F(WorkerCredentialCli, TwoTicksDuringARenewalKeepTheCredential) { overlapping_rounds(2, 20); }

TEST_F(WorkerCredentialCli, ThreeTicksDuringARenewalKeepTheCredential) { overlapping_rounds(3, 20); }

TEST_F(WorkerCredentialCli, AUiTickBesideAHeadlessOneKeepsTheCredential) {
  // The desktop's tick in this process, on its own thread, beside a headless process.
  TickEdges edges;
  // The tick in this process takes its readiness and GPU answers from fixtures.
  edges.readiness = test::ready_machine_edges();
  edges.gpu = [] { return test::fixture_gpu_info(); };
  // Gives the desktop tick the same data folder as the headless process, so both contend for one
  // identity file.
  const AppDataDirFn app = [dir = data()]() -> Result<fs::path> { return dir; };
  for (int round = 0; round < 20; ++round) {
    const std::string label = "round " + std::to_string(round);
    store_switch(true);
    bring_renewal_due();
    const std::size_t renewals_before = service_.requests_to("POST", kRenew).size();
    TickRun headless;
    // Starts as an error, so a tick that never assigned its result would fail the assertion below.
    Result<json> ui = fail("not run");
    {
      std::jthread desktop([&] { ui = worker_tick_blocking(app, edges); });
      std::jthread command_line([&] { headless = run(); });
    }
    EXPECT_EQ(service_.requests_to("POST", kRenew).size() - renewals_before, 1u) << label;
    ASSERT_TRUE(ui) << ui.error();
    // Only a demand to pair again is ruled out here, for either tick; the round does not require
    // one particular status.
    EXPECT_NE((*ui)["status"], "re_pair_required") << label << ": " << ui->dump();
    EXPECT_NE(headless.reply["status"], "re_pair_required") << label << ": " << headless.text;
    expect_credential_usable(label);
  }
  // Still usable for work: a tick claims.
  store_switch(true);
  EXPECT_EQ(run().reply["status"], "available_idle");
}

TEST_F(WorkerCredentialCli, RepliesEchoedIntoTheResultFileNeverCarryTheToken) {
  const std::string secret = token();
  // The token without its prefix. Searching for this part finds the whole token as well as a copy
  // that lost its prefix.
  const std::string secret_part = secret.substr(worker_token_prefix().size());
  const auto expect_no_token = [&](const TickRun& r, const std::string& what) {
    // An empty text would pass the search below without proving anything.
    EXPECT_FALSE(r.text.empty()) << what;
    EXPECT_EQ(r.text.find(secret_part), std::string::npos) << what << ": " << r.text;
  };

  service_.enqueue("POST", kClaim, Reply::json(500, {{"error", "Bearer " + secret}}));
  TickRun r = run();
  EXPECT_EQ(r.reply["status"], "claim_http");
  // The whole string becomes null, not just the token inside it, and its key stays.
  EXPECT_EQ(r.reply["body"], (json{{"error", nullptr}}));
  expect_no_token(r, "claim 500");

  // The token alone, nested, without the word bearer before it.
  service_.enqueue("POST", kClaim, Reply::json(503, {{"detail", {{"seen", "credential " + secret}}}, {"retry", 5}}));
  r = run();
  // Only the text that held the token is lost: the nesting and the neighbouring number 5 come
  // through.
  EXPECT_EQ(r.reply["body"], (json{{"detail", {{"seen", nullptr}}}, {"retry", 5}}));
  expect_no_token(r, "claim 503");

  const auto job = [](const std::string& id) {
    return json{{"job_id", id}, {"selected_gpu_uuid", Scenario::default_gpu().uuid}, {"fencing_token", 7}};
  };
  model_.queue_job(job("job-e2e-cred-01"), "BLENDER-v401 fixture scene");
  // Only the completion is answered from the queue; the claim and the input still come from the
  // model, so the job runs through to its last request.
  service_.enqueue("POST", job_api_path("job-e2e-cred-01", "complete"),
                   Reply::json(200, {{"receipt_id", "rcpt-1"}, {"note", "issued to Bearer " + secret}}));
  r = run();
  EXPECT_EQ(r.reply["status"], "complete") << r.text;
  expect_no_token(r, "completion 200");
  // The receipt is still stored although another field of the same reply held the token.
  EXPECT_EQ(read_json(data() / "last-completed-job.json")["receipt_id"], "rcpt-1");

  model_.queue_job(job("job-e2e-cred-02"), "BLENDER-v401 fixture scene");
  service_.enqueue("POST", job_api_path("job-e2e-cred-02", "complete"),
                   Reply::json(409, {{"error", secret}}));
  r = run();
  EXPECT_EQ(r.reply["status"], "complete_rejected") << r.text;
  expect_no_token(r, "completion 409");

  model_.queue_job(job("job-e2e-cred-03"), "x");
  service_.enqueue("GET", job_api_path("job-e2e-cred-03", "input"),
                   Reply::json(404, {{"error", "Authorization " + secret}}));
  r = run();
  // A failure during the job is reported one level down, under "result", unlike the completion
  // statuses above.
  EXPECT_EQ(r.reply["result"]["status"], "input_failed") << r.text;
  expect_no_token(r, "input 404");
}

// The token in any encoding, from the service or from a render, reaches no file but
// the identity's token field and no request body.
TEST_F(WorkerCredentialCli, NoFormOfTheTokenReachesAFileOrARequest) {
  const std::string secret = token();
  const std::string random = secret.substr(worker_token_prefix().size());
  const auto expect_clean = [&](std::string_view text, const std::string& what) {
    EXPECT_EQ(test::token_forms_in(text, secret), std::vector<std::string>()) << what << ": " << text;
  };

  // A qualification id that carries the token is refused before it is stored.
  const std::string stored = read_file(identity_file());
  service_.enqueue("POST", kClaim,
                   Reply::json(200, {{"job", nullptr}, {"qualification_id", "Bearer " + secret}}));
  TickRun r = run("qualification");
  EXPECT_EQ(r.reply["status"], "available_idle") << r.text;
  EXPECT_EQ(r.reply["qualification_error"], "qualification_id_secret");
  EXPECT_EQ(r.reply["fqual_ref"], test::kFixtureFqualRef);
  // Compared byte for byte: the refused id must not cause even a harmless rewrite of the identity.
  EXPECT_EQ(read_file(identity_file()), stored);
  expect_clean(r.text, "qualification id");

  // Echo rows carrying it encoded, and split across three fields.
  const json rows{{"b64", test::base64_of(secret)},  {"b64url", test::base64_of("x" + secret, true)},
                  {"pct", test::percent_of(secret)}, {"u", test::u_escaped_of(secret)},
                  {"split_a", random.substr(0, 11)}, {"split_b", random.substr(11, 11)},
                  {"split_c", random.substr(22)}};
  // The split fields hold characters 0 to 10, 11 to 21 and 22 onward of the random part. The "x"
  // in front of the second base64 form shifts the three-byte groups, so its text differs from the
  // first.
  service_.enqueue("POST", kClaim, Reply::json(500, rows));
  r = run("claim-500");
  EXPECT_EQ(r.reply["status"], "claim_http") << r.text;
  expect_clean(r.text, "claim 500");

  // A render that prints it, and a completion answer that echoes it encoded.
  const std::string job_id = "job-e2e-cred-10";
  // The render prints the token plain and in base64, so it enters the log that is packed for
  // upload.
  env_.set_scenario(Scenario().blender({{"log_lines", {"Bearer " + secret, test::base64_of(secret)}}}));
  model_.queue_job(
      json{{"job_id", job_id}, {"selected_gpu_uuid", Scenario::default_gpu().uuid}, {"fencing_token", 7}},
      "BLENDER-v401 fixture scene");
  service_.enqueue("POST", job_api_path(job_id, "complete"),
                   Reply::json(200, {{"receipt_id", "rcpt-10"},
                                     {"note", test::percent_of(secret)},
                                     {"more", test::u_escaped_of(random)}}));
  r = run("job");
  EXPECT_EQ(r.reply["status"], "complete") << r.text;
  expect_clean(r.text, "job");
  EXPECT_EQ(read_json(data() / "last-completed-job.json")["receipt_id"], "rcpt-10");
  EXPECT_TRUE(fs::exists(data() / "device-evidence" / (job_id + ".json")));

  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string text = read_file(entry.path());
    // The one permitted place: the token is checked, then taken out, so the rest of the identity
    // is scanned like the other files.
    if (entry.path() == identity_file()) {
      json identity = json::parse(text);
      EXPECT_EQ(identity["token"], secret);
      identity.erase("token");
      text = identity.dump();
    }
    expect_clean(text, entry.path().string());
  }
  // Keeps the scan from passing on a nearly empty folder.
  EXPECT_GT(files, 3u);
  std::size_t zips = 0;
  for (const auto& request : service_.requests()) {
    // A zip's entries may be compressed, so a search of the raw body could miss the token; the
    // archive is unpacked and each entry scanned instead.
    if (request.header("content-type") != "application/zip") {
      expect_clean(request.body, request.method + " " + request.path);
      continue;
    }
    ++zips;
    test::write_file(env_.root() / "sent.zip", request.body);
    const auto entries = test::zip_entry_texts(env_.root() / "sent.zip", env_.root());
    // Without the log in the archive, the scan would say nothing about what the render printed.
    EXPECT_TRUE(entries.contains("render-log.txt"));
    for (const auto& [name, text] : entries) expect_clean(text, request.path + " " + name);
  }
  EXPECT_EQ(zips, 1u);
}

// A claimed job whose id or fencing token carries the token, the bearer header or the
// token prefix is refused: no form of the token in the data folder, the result file or a request but
// the identity's own token field and the bearer header.
TEST_F(WorkerCredentialCli, AJobWhoseIdsCarryTheTokenLeavesItNowhere) {
  const std::string secret = token();
  const std::string prefix(worker_token_prefix());
  test::Needles needles = test::token_forms(secret);
  // The third form holds no real token, only the prefix with made-up text, so the prefix has to be
  // searched for in its own right.
  needles.emplace_back("the token prefix", prefix);
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"the token", secret}, {"Bearer <token>", "Bearer " + secret}, {"the prefix", prefix + "planted-0001"}};
  int n = 0;
  for (const char* key : {"job_id", "attempt_id", "lease_id", "fencing_token"}) {
    for (const auto& [form, value] : forms) {
      const std::string label = std::string(key) + " as " + form;
      // Starts with a harmless id; the next line then plants the value under one key. When that
      // key is "job_id", the harmless id is overwritten.
      json job{{"job_id", "job-e2e-id-" + std::to_string(++n)}, {"selected_gpu_uuid", Scenario::default_gpu().uuid}};
      job[key] = value;
      model_.queue_job(job, "BLENDER-v401 fixture scene");
      const TickRun r = run("id-" + std::to_string(n));
      EXPECT_EQ(r.code, 1) << label;  // a refused claim answer fails the tick, as claim_http does
      EXPECT_EQ(r.reply["status"], "claim_id_secret") << label << ": " << r.text;
      EXPECT_EQ(test::needles_in(r.text, needles), std::vector<std::string>()) << label << ": " << r.text;
      EXPECT_EQ(test::data_folder_needles(data(), needles), std::vector<std::string>()) << label;
      EXPECT_EQ(test::request_needles(service_.requests(), needles), std::vector<std::string>()) << label;
    }
  }
  // Four keys times three forms: one claim for each run.
  EXPECT_EQ(service_.requests_to("POST", kClaim).size(), 12u);
  // No path names a job, so each one was refused before its input was fetched or anything about it
  // was reported.
  for (const auto& request : service_.requests())
    EXPECT_EQ(request.path.find("/jobs/"), std::string::npos) << request.path;
  EXPECT_TRUE(model_.failures().empty());
  EXPECT_FALSE(fs::exists(data() / "last-completed-job.json"));
}

// A claim answered 500 whose two fields hold the token together, neither alone, is
// echoed empty, whatever the keys: neither piece reaches the result file.
TEST_F(WorkerCredentialCli, ATokenSplitAcrossTwoFieldsReachesNoFile) {
  const std::string random = token().substr(worker_token_prefix().size());
  // With an odd length the second half is one character longer; together the halves always make
  // the whole random part.
  const std::string first = random.substr(0, random.size() / 2), second = random.substr(random.size() / 2);
  for (const auto& [label, body] : test::split_token_bodies(random)) {
    service_.enqueue("POST", kClaim, Reply::json(500, body));
    const TickRun r = run("split");
    EXPECT_EQ(r.reply["status"], "claim_http") << label << ": " << r.text;
    // The whole body is dropped here, whereas a token held in a single field costs only that
    // field.
    EXPECT_EQ(r.reply["body"], json::object()) << label << ": " << r.text;
    EXPECT_EQ(r.text.find(first), std::string::npos) << label << ": " << r.text;
    EXPECT_EQ(r.text.find(second), std::string::npos) << label << ": " << r.text;
  }
}

// A claim answered 500 with a mebibyte of short strings (as much as a reply may hold)
// is echoed, each text checked, and the tick ends well within the claim's own bound.
TEST_F(WorkerCredentialCli, AClaim500OfAMebibyteOfShortStringsEndsWithinTheClaimBound) {
  json errors = json::array();
  // Each text is 20 characters, 23 bytes with quotes and comma, so 45,000 of them make about
  // 1,035,000 bytes, between the two bounds asserted below.
  for (int i = 0; i < 45'000; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "frame %05d tile %02d.", i, i % 97);
    errors.push_back(text);
  }
  // Replaces an element instead of adding one, so the count stays 45,000.
  errors[17] = "Bearer " + token();
  const json body{{"errors", errors}};
  ASSERT_GE(body.dump().size(), 1'000'000u);
  ASSERT_LE(body.dump().size(), kMaxJsonReplyBytes);
  service_.enqueue("POST", kClaim, Reply::json(500, body));
  // The limit covers the whole process, start and result file included; a run that exceeds it is
  // killed and comes back with ended false.
  const TickRun r = run("big-claim-500", std::chrono::seconds(kClaimTimeoutSecs));
  ASSERT_TRUE(r.ended) << "the tick ran past the claim's bound";
  ASSERT_TRUE(r.reply.contains("body")) << r.text.substr(0, 400);
  EXPECT_EQ(r.reply["status"], "claim_http") << r.text.substr(0, 400);
  const json& echoed = r.reply["body"];
  ASSERT_TRUE(echoed.contains("errors") && echoed["errors"].is_array()) << r.text.substr(0, 400);
  ASSERT_EQ(echoed["errors"].size(), 45'000u);
  EXPECT_EQ(echoed["errors"][17], nullptr);
  // The last element, unchanged: 44,999 % 97 is 88. The token at index 17 cost no other text its
  // place.
  EXPECT_EQ(echoed["errors"][44'999], "frame 44999 tile 88.");
  EXPECT_EQ(r.text.find(token()), std::string::npos);
}

TEST_F(WorkerCredentialCli, AClaimedQualificationIdThatCannotBeSentIsNotBound) {
  const std::string before = read_file(identity_file());
  // A carriage return and line feed end a header line in HTTP, so this id cannot be sent as a
  // header value.
  service_.enqueue("POST", kClaim,
                   Reply::json(200, {{"job", nullptr}, {"qualification_id", "fq-new\r\nX-Evil: 1"}}));
  const TickRun r = run();
  // A bad id does not fail the tick: it still ends idle, names the error beside the status and
  // keeps the earlier reference.
  EXPECT_EQ(r.reply["status"], "available_idle") << r.text;
  EXPECT_EQ(r.reply["qualification_error"], "qualification_id_invalid");
  EXPECT_EQ(r.reply["fqual_ref"], test::kFixtureFqualRef);
  EXPECT_EQ(read_file(identity_file()), before);
}

}  // namespace
}  // namespace qfh
