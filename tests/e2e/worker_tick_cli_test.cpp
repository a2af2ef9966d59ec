// --worker-tick and --claim-only with the real binary against the worker model,
// the stand-ins, the fake Blender and a seeded runtime on a qualified node.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "base/digest.h"
#include "support/node_process.h"
#include "support/onboarding_fixtures.h"
#include "support/pairing_files.h"
#include "support/ready_node.h"
#include "support/runtime_fixtures.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/worker_model.h"
#include "support/worker_model_credentials.h"
#include "worker/claim.h"
#include "worker/job_api.h"
#include "worker/tick.h"

namespace qfh::worker_tick_cli_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::read_file;
using test::read_json;
using test::Reply;
using test::Scenario;

const std::string kJobId = "job-e2e-0001";
const std::string kClaim{kClaimPath};
const std::string kInput = job_api_path(kJobId, "input");
const std::string kComplete = job_api_path(kJobId, "complete");
const std::string kFail = job_api_path(kJobId, "fail");

// What one run of the binary left behind: its exit code, the JSON from its result file and its
// stderr. reply stays null when that file could not be parsed, and the tests print err next to it.
struct TickRun {
  int code = -1;
  json reply;
  std::string err;
};

// Each test gets its own sandbox, service double and qualified node. A test queues a job in the
// model or scripts a reply on the double, runs the real binary, then compares the result file, the
// requests the double recorded and the files in the data directory.
class WorkerTickCli : public ::testing::Test {
  public:
  void SetUp() override {
    // The model is put behind the double first, because preparing the node works against that
    // model.
    model_.attach(service_);
    auto ready = test::prepare_ready_node(env_.data_dir(), model_);
    ASSERT_TRUE(ready) << ready.error();
    identity_ = *ready;
    // Preparing the node leaves requests and program runs of its own. Both records are emptied
    // here because tests compare whole request lists and expect exactly one nvidia-smi run.
    service_.clear_record();
    env_.clear_log();
  }
  // A test also fails when a process started in its sandbox is still alive after the wait.
  void TearDown() override { EXPECT_TRUE(test::wait_until_none([&] { return env_.live_processes(); }).empty()); }

  void store_switch(bool on) { test::store_availability(env_.data_dir(), on); }
  fs::path data() const { return env_.data_dir(); }
  // Keys in extra replace the defaults or add to them. The fencing token is the number 7 here, and
  // the header checks expect it back as the text "7".
  json job(json extra = json::object()) const {
    json j{{"job_id", kJobId}, {"selected_gpu_uuid", Scenario::default_gpu().uuid}, {"fencing_token", 7}};
    j.update(extra);
    return j;
  }

