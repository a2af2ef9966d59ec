// The whole benchmark in-process: the stand-ins' WSL (this host in a sandbox) with
// the fake Blender, the stateful worker model as the service, data and cache
// folders whose paths hold a blank.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "availability/availability.h"
#include "capability/onboarding.h"
#include "capability/publish.h"
#include "capability/selfproof.h"
#include "core/flags.h"
#include "core/state_files.h"
#include "gpu_bench/gates.h"
#include "gpu_bench/run.h"
#include "gpu_bench/session.h"
#include "identity/record.h"
#include "job_runtime/runtime.h"
#include "support/runtime_fixtures.h"
#include "support/secret_scan.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/worker_model.h"
#include "support/worker_model_credentials.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

class BenchRun : public testing::Test {
 public:
  BenchRun() { model_.attach(service_); }

  // The data folder has to exist before pairing writes the identity into it. The ASSERTs stop the
  // setup at the first failure, before an error result is dereferenced.
  void SetUp() override {
    fs::create_directories(data_dir_);
    auto paired = test::pair_node_with_model(data_dir_, model_);
    ASSERT_TRUE(paired) << paired.error();
    identity_ = *paired;
    test::seed_runtime(data_dir_);
    auto cache = runtime_archive_cache_path();
    ASSERT_TRUE(cache) << cache.error();
    // This form of copy_file throws when the target exists or its folder does not, so the cache
    // folder must be there and must not yet hold the archive.
    fs::copy_file(test::fixture_archive("good"), *cache);
    // Whatever pairing and setup recorded is dropped, so the counts in the tests cover the run
    // alone.
    service_.clear_record();
    env_.clear_log();
  }

  // There are two layers of failure. A failed Result ends the run without a reply, as with an
  // identity that cannot be bound; a failed render or a service refusal is a good Result whose
  // JSON holds the stage or error. Tests therefore check the Result first.
  Result<json> run() { return bench_v6_run(worker_identity_path(data_dir_)); }
  // Reads the file again on each call. identity_ is the copy from pairing and does not show what a
  // run has written since, such as fqual_ref.
  json stored_identity() { return json::parse(test::read_file(worker_identity_path(data_dir_))); }

  // Members are built in this order and destroyed in reverse. data_dir_ and the folder variables
  // are derived from env_.root(), so env_ has to come first.
  test::StandinEnv env_;
  fs::path data_dir_ = env_.root() / "data dir";
  test::ScopedEnv data_var_{"QUIBB_FH_DATA_DIR", data_dir_.string()};
  test::ScopedEnv local_{"LOCALAPPDATA", (env_.root() / "local app").string()};
  // Unset, so a value in the caller's environment cannot send the run to another distribution; the
  // passing test expects Ubuntu.
  test::ScopedEnv distro_{"QUIBB_BENCH_WSL_DISTRO", std::nullopt};
  test::ServiceDouble service_;
  test::WorkerModel model_;
  // Declared after service_ because it needs the origin of a service that already exists.
  test::ScopedEnv base_{"QUIBB_API_BASE", service_.origin()};
  json identity_;
};