  // The program with `args` and the result file `out` (the value of --availability first).
  TickRun run_with(const std::vector<std::string>& args, const fs::path& out) const {
    // Several runs in one test share tick.json. Without the removal, a run that wrote nothing
    // would be judged by the reply of the run before it.
    fs::remove(out);
    // The result path goes last, after any value of the mode: {"--availability", "off"} becomes
    // --availability off <root>/off.json.
    std::vector<std::string> argv = args;
    argv.push_back(out.string());
    const auto r =
        test::run_node({.args = argv,
                        .env = test::node_env(env_, data(), {"QUIBB_API_BASE=" + service_.origin()}),
                        .cwd = env_.root()});
    TickRun result{r.code, json(), r.err};
    // A result that is not JSON must not end the helper with an exception, since the exit code and
    // stderr are then what explains the run.
    try {
      result.reply = json::parse(read_file(out));
    } catch (const json::exception&) {
    }
    return result;
  }
  TickRun run(const std::string& mode = "--worker-tick") const {
    return run_with({mode}, env_.root() / "tick.json");
  }
  // A chunked 200 whose body of `bytes` bytes is generated while it is sent: the double
  // reads it from a pipe that a thread here fills, so no copy of it is held anywhere.
  Reply generated_chunked_input(std::uint64_t bytes) {
    const fs::path fifo = env_.root() / "input.fifo";
    // mkfifo refuses a path that already exists.
    fs::remove(fifo);
    if (::mkfifo(fifo.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
    // The thread owns copies of the path and the size, so it can go on after this function
    // returns. It starts before the reply is queued and waits for the double to open the pipe.
    feeder_ = std::jthread([fifo, bytes](std::stop_token stop) {
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);  // a reader gone gives EPIPE, not a signal
      int fd = -1;
      while (fd < 0 && !stop.stop_requested()) {  // until the double opens its end
        // Opening a pipe for writing with O_NONBLOCK fails at once while nobody reads it, so the
        // loop can notice a stop request. A blocking open would hang the join if the input were
        // never requested. The flag is cleared after the open, so that a full pipe makes write
        // wait instead of failing.
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, 0);
      std::string block(1 << 20, '\0');
      // Gives the block changing bytes: index 0 holds 7, index 1 holds 38, and index 9 holds 286
      // cut to 30.
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
      std::uint64_t left = bytes;
      while (left > 0) {
        // The last block may be short. For 536,870,913 bytes, 512 blocks of 1,048,576 leave 1
        // byte, so the final n is 1 when each write is taken whole.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        const ssize_t wrote = ::write(fd, block.data(), n);
        // A reader that stops early, as a node refusing an oversized input may, ends the feeding
        // here. After a partial write the next one starts at the top of the block again, so the
        // total length is exact but the pattern is not continuous.
        if (wrote <= 0) break;
        left -= static_cast<std::uint64_t>(wrote);
      }
      ::close(fd);
    });
    // The text body stays empty because body_file supplies the bytes. A chunked reply announces no
    // total length, so the size shows only as the data arrives.
    Reply reply = Reply::text(200, "", "application/octet-stream");
    reply.body_file = fifo;
    reply.chunked = true;
    reply.chunk_bytes = 1 << 20;
    return reply;
  }
  // Worker-API paths requested, in order.
  std::vector<std::string> api_paths() const {
    // Requests outside the worker API are left out, so the expected lists need to name only claim,
    // input, complete and fail.
    std::vector<std::string> paths;
    for (const auto& r : service_.requests())
      if (r.path.starts_with("/node/v1/worker/")) paths.push_back(r.method + " " + r.path);
    return paths;
  }

  test::StandinEnv env_;
  test::ServiceDouble service_;
  test::WorkerModel model_;
  // Initialised from service_.origin(), so it has to stay declared after service_.
  test::ScopedEnv base_{"QUIBB_API_BASE", service_.origin()};
  // The identity the prepared node was given; its token is what the Authorization header is
  // checked against.
  json identity_;
  std::jthread feeder_;  // declared last: stopped and joined before the double goes
};

// The whole successful path: claim, input, render and upload, then the archive's contents and the
// records the node keeps afterwards.
TEST_F(WorkerTickCli, RendersCompletesAndRecordsTheJob) {
  model_.queue_job(job(), "BLENDER-v401 fixture scene");
  const TickRun r = run();
  ASSERT_EQ(r.code, 0) << r.reply.dump(2) << r.err;
  EXPECT_EQ(r.reply["status"], "complete") << r.reply.dump(2);
  // The exact list also shows that no failure report was sent beside the completion.
  EXPECT_EQ(api_paths(), (std::vector<std::string>{"POST " + kClaim, "GET " + kInput, "POST " + kComplete}));

  const auto claim = service_.requests_to("POST", kClaim);
  ASSERT_EQ(claim.size(), 1u);
  EXPECT_EQ(claim[0].body, "");
  EXPECT_FALSE(claim[0].header("content-type"));
  const auto input = service_.requests_to("GET", kInput);
  ASSERT_EQ(input.size(), 1u);
  EXPECT_EQ(input[0].header("x-quibb-fencing-token"), "7");

  const auto completions = model_.completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].status, 200) << completions[0].problem;
  const auto& sent = completions[0].request;
  EXPECT_EQ(sent.header("content-type"), "application/zip");
  EXPECT_EQ(sent.header("x-quibb-rendered-file-count"), "1");
  EXPECT_EQ(sent.header("authorization"), "Bearer " + identity_["token"].get<std::string>());
  // These four headers have to follow one another directly in this order. The check finds the
  // first name, then compares the four names from there on, so another header in between would
  // fail it.
  const std::vector<std::string> order = {"x-quibb-attempt-id", "x-quibb-lease-id", "x-quibb-fencing-token",
                                          "x-quibb-rendered-file-count"};
  auto names = sent.header_names();
  auto first = std::find(names.begin(), names.end(), order[0]);
  ASSERT_NE(first, names.end());
  EXPECT_EQ(std::vector<std::string>(first, first + 4), order);
  EXPECT_EQ(sent.header("x-quibb-fencing-token"), "7");

  // Hash and size are worked out again from the body the service received, so the result must
  // describe the very bytes that were uploaded.
  const json& result = r.reply["result"];
  EXPECT_EQ(result["artifact_sha256"], sha256_hex(sent.body));
  EXPECT_EQ(result["artifact_bytes"], sent.body.size());
  EXPECT_EQ(result["rendered_file_count"], 1);
  // job() sets neither the attempt nor the lease id, so both are taken from the model's copy of
  // the job. Comparing the whole object also rules out further keys.
  EXPECT_EQ(r.reply["job"], (json{{"job_id", kJobId}, {"attempt_id", model_.jobs()[0].job["attempt_id"]},
                                  {"lease_id", model_.jobs()[0].job["lease_id"]}}));

  // The archive as the service reads it.
  test::write_file(env_.root() / "artifact.zip", sent.body);
  // Python's zipfile reads the archive independently of the code that wrote it. The script prints
  // each entry's metadata, the hash the manifest gives for its first frame, and the hash of the
  // frame actually packed.
  test::write_file(env_.root() / "zipcheck.py",
                   "import hashlib,json,sys,zipfile\n"
                   "z=zipfile.ZipFile(sys.argv[1])\n"
                   "m=json.loads(z.read('manifest.json'))\n"
                   "print(json.dumps({'names':[i.filename for i in z.infolist()],\n"
                   " 'types':[i.compress_type for i in z.infolist()],\n"
                   " 'dates':[list(i.date_time) for i in z.infolist()],\n"
                   " 'attrs':[i.external_attr for i in z.infolist()],\n"
                   " 'systems':[i.create_system for i in z.infolist()],\n"
                   " 'manifest_sha':m['frames'][0]['sha256'],\n"
                   " 'frame_sha':hashlib.sha256(z.read('output/frame_0001.png')).hexdigest()}))\n");
  const auto check = test::run_program("/usr/bin/python3", {(env_.root() / "zipcheck.py").string(),
                                                            (env_.root() / "artifact.zip").string()});
  // A missing manifest or frame makes the script fail, and its output would then not parse as
  // JSON.
  ASSERT_EQ(check.code, 0) << check.err;
  const json zip = json::parse(check.out);
  // The order counts too: infolist gives the entries as the archive's directory lists them.
  EXPECT_EQ(zip["names"], (json{"manifest.json", "job.json", "render-log.txt", "output/frame_0001.png"}));
  // In the ZIP format, method 8 is deflate.
  EXPECT_EQ(zip["types"], (json{8, 8, 8, 8}));
  // A fixed date keeps the time of packing out of the archive.
  for (const auto& d : zip["dates"]) EXPECT_EQ(d, (json{1980, 1, 1, 0, 0, 0}));
  // The upper 16 bits carry the Unix mode: 0x81A4 is octal 100644, a regular file that its owner
  // may write and others may read. Creator system 3 in the next check is Unix, which gives those
  // bits their meaning.
  for (const auto& a : zip["attrs"]) EXPECT_EQ(a, 0x81A40000u);
  for (const auto& s : zip["systems"]) EXPECT_EQ(s, 3);
  EXPECT_EQ(zip["manifest_sha"], zip["frame_sha"]);

  // The evidence kept on the node must name the same archive the service received.
  EXPECT_EQ(read_json(data() / "device-evidence" / (kJobId + ".json"))["output_sha256"], sha256_hex(sent.body));
  const json last = read_json(data() / "last-completed-job.json");
  EXPECT_EQ(last["job_id"], kJobId);
  EXPECT_EQ(last["receipt_id"], "rcpt-" + kJobId);
  EXPECT_EQ(last["receipt_verified"], true);
  EXPECT_EQ(last["usd_earned"], "12.34");
  // A successful job leaves the render proof at PASS; the "Blender exit 3" row expects FAIL in the
  // same field.
  EXPECT_EQ(read_json(data() / "blender-self-proof-evidence.json")["one_frame_smoke"]["result"], "PASS");
  // The job's working folder is gone once the job is complete, while the availability switch stays
  // on.
  EXPECT_FALSE(fs::exists(data() / "jobs" / kJobId));
  EXPECT_EQ(read_json(data() / "availability.json")["available"], true);
}