TEST_F(BenchRun, QualifiesPublishesAndKeepsTheTokenToTheIdentity) {
  auto reply = run();
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ((*reply)["ok"], true) << reply->dump(2);
  EXPECT_EQ((*reply)["stage"], "submitted");
  EXPECT_EQ((*reply)["reason"], "Blender qualified");
  EXPECT_EQ((*reply)["capability_published"], true);
  // Qualifying is not the same as being available: after a pass the node is qualified but may not
  // claim work yet.
  EXPECT_EQ((*reply)["onboarding_status"], "qualified_unavailable");
  EXPECT_EQ((*reply)["may_claim"], false);
  ASSERT_TRUE((*reply)["qualification_id"].is_string());
  // The id the service gave must be the same in the reply and in the identity on disk.
  EXPECT_EQ(stored_identity()["fqual_ref"], (*reply)["qualification_id"]);
  // Without the C++ escapes this is \\wsl.localhost\Ubuntu\, the form in which Windows reaches a
  // file inside the distribution.
  EXPECT_TRUE((*reply)["bundle"].get<std::string>().starts_with("\\\\wsl.localhost\\Ubuntu\\"));

  const auto submissions = model_.bench_submissions();
  ASSERT_EQ(submissions.size(), 1u);
  EXPECT_EQ(submissions[0].status, 201);
  EXPECT_EQ(submissions[0].members, (std::vector<std::string>{"submission-manifest.json", "submission-payload.tar"}));
  EXPECT_TRUE(submissions[0].file_name.ends_with(".submission.tar.zst"));

  const auto uploads = service_.requests_to("POST", kBenchSubmissionsPath);
  ASSERT_EQ(uploads.size(), 1u);
  std::vector<std::string> names = uploads[0].header_names();
  // Keeps the bearer header and the service's own x-quibb- headers and drops transport headers
  // such as content-type. The comparison below then fixes both the set of names and their order.
  std::erase_if(names, [](const std::string& n) {
    return !n.starts_with("x-quibb-") && n != "authorization";
  });
  EXPECT_EQ(names, (std::vector<std::string>{"authorization", "x-quibb-worker-implementation",
                                             "x-quibb-worker-version", "x-quibb-benchmark-session-id",
                                             "x-quibb-benchmark-challenge", "x-quibb-gpu-uuid"}));
  EXPECT_THAT(uploads[0].header("content-type").value_or(""), HasSubstr("multipart/form-data; boundary="));

  const auto reports = model_.capability_reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports.back().report["proofs"].contains("blender"));
  const json evidence = json::parse(test::read_file(data_dir_ / "blender-self-proof-evidence.json"));
  EXPECT_THAT(evidence.dump(), HasSubstr("PASS"));

  // No shell in WSL, and the token in no argument and no sandbox file but the identity.
  const std::string token = identity_["token"];
  for (const auto& args : env_.wsl_runs()) {
    // wsl.exe passes what follows -- to the default shell, which would expand it; --exec starts
    // the program directly.
    EXPECT_THAT(args, testing::Not(testing::Contains("--")));
    for (const auto& a : args) EXPECT_THAT(a, testing::Not(HasSubstr(token)));
  }
  for (const auto& entry : fs::recursive_directory_iterator(env_.root())) {
    // The identity is the one file that has to hold the token, so it is left out of the search.
    if (!entry.is_regular_file() || entry.path() == worker_identity_path(data_dir_)) continue;
    // Files above 4'194'304 bytes are skipped, which keeps the scan from loading large archives
    // into memory.
    if (entry.file_size() > 4 * 1024 * 1024) continue;
    EXPECT_THAT(test::read_file(entry.path()), testing::Not(HasSubstr(token))) << entry.path();
  }
}

// The cases run one after another on the same fixture, so what one leaves in model_ or on disk is
// there for the next. That makes their order and the reset at the end of the loop matter.
TEST_F(BenchRun, VerdictsAndServiceFailures) {
  struct Case {
    std::string name;
    std::function<void(BenchRun&)> prepare;
    std::string stage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"session answered 200",
       [](BenchRun& t) {
         // The queued reply is used once, ahead of the model's own answer; the later cases get a
         // working session again.
         t.service_.enqueue("POST", std::string(kBenchSessionsPath),
                            test::Reply::json(200, {{"session", {{"benchmark_session_id", "x"}}}}));
       },
       "session", "session"},
      {"queued",
       [](BenchRun& t) {
         // A submission that is only queued is no failure: the run still ends at stage
         // "submitted".
         t.model_.set_bench_verdict(201, {{"submission", {{"state", "QUEUED"}}}});
       },
       "submitted", ""},
      {"capability 500",
       [](BenchRun& t) {
         // The capability report follows the accepted submission, so the stage stays "submitted"
         // and just the error tells that publishing failed.
         t.service_.enqueue("POST", std::string(kCapabilityPath), test::Reply::json(500, {{"e", 1}}));
       },
       "submitted", "capability_publish_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(*this);
    auto reply = run();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["stage"], c.stage) << reply->dump(2);
    // An empty error in the table means the member is not checked.
    if (!c.error.empty()) {
      EXPECT_EQ((*reply)["error"], c.error);
    }
    // set_bench_verdict stays in force until changed. Without this reset the capability case would
    // still meet the QUEUED verdict of the case before it.
    model_.set_bench_verdict(201, {{"submission", {{"state", "VERIFIED"}, {"qualification_id", "fq-again"}}}});
  }
}