struct FailureCase {
  std::string label;
  json blender;                              // the fake Blender's scenario
  json job;                                  // queued, when not null
  std::function<void(test::ServiceDouble&)> script;  // scripted replies
  // The exit code does not simply follow success: a failed input or an unanswered completion ends
  // with 0, a failed render or a refused completion with 1.
  int code;
  json status;
  std::string reason_prefix;                 // result's reason, when given
  // An object is compared exactly. With null, the request paths still show whether a report went
  // out, and the "Blender exit 3" row checks its report by label because that text varies.
  json fail_body;                            // the failure report, or null for none
  std::vector<std::string> paths;            // the worker-API requests
};
// One row of the failure table per test, so each run of the binary has its own time limit.
std::vector<FailureCase> failure_cases(WorkerTickCli& t) {
  // Differs from the uuid job() selects while the row keeps the default GPU's name, so only the id
  // can give the mismatch away.
  const json other = "GPU-00000000-0000-0000-0000-000000000000";
  const auto none = [](test::ServiceDouble&) {};
  // Also used by the two rows whose input fails: they never render, but their requests are the
  // same claim, input and failure report.
  const std::vector<std::string> rendered = {"POST " + kClaim, "GET " + kInput, "POST " + kFail};
  // The first five rows change what the fake Blender does, the next four script a reply of the
  // service, and the last two queue a job id that stops the tick after its claim. The oversized
  // input has 536,870,913 bytes, which is 512 MiB plus one.
  const std::vector<FailureCase> cases = {
      {"CPU fallback", {{"log_lines", {"Falling back to CPU"}}}, t.job(), none, 1, "failed", "gpu_proof_cpu_fallback",
       {{"failure_code", "gpu_proof_failed"}, {"failure_reason", "gpu_proof_cpu_fallback"}}, rendered},
      {"another GPU", {{"devices", {{{"type", "CUDA"}, {"name", Scenario::default_gpu().name}, {"id", other}}}}},
       t.job(), none, 1, "failed", "gpu_proof_gpu_uuid_mismatch",
       {{"failure_code", "gpu_proof_failed"}, {"failure_reason", "gpu_proof_gpu_uuid_mismatch"}}, rendered},
      {"probe mangled on the way", {{"mangle_probe", true}}, t.job(), none, 1, "failed",
       "gpu_proof_blender_device_unreported",
       {{"failure_code", "gpu_proof_failed"}, {"failure_reason", "gpu_proof_blender_device_unreported"}}, rendered},
      {"Blender exit 3", {{"exit_code", 3}}, t.job(), none, 1, "failed", "BLENDER_JOB_FAILED runtime_ms=", nullptr,
       rendered},
      {"no frames", {{"frames", json::array()}}, t.job(), none, 1, "failed", "complete_payload_missing",
       {{"failure_code", "workload_failed"}, {"failure_reason", "complete_payload_missing"}}, rendered},
      {"input 404", json::object(), t.job(),
       [](test::ServiceDouble& s) { s.enqueue("GET", kInput, Reply::text(404, "<html>gone</html>", "text/html")); },
       0, "input_failed", "", {{"failure_code", "input_http_404"}, {"failure_reason", "input_failed"}}, rendered},
      {"chunked input one byte over the limit", json::object(), t.job(),
       [&t](test::ServiceDouble& s) { s.enqueue("GET", kInput, t.generated_chunked_input(536'870'913)); }, 0,
       "JOB_INPUT_TOO_LARGE", "", {{"failure_code", "JOB_INPUT_TOO_LARGE"}, {"failure_reason", "JOB_INPUT_TOO_LARGE"}},
       rendered},
      {"completion 409", json::object(), t.job(),
       [](test::ServiceDouble& s) { s.enqueue("POST", kComplete, Reply::json(409, {{"error", "stale_lease"}})); }, 1,
       "complete_rejected", "", nullptr, {"POST " + kClaim, "GET " + kInput, "POST " + kComplete}},
      {"completion unanswered", json::object(), t.job(),
       [](test::ServiceDouble& s) {
         Reply cut = Reply::text(200, std::string(100, 'x'));
         // The connection closes before the first byte of the answer, so the node cannot know
         // whether the completion was accepted. The row expects no failure report after it, since
         // that could contradict an accepted job.
         cut.close_after_bytes = 0;
         s.enqueue("POST", kComplete, cut);
       },
       0, "complete_ambiguous", "", nullptr, {"POST " + kClaim, "GET " + kInput, "POST " + kComplete}},
      {"credit id", json::object(), json{{"job_id", "credit-1234"}}, none, 0, "input_failed", "", nullptr,
       {"POST " + kClaim}},
      {"id with a slash", json::object(), json{{"job_id", "abc/defghij"}}, none, 1, "INVALID_JOB_ID", "", nullptr,
       {"POST " + kClaim}},
  };
  return cases;
}