// A verdict whose state is the bearer header: a rejection whose reply, like every file
// but the identity, holds no form of the token.
TEST_F(BenchRun, AVerdictStateCarryingTheTokenReachesNoReplyAndNoFile) {
  const std::string token = identity_["token"];
  model_.set_bench_verdict(201, {{"submission", {{"state", "Bearer " + token}}}});
  auto reply = run();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["stage"], "submission_rejection") << reply->dump(2);
  // The value is dropped as a whole, not masked. On a non-const object operator[] yields null for
  // a missing member too, so this holds whether the reply has a null state or none.
  EXPECT_EQ((*reply)["state"], nullptr);
  EXPECT_EQ(test::token_forms_in(reply->dump(), token), std::vector<std::string>()) << reply->dump(2);
  EXPECT_EQ(test::data_folder_needles(data_dir_, test::token_forms(token)), std::vector<std::string>());
}

TEST_F(BenchRun, SlowPassesProveTheGpuByTheirFirstMeasuredFrame) {
  // Passes of 150 s each as Blender reports them, and a run step that takes 11 minutes
  // on the run's clock: the evidence names the first measured frame, not the step.
  json scenario = test::Scenario().to_json();
  // "all" gives the same duration to every pass, so the first measured frame takes 150 s.
  scenario["blender"] = {{"all", {{"seconds", 150}}}};
  test::write_file(env_.scenario_dir() / "scenario.json", scenario.dump());
  auto ticks = std::make_shared<int>(0);
  // The first reading is the clock's zero and each later one is 11 minutes further on, without
  // waiting. The counter is shared, so copies of the clock advance the same number and the test
  // can read it afterwards.
  const BenchClock clock = [ticks] {
    return std::chrono::steady_clock::time_point{} + std::chrono::minutes(11) * (*ticks)++;
  };

  auto reply = bench_v6_run(worker_identity_path(data_dir_), clock);
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ((*reply)["ok"], true) << reply->dump(2);
  EXPECT_EQ((*reply)["capability_published"], true) << reply->dump(2);
  // Exactly two readings, 0 and 11 minutes, so the step seems to last 660 s. A third reading would
  // change the length this test relies on.
  EXPECT_EQ(*ticks, 2);

  const json evidence = json::parse(test::read_file(data_dir_ / "blender-self-proof-evidence.json"));
  // 150 s become 150'000 ms. Had the step been used, the value would be 660'000, longer than the
  // 600'500 that the next test shows to be out of bounds.
  EXPECT_EQ(evidence["one_frame_smoke"], (json{{"result", "PASS"}, {"bounded", true}, {"duration_ms", 150'000}}));
  // Checked against the identity as it is on disk now, since the run has rewritten it after
  // pairing.
  EXPECT_TRUE(self_proof_valid(stored_identity(), evidence));
  EXPECT_EQ(connect_gpu_status(data_dir_)["benchmark_verified"], true);
}

TEST_F(BenchRun, FirstMeasuredFrameOverTheBoundProvesNothing) {
  json scenario = test::Scenario().to_json();
  // 600.5 s is 600'500 ms. The three measured passes get the same length, so the result does not
  // depend on which of them is taken.
  scenario["blender"] = {{"measured-1", {{"seconds", 600.5}}}, {"measured-2", {{"seconds", 600.5}}},
                         {"measured-3", {{"seconds", 600.5}}}};
  test::write_file(env_.scenario_dir() / "scenario.json", scenario.dump());
  auto reply = run();
  ASSERT_TRUE(reply) << reply.error();
  // The benchmark itself still qualifies; what falls away is the self-proof, and with it the
  // published capability.
  ASSERT_EQ((*reply)["ok"], true) << reply->dump(2);
  EXPECT_EQ((*reply)["capability_published"], false);
  const json evidence = json::parse(test::read_file(data_dir_ / "blender-self-proof-evidence.json"));
  // The render did succeed, so the result stays PASS. "bounded" alone carries the refusal, and a
  // reader of the evidence has to check both members.
  EXPECT_EQ(evidence["one_frame_smoke"], (json{{"result", "PASS"}, {"bounded", false}, {"duration_ms", 600'500}}));
  EXPECT_EQ(connect_gpu_status(data_dir_)["benchmark_verified"], false);
}

// The kit's printed bundle path is checked against this run's work folder and the
// file on its descriptor; whatever else the path names is never sent.
TEST_F(BenchRun, OnlyTheKitsOwnBundleIsSent) {
  WriteErrors went_on;
  // The steps of a run are called one by one here, so each case can hand submit_bench_bundle a
  // path of its own. One context and one session serve the whole table.
  auto context = prepare_bench_run(worker_identity_path(data_dir_), went_on);
  ASSERT_TRUE(context) << (context.error().reply ? context.error().reply->dump() : context.error().error);
  auto session = open_bench_session(*context);
  ASSERT_TRUE(session);
  const fs::path home = env_.distro_home();
  const fs::path outside = env_.root() / "elsewhere";
  fs::create_directories(outside);
  // "outside bytes" is the marker the loop below looks for in the recorded requests; "bundle
  // bytes" marks content that may be sent.
  test::write_file(outside / "plain.zst", "outside bytes");
  // A name of the accepted form, as the first case proves, so a refusal under this name comes from
  // the place or the kind of the file.
  const std::string name = "FHBENCH-V6-20260101T000000Z-abcdef.submission.tar.zst";
  const std::string token = identity_["token"];

  struct Case {
    std::string label;
    // Lays out the files for the stamp and gives the bundle path the kit prints.
    std::function<std::string(const fs::path& work)> prepare;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"the kit's own file",
       [&](const fs::path& work) {
         // The control case. It shows that the stamp, the layout and the name are acceptable, so
         // the refusals below are due to what each case changes.
         fs::create_directories(work);
         test::write_file(work / name, "bundle bytes");
         return (work / name).string();
       },
       true},
      {"hard link to the identity",
       [&](const fs::path& work) {
         fs::create_directories(work);
         // The path is exactly the expected one and leads to a regular file, yet its content is
         // the identity with the token. The path alone cannot reveal this; the file's own data
         // can, for instance a link count of at least 2.
         fs::create_hard_link(worker_identity_path(data_dir_), work / name);
         return (work / name).string();
       },
       false},
      {"work folder a link to a folder outside",
       [&](const fs::path& work) {
         fs::create_directories(outside / "linked");
         test::write_file(outside / "linked" / name, "outside bytes");
         fs::create_directories(work.parent_path());
         // The printed text is the expected path, but the work folder itself leads elsewhere. Only
         // looking at the folder on disk tells this from the first case.
         fs::create_directory_symlink(outside / "linked", work);
         return (work / name).string();
       },
       false},
      {"kit folder a link to a folder outside",
       [&](const fs::path& work) {
         const fs::path kit = home / ".quibb/framehopper/bench-v6/kit";
         const fs::path real_kit = home / ".quibb/framehopper/bench-v6/kit.real";
         // The rename needs the kit folder to exist, as it does after the cases above. The bundle
         // is written through the link and has permitted content, so the refusal is for the linked
         // parent folder; the end of the loop puts the folder back.
         fs::rename(kit, real_kit);
         fs::create_directory_symlink(real_kit, kit);
         fs::create_directories(work);
         test::write_file(work / name, "bundle bytes");
         return (work / name).string();
       },
       false},
      {"an outside path of the same shape",
       [&](const fs::path& work) {
         // Ends in kit, the same work folder name and the same file name, so a check of the path's
         // tail alone would accept it.
         const fs::path elsewhere = outside / "kit" / work.filename();
         fs::create_directories(elsewhere);
         test::write_file(elsewhere / name, "outside bytes");
         return (elsewhere / name).string();
       },
       false},
      {"final component a link",
       [&](const fs::path& work) {
         fs::create_directories(work);
         // Folder and name are right and just the last step is a link; opening it without care
         // would read plain.zst.
         fs::create_symlink(outside / "plain.zst", work / name);
         return (work / name).string();
       },
       false},
      {"a climb out of the work folder",
       [&](const fs::path& work) {
         fs::create_directories(work);
         // Steps up and back down, so once normalised it equals the expected path. It is the path
         // as printed that is refused.
         return (work / ".." / work.filename() / name).string();
       },
       false},
      {"a backslash in the name",
       [&](const fs::path& work) {
         fs::create_directories(work);
         // One backslash after escaping. Linux allows it in a file name, so the file really exists
         // and the name is what is refused; in the Windows form of the path a backslash separates
         // folders.
         const std::string odd = "FHBENCH-V6-20260101T000000Z-abc\\ef.submission.tar.zst";
         test::write_file(work / odd, "bundle bytes");
         return (work / odd).string();
       },
       false},
      {"a line feed in the name",
       [&](const fs::path& work) {
         fs::create_directories(work);
         // Linux allows a line feed in a name as well, so here too the file exists and the refusal
         // is about the name.
         const std::string odd = "FHBENCH-V6-20260101T000000Z-abc\nef.submission.tar.zst";
         test::write_file(work / odd, "bundle bytes");
         return (work / odd).string();
       },
       false},
      {"a folder in the bundle's place",
       [&](const fs::path& work) {
         // Creates the name itself as a folder: right place and right name, but not a regular
         // file.
         fs::create_directories(work / name);
         return (work / name).string();
       },
       false},
  };
  int stamp_seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this the upload of the first case would still be counted in the cases after it.
    service_.clear_record();
    // Gives each case its own work folder: the first stamp is 20260101T000010000Z, the tenth
    // 20260101T000019000Z. Starting at 10 keeps the number at two digits.
    const std::string stamp = "20260101T0000" + std::to_string(10 + stamp_seq++) + "000Z";
    const fs::path work = home / ".quibb/framehopper/bench-v6/kit" / ("work-fh-" + stamp);
    const std::string printed = c.prepare(work);
    auto reply = submit_bench_bundle(*context, *session, stamp, printed);
    // A refused bundle is a reply with an error member, not a failed Result.
    ASSERT_TRUE(reply) << reply.error();
    const auto uploads = service_.requests_to("POST", kBenchSubmissionsPath);
    if (c.sent) {
      ASSERT_EQ(uploads.size(), 1u);
      EXPECT_THAT(uploads[0].body, HasSubstr("bundle bytes"));
      EXPECT_NE((*reply)["error"], "bench_bundle_refused");
    } else {
      EXPECT_TRUE(uploads.empty());
      EXPECT_EQ((*reply)["error"], "bench_bundle_refused") << reply->dump();
      EXPECT_EQ((*reply)["session_id"], session->benchmark_session_id);
    }
    // Looks at the body of each recorded request, not just the uploads, so content leaking by
    // another route would show as well.
    for (const auto& request : service_.requests()) {
      EXPECT_THAT(request.body, testing::Not(HasSubstr(token))) << request.path;
      EXPECT_THAT(request.body, testing::Not(HasSubstr("outside bytes"))) << request.path;
    }
    const fs::path kit = home / ".quibb/framehopper/bench-v6/kit";
    // Undoes the kit link. remove deletes the link and not the folder behind it, and the real
    // folder then takes its name back. Left in place, the link would make the later cases fail for
    // the wrong reason.
    if (fs::is_symlink(kit)) {
      fs::remove(kit);
      fs::rename(home / ".quibb/framehopper/bench-v6/kit.real", kit);
    }
  }
}

TEST_F(BenchRun, RenderFailureKeepsItsEvidence) {
  json scenario = test::Scenario().to_json();
  scenario["blender"] = {{"measured-1", {{"exit", 1}}}};
  test::write_file(env_.scenario_dir() / "scenario.json", scenario.dump());
  auto reply = run();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["error"], "run_benchmark") << reply->dump(2);
  EXPECT_TRUE((*reply)["work_dir"].get<std::string>().starts_with("work-fh-"));
  EXPECT_THAT((*reply)["output"].get<std::string>(), HasSubstr("FAIL:MISSING_ARTIFACT"));
  // The failure is stored as evidence too, so a failed render leaves a record on disk although
  // nothing is submitted.
  EXPECT_THAT(test::read_file(data_dir_ / "blender-self-proof-evidence.json"), HasSubstr("FAIL"));
  EXPECT_TRUE(model_.bench_submissions().empty());
}

// The identity's GPU sync that cannot be written does not stop the run: its reply
// names the failure.
TEST_F(BenchRun, GpuSyncThatCannotBeWrittenIsInTheReply) {
  ASSERT_FALSE(identity_.contains("fqual_ref"));  // only an unqualified identity follows the GPU
  json scenario = test::Scenario().to_json();
  scenario["blender"] = {{"measured-1", {{"exit", 1}}}};  // the run ends before the bind rewrites the identity
  test::write_file(env_.scenario_dir() / "scenario.json", scenario.dump());
  // A folder that is not empty can neither be opened as a file for writing nor removed by a plain
  // remove.
  fs::create_directories(data_dir_ / "worker-identity.json.new" / "in-the-way");  // the rewrite's temporary
  auto reply = run();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["error"], "run_benchmark") << reply->dump(2);
  ASSERT_TRUE(reply->contains("gpu_uuid_error")) << reply->dump(2);
  // Just that there is a text is checked, because its wording may come from the operating system.
  EXPECT_FALSE((*reply)["gpu_uuid_error"].get<std::string>().empty());
}

// Evidence that cannot be written, after a pass or a failed render, is named in the
// run's reply; the run answers as it would have.
TEST_F(BenchRun, EvidenceThatCannotBeWrittenIsInTheReply) {
  for (const bool render_fails : {false, true}) {
    SCOPED_TRACE(render_fails ? "render fails" : "passes");
    json scenario = test::Scenario().to_json();
    if (render_fails) scenario["blender"] = {{"measured-1", {{"exit", 1}}}};
    test::write_file(env_.scenario_dir() / "scenario.json", scenario.dump());
    // The folder has the evidence file's own name and holds an entry, so no file can be renamed
    // over it.
    fs::create_directories(data_dir_ / "blender-self-proof-evidence.json" / "in-the-way");
    auto reply = run();
    ASSERT_TRUE(reply) << reply.error();
    if (render_fails) {
      EXPECT_EQ((*reply)["error"], "run_benchmark") << reply->dump(2);
    }
    // operator[] gives null when the member is missing, which the is_object check catches. The
    // contains check then has to precede the lookup, since a const json may not be indexed by a
    // missing key.
    const json& errors = (*reply)["record_errors"];
    ASSERT_TRUE(errors.is_object()) << reply->dump(2);
    ASSERT_TRUE(errors.contains("blender-self-proof-evidence.json")) << reply->dump(2);
    EXPECT_FALSE(errors["blender-self-proof-evidence.json"].get<std::string>().empty());
    fs::remove_all(data_dir_ / "blender-self-proof-evidence.json");
  }
}

TEST_F(BenchRun, FailedBindPublishesNothing) {
  // A folder that cannot be removed stands where the rewrite is staged.
  fs::create_directories(data_dir_ / "worker-identity.json.new" / "held");
  auto reply = run();
  ASSERT_FALSE(reply);
  // The same obstacle as in the GPU sync test, but here the render passes and the run reaches the
  // bind, which ends it with a failed Result. No report follows, so the bind comes before
  // publishing.
  EXPECT_EQ(reply.error(), "identity_bind_failed");
  EXPECT_TRUE(model_.capability_reports().empty());
}

TEST_F(BenchRun, BlockingBodyIsSingleFlightAndWritesAvailabilityOff) {
  // Starts as on, so the off written by the run can be seen as a change.
  ASSERT_TRUE(write_availability(data_dir_, true));
  const AppDataDirFn shell = [this]() -> Result<fs::path> { return data_dir_; };
  // The test takes the flag itself to play a run in progress; the refused call must leave it set,
  // because it belongs to its holder.
  BENCH_IN_PROGRESS.store(true);
  auto busy = bench_blocking(shell);
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["error"], "bench_in_progress");
  EXPECT_EQ((*busy)["reason"], "Quibb Bench is already running.");
  EXPECT_TRUE(BENCH_IN_PROGRESS.load());  // still the holder's
  BENCH_IN_PROGRESS.store(false);

  std::atomic<bool> seen_off{false};
  std::atomic<bool> done{false};
  // bench_blocking keeps its caller until the run ends, so a second thread is needed to look in
  // while the flag is held. It polls every 5 ms, tries one competing call, then waits for the
  // availability write.
  std::thread watcher([&] {
    while (!done) {
      if (BENCH_IN_PROGRESS.load()) {
        auto second = bench_blocking(shell);  // refused at once while the first runs
        // Leaving early keeps seen_off false, so a second call that was not refused fails the
        // check after the join.
        if (!second || (*second)["error"] != "bench_in_progress") return;
        // The flag is taken just before the write: wait for the write while the run holds it.
        while (BENCH_IN_PROGRESS.load() && !seen_off) {
          seen_off = !read_availability_file(data_dir_);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto first = bench_blocking(shell);
  // Set before the join: if the run ended without the watcher seeing the flag, this is what lets
  // its loop finish.
  done = true;
  watcher.join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["ok"], true);
  EXPECT_TRUE(seen_off.load());
  EXPECT_FALSE(BENCH_IN_PROGRESS.load());

  // A failed run and an unresolvable data directory release the flag too.
  fs::remove(worker_identity_path(data_dir_));
  auto unpaired = bench_blocking(shell);
  ASSERT_TRUE(unpaired);
  EXPECT_EQ((*unpaired)["error"], "not_paired");
  EXPECT_FALSE(BENCH_IN_PROGRESS.load());
  // With the variable unset the folder has to come from the function passed in, and its error is
  // returned unchanged as a failed Result.
  test::ScopedEnv no_dir{"QUIBB_FH_DATA_DIR", std::nullopt};
  auto unresolved = bench_blocking([]() -> Result<fs::path> { return fail("app_data_missing"); });
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), "app_data_missing");
  EXPECT_FALSE(BENCH_IN_PROGRESS.load());
}

// The run goes on when its availability off cannot be stored, and its reply, a pass
// or a bench error alike, says the write failed.
TEST_F(BenchRun, BlockingBodyWhoseOffCannotBeStoredSaysSo) {
  const AppDataDirFn shell = [this]() -> Result<fs::path> { return data_dir_; };
  // The obstacle stays for both calls, so the passing reply and the not_paired reply each have to
  // carry the write error.
  fs::create_directories(data_dir_ / "availability.json" / "in-the-way");
  auto passed = bench_blocking(shell);
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_EQ((*passed)["ok"], true) << passed->dump(2);
  ASSERT_TRUE(passed->contains("availability_error")) << passed->dump(2);
  EXPECT_FALSE((*passed)["availability_error"].get<std::string>().empty());

  // Without an identity the run ends early, yet the error is still in the reply, so the off is
  // attempted before the pairing is checked.
  fs::remove(worker_identity_path(data_dir_));
  auto unpaired = bench_blocking(shell);
  ASSERT_TRUE(unpaired) << unpaired.error();
  EXPECT_EQ((*unpaired)["error"], "not_paired");
  ASSERT_TRUE(unpaired->contains("availability_error")) << unpaired->dump(2);
  EXPECT_FALSE(BENCH_IN_PROGRESS.load());
}

}  // namespace
}  // namespace qfh