// The parameter is a row number, not a row: parameters are made before any fixture exists, while
// the table needs the fixture for its jobs and its generated input.
class WorkerTickCliFailure : public WorkerTickCli, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(WorkerTickCliFailure, Row) {
  const std::vector<FailureCase> cases = failure_cases(*this);
  ASSERT_LT(GetParam(), cases.size());
  const FailureCase& c = cases[GetParam()];
  SCOPED_TRACE(c.label);
  env_.set_scenario(Scenario().blender(c.blender));
  model_.queue_job(c.job, "BLENDER-v401");
  service_.clear_record();
  c.script(service_);
  // Reports are counted from here, so the checks below concern only this run.
  const auto failures_before = model_.failures().size();
  // Removed first, so that a file found after the run can only have been written for the failed
  // job.
  fs::remove(data() / "last-completed-job.json");
  const TickRun r = run();
  EXPECT_EQ(r.code, c.code) << r.reply.dump(2) << r.err;
  EXPECT_EQ(r.reply["status"], c.status) << r.reply.dump(2);
  // Only the start is compared, because a reason such as "BLENDER_JOB_FAILED runtime_ms=" goes on
  // with a measured time.
  if (!c.reason_prefix.empty()) {
    EXPECT_TRUE(r.reply["result"].value("reason", "").starts_with(c.reason_prefix)) << r.reply.dump(2);
  }
  EXPECT_EQ(api_paths(), c.paths);
  const auto failures = model_.failures();
  if (c.fail_body.is_object()) {
    ASSERT_EQ(failures.size(), failures_before + 1);
    EXPECT_EQ(failures.back().body, c.fail_body);
    EXPECT_EQ(failures.back().request.header("x-quibb-fencing-token"), "7");
  } else if (c.label == "Blender exit 3") {
    ASSERT_EQ(failures.size(), failures_before + 1);
    EXPECT_EQ(failures.back().body["failure_code"], "workload_failed");
    EXPECT_TRUE(failures.back().body["failure_reason"].get<std::string>().starts_with("BLENDER_JOB_FAILED runtime_ms="));
    // A render that exits with an error also turns the stored proof to FAIL.
    EXPECT_EQ(read_json(data() / "blender-self-proof-evidence.json")["one_frame_smoke"]["result"], "FAIL");
  }
  EXPECT_FALSE(fs::exists(data() / "last-completed-job.json"));
  EXPECT_FALSE(fs::exists(data() / "jobs" / kJobId));
  test::write_state(self_proof_evidence_path(data()), test::fixture_evidence());
}

// Needed as a constant because the suite is instantiated without a fixture. It must equal the size
// of the table.
constexpr std::size_t kFailureRows = 11;
INSTANTIATE_TEST_SUITE_P(Rows, WorkerTickCliFailure, ::testing::Range<std::size_t>(0, kFailureRows));

// Fails when a row is added without raising kFailureRows; such a row would otherwise never run.
TEST_F(WorkerTickCli, EveryFailureRowRuns) { EXPECT_EQ(failure_cases(*this).size(), kFailureRows); }

// Four ticks on one node, each meeting a different scripted answer. The 401 comes last because it
// leaves the stored credential marked as revoked.
TEST_F(WorkerTickCli, InputFailureBodyAndClaimAnswers) {
  model_.queue_job(job(), "x");
  // A body that is not JSON appears in the result as an empty object, next to the real HTTP
  // status.
  service_.enqueue("GET", kInput, Reply::text(404, "not json"));
  TickRun r = run();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.reply["result"], (json{{"status", "input_failed"}, {"http", 404}, {"body", json::object()}}));

  // Here the error body is JSON and is passed on unchanged, and a failed claim exits with 1.
  service_.enqueue("POST", kClaim, Reply::json(500, {{"error", "boom"}}));
  r = run();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.reply["status"], "claim_http");
  EXPECT_EQ(r.reply["body"], (json{{"error", "boom"}}));

  // An answer without a job may still carry a qualification_id. The 7 shows up in the reply as
  // fqual_ref, but the identity file must stay as it was.
  const json before = read_json(data() / "worker-identity.json");
  service_.enqueue("POST", kClaim, Reply::json(200, {{"job", nullptr}, {"qualification_id", 7}}));
  r = run();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.reply["status"], "available_idle");
  EXPECT_EQ(r.reply["fqual_ref"], 7);
  EXPECT_EQ(read_json(data() / "worker-identity.json"), before);

  service_.enqueue("POST", kClaim, Reply::json(401, {{"error", "unauthorized"}}));
  r = run();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.reply["status"], "re_pair_required");
  EXPECT_EQ(read_json(data() / "credential-status.json")["state"], "credential_revoked");
}

TEST_F(WorkerTickCli, StoredSwitchOffClaimsNothing) {
  store_switch(false);
  // A job is waiting, so the empty request list shows that the switch held the claim back, not a
  // lack of work.
  model_.queue_job(job(), "x");
  const TickRun r = run();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.reply["status"], "qualified_unavailable") << r.reply.dump(2);
  EXPECT_TRUE(api_paths().empty());
}

// Another process turns availability off while a headless tick waits on its GPU
// query (after the tick read the stored switch at its start): no claim goes out.
TEST_F(WorkerTickCli, AvailabilityTurnedOffByAnotherProcessDuringATickSendsNoClaim) {
  const fs::path release = env_.root() / "release-gpu-query";
  env_.set_scenario(Scenario().nvidia_smi(test::Behaviour::held_until(release)));
  model_.queue_job(job(), "BLENDER-v401 fixture scene");
  // The tick runs on another thread so that this one can turn the switch off while the query is
  // held.
  auto tick = std::async(std::launch::async, [this] { return run(); });
  const bool querying = test::wait_until([&] { return !env_.runs_of("nvidia-smi").empty(); });
  TickRun off;
  if (querying) off = run_with({"--availability", "off"}, env_.root() / "off.json");
  // Written even when the query was never seen, since a held tick would keep get() waiting. The
  // assertion on querying comes after get() for the same reason: the future of std::async waits
  // for its task when it is destroyed.
  test::write_file(release, "");
  const TickRun r = tick.get();
  ASSERT_TRUE(querying);
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.reply["available"], false) << off.reply.dump(2);
  EXPECT_EQ(r.reply["status"], "qualified_unavailable") << r.reply.dump(2) << r.err;
  EXPECT_EQ(r.reply["may_claim"], false) << r.reply.dump(2);
  EXPECT_TRUE(service_.requests_to("POST", kClaim).empty());
}

// nvidia-smi never answers: the tick's one query ends at its bound and every later
// step takes that failure as the tick's answer (no second query, no claim).
TEST_F(WorkerTickCli, AHungGpuQueryIsAskedOnceATick) {
  env_.set_scenario(Scenario().nvidia_smi(test::Behaviour::hangs()));
  model_.queue_job(job(), "x");
  const TickRun r = run();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.reply["status"], "blocked_dependency") << r.reply.dump(2);
  EXPECT_EQ(r.reply["live_gpu_uuid"], "") << r.reply.dump(2);
  // SetUp emptied the log, so queries made while the node was prepared do not count.
  EXPECT_EQ(env_.runs_of("nvidia-smi").size(), 1u);
  EXPECT_TRUE(api_paths().empty());
}

// A job is queued and the stored switch is on, yet the mode answers qualified_unavailable and
// sends no request to the worker API.
TEST_F(WorkerTickCli, ClaimOnlyClaimsNothingInACommandLineProcess) {
  model_.queue_job(job(), "x");
  const TickRun ready = run("--claim-only");
  EXPECT_EQ(ready.code, 0);
  EXPECT_EQ(ready.reply, (json{{"may_claim", false}, {"ok", false}, {"onboarding_status", "qualified_unavailable"},
                               {"status", "qualified_unavailable"}}));
  EXPECT_TRUE(api_paths().empty());
  // The stored switch is a running desktop's: the mode keeps it on.
  EXPECT_EQ(read_json(data() / "availability.json")["available"], true);

  // Without the identity file the node counts as unpaired, and the reply carries just the error
  // and ok, with no status fields.
  fs::remove(data() / "worker-identity.json");
  const TickRun unpaired = run("--claim-only");
  EXPECT_EQ(unpaired.reply, (json{{"error", "not_paired"}, {"ok", false}}));
}

}  // namespace
}  // namespace qfh::worker_tick_cli_test
