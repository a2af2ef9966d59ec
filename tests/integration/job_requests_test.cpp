// The requests about one claimed job against the service double: the input
// download in both forms, the completion and the failure report, with their
// lease headers, limits and answers; and the record of the last completed job.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "capability/onboarding.h"
#include "core/secret_guard.h"
#include "support/onboarding_fixtures.h"
#include "support/pairing_files.h"
#include "support/secret_scan.h"
#include "support/service_double.h"
#include "support/test_env.h"
#include "worker/completion.h"
#include "worker/job_api.h"
#include "worker/job_input.h"
#include "worker/job_outcome.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::read_file;
using test::read_json;
using test::Reply;
using test::write_file;

// The job id carries a space on each side on purpose: the expected paths below use the bare
// "abcdefgh", so a completion or failure report built from this job reaches them only if the id is
// trimmed first. The fencing token is a number here and is expected as the text "7" in its header.
const json kJob{{"job_id", " abcdefgh "}, {"attempt_id", "att-1"}, {"lease_id", "lease-1"}, {"fencing_token", 7}};
const std::string kInput = job_api_path("abcdefgh", "input");
const std::string kComplete = job_api_path("abcdefgh", "complete");
const std::string kFail = job_api_path("abcdefgh", "fail");

// The order is part of the contract, because tests compare this list with the received names as
// whole vectors. The first six entries describe the worker and the last three the lease; the
// completion test relies on that split when it inserts a name at index 6.
std::vector<std::string> worker_and_lease_names() {
  return {"authorization",    "x-quibb-worker-id", "x-quibb-worker-implementation", "x-quibb-worker-version",
          "x-quibb-renderer", "x-quibb-gpu-uuid",  "x-quibb-attempt-id",            "x-quibb-lease-id",
          "x-quibb-fencing-token"};
}

// Header names of a request without the transport's own (host, accept, length, ...).
std::vector<std::string> node_header_names(const test::RecordedRequest& r) {
  std::vector<std::string> names;
  // Dropping the transport's names leaves the rest in the order received, so a missing, extra or
  // reordered header fails the comparison.
  for (const auto& n : r.header_names())
    if (n != "host" && n != "accept" && n != "content-length" && n != "transfer-encoding") names.push_back(n);
  return names;
}

// Each test gets its own data folder holding a stored worker identity, and its own service double
// that the API base variable points to. Member order matters: service_ has to exist before base_
// reads its origin, and base_ is undone before service_ goes away. Tests of the unpaired case
// delete the identity file themselves.
class JobRequests : public ::testing::Test {
 protected:
  void SetUp() override { test::write_state(worker_identity_path(dir_.path()), identity_); }
  AppDataDirFn app() const {
    // The path is captured by value, so the returned function does not depend on the fixture
    // object.
    return [p = dir_.path()]() -> Result<fs::path> { return p; };
  }
  fs::path input_path() const { return dir_.path() / "jobs" / "abcdefgh" / "job.blend"; }
  fs::path status_path() const { return dir_.path() / "credential-status.json"; }
  std::string worker() const { return identity_["worker_id"].get<std::string>(); }

  test::TempDir dir_;
  test::ServiceDouble service_;
  test::ScopedEnv base_{"QUIBB_API_BASE", service_.origin()};
  test::ScopedEnv data_{"QUIBB_FH_DATA_DIR", std::nullopt};
  json identity_ = test::fixture_identity();
};

TEST_F(JobRequests, DownloadStreamsTheInputUnderTheLease) {
  service_.enqueue("GET", kInput, Reply::text(200, "BLENDER-v401 bytes", "application/octet-stream"));
  ASSERT_TRUE(download_job_input(app(), "abcdefgh", lease_headers(kJob), input_path()));
  EXPECT_EQ(read_file(input_path()), "BLENDER-v401 bytes");
  const auto requests = service_.requests_to("GET", kInput);
  ASSERT_EQ(requests.size(), 1u);
  // This is an exact match, so the download may add no header beyond the worker and lease ones.
  EXPECT_EQ(node_header_names(requests[0]), worker_and_lease_names());
  EXPECT_EQ(requests[0].header("x-quibb-fencing-token"), "7");
  EXPECT_EQ(requests[0].header("x-quibb-lease-id"), "lease-1");
  EXPECT_EQ(requests[0].body, "");
}

// Each case must fail with its own code and leave no input file behind. The stored credential
// status is then checked separately, since it follows the HTTP status and not whether the download
// succeeded.
TEST_F(JobRequests, DownloadFailures) {
  struct Case {
    std::string label;
    Reply reply;
    std::string error;
    bool status_file_after;
  } cases[] = {
      {"403 marks the credential revoked", Reply::json(403, {{"error", "forbidden"}}), "input_http_403", true},
      {"404", Reply::json(404, {{"error", "gone"}}), "input_http_404", false},
      {"206 is not 200", Reply::text(206, "part"), "input_http_206", false},
      {"declared one byte over the limit", [] {
         Reply r = Reply::text(200, "short");
         // 512 MiB is 536,870,912 bytes, so this declares one more. Only five bytes are really
         // sent, which means the refusal has to come from the declared length.
         r.declared_length = 536'870'913;
         return r;
       }(), "JOB_INPUT_TOO_LARGE", false},
      {"closed mid-body", [] {
         Reply r = Reply::text(200, std::string(10'000, 'b'));
         // Only 100 of the 10,000 bytes arrive. A body cut short is reported with the same code as
         // one over the limit, so that code alone does not prove the input was large.
         r.close_after_bytes = 100;
         return r;
       }(), "JOB_INPUT_TOO_LARGE", false},
  };
  for (const auto& c : cases) {
    // The status file is written again for every case because an earlier one may have removed or
    // rewritten it. Its starting state differs from the one a 403 writes, so "left alone" and
    // "rewritten" can be told apart.
    write_file(status_path(), R"({"state": "re_pair_required"})");
    service_.enqueue("GET", kInput, c.reply);
    auto downloaded = download_job_input(app(), "abcdefgh", lease_headers(kJob), input_path());
    ASSERT_FALSE(downloaded) << c.label;
    EXPECT_EQ(downloaded.error(), c.error) << c.label;
    EXPECT_FALSE(fs::exists(input_path())) << c.label;
    // Any 2xx answer clears the stored status; 401/403 rewrite it; other codes leave it.
    if (c.error == "input_http_403") {
      EXPECT_EQ(read_json(status_path())["state"], "credential_revoked") << c.label;
    } else if (c.reply.status >= 200 && c.reply.status < 300) {
      // This covers the 206 and both 200 cases: the download failed, yet the service accepted the
      // credential, so the stored status is cleared.
      EXPECT_FALSE(fs::exists(status_path())) << c.label;
    } else {
      EXPECT_EQ(read_json(status_path())["state"], "re_pair_required") << c.label;
    }
  }
}

// The reply is held for 3000 ms while the last argument sets a much shorter limit of 1. The exact
// error text is left open; it must only differ from the HTTP status codes and the size code, and
// no file may remain.
TEST_F(JobRequests, DownloadStallIsATransportFailure) {
  Reply stall = Reply::text(200, "late");
  stall.stall = std::chrono::milliseconds(3000);
  service_.enqueue("GET", kInput, stall);
  auto downloaded = download_job_input(app(), "abcdefgh", lease_headers(kJob), input_path(), 1);
  ASSERT_FALSE(downloaded);
  EXPECT_FALSE(downloaded.error().starts_with("input_http_"));
  EXPECT_NE(downloaded.error(), "JOB_INPUT_TOO_LARGE");
  EXPECT_FALSE(fs::exists(input_path()));
}

// The single count at the end covers all four calls, so each refusal has to happen before anything
// is sent. The identity file is removed last because the earlier calls need to get past the
// pairing check to show their own errors.
TEST_F(JobRequests, DownloadRefusalsSendNothing) {
  EXPECT_EQ(download_job_input(app(), "credit-1234", lease_headers(kJob), input_path()).error(), "path_forbidden");
  // The upper-case form is refused like the lower-case one, so the check on the id cannot depend
  // on letter case.
  EXPECT_EQ(download_job_input(app(), "DEBIT-12345", lease_headers(kJob), input_path()).error(), "path_forbidden");
  // A line break inside a header value could start a new header on the wire, so the value is
  // refused instead of being sent.
  EXPECT_EQ(download_job_input(app(), "abcdefgh", lease_headers(json{{"lease_id", "a\r\nb"}}), input_path()).error(),
            "header_value_invalid");
  fs::remove(worker_identity_path(dir_.path()));
  EXPECT_EQ(download_job_input(app(), "abcdefgh", lease_headers(kJob), input_path()).error(), "not_paired");
  EXPECT_EQ(service_.request_count(), 0u);
}

// This form takes the identity as an argument and returns the bytes in memory. On failure its
// error holds three parts: a code, the HTTP status and the answer's JSON body.
TEST_F(JobRequests, FetchHoldsTheInputOrTheAnswer) {
  service_.enqueue("GET", kInput, Reply::text(200, "in memory"));
  EXPECT_EQ(fetch_job_input(identity_, "abcdefgh", lease_headers(kJob)).value(), "in memory");

  service_.enqueue("GET", kInput, Reply::text(500, "<html>oops</html>", "text/html"));
  auto html = fetch_job_input(identity_, "abcdefgh", lease_headers(kJob));
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().error, "input_http_500");
  EXPECT_EQ(html.error().http, 500);
  // A body that is not JSON becomes an empty object, so callers can look up fields without first
  // checking what kind of answer came.
  EXPECT_EQ(html.error().body, json::object());

  service_.enqueue("GET", kInput, Reply::json(404, {{"error", "gone"}}));
  auto gone = fetch_job_input(identity_, "abcdefgh", lease_headers(kJob));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().body, (json{{"error", "gone"}}));

  // The headless form leaves the credential status alone.
  service_.enqueue("GET", kInput, Reply::json(403, {{"error", "forbidden"}}));
  EXPECT_EQ(fetch_job_input(identity_, "abcdefgh", lease_headers(kJob)).error().error, "input_http_403");
  // The fixture never creates the status file, so its absence shows the 403 wrote nothing;
  // download_job_input records a revoked credential for the same answer.
  EXPECT_FALSE(fs::exists(status_path()));

  Reply declared = Reply::text(200, "short");
  declared.declared_length = 536'870'913;
  service_.enqueue("GET", kInput, declared);
  EXPECT_EQ(fetch_job_input(identity_, "abcdefgh", lease_headers(kJob)).error().error, "JOB_INPUT_TOO_LARGE");
  EXPECT_EQ(fetch_job_input(identity_, "credit-1234", lease_headers(kJob)).error().error, "path_forbidden");

  // A refusal's status counts, however long a body it declares.
  Reply refused = Reply::text(500, "short");
  // 600 MiB is above the 512 MiB input limit, so testing the size before the status would give
  // JOB_INPUT_TOO_LARGE here instead of input_http_500.
  refused.declared_length = 600ull * 1024 * 1024;
  service_.enqueue("GET", kInput, refused);
  auto big_refusal = fetch_job_input(identity_, "abcdefgh", lease_headers(kJob));
  ASSERT_FALSE(big_refusal);
  EXPECT_EQ(big_refusal.error().error, "input_http_500");
  EXPECT_EQ(big_refusal.error().http, 500);
  EXPECT_EQ(big_refusal.error().body, json::object());
}

// A completion taken with a 17 MiB answer is complete, and its record is written.
TEST_F(JobRequests, CompletionOverTheReplyCapStillRecordsTheJob) {
  // 17 MiB is one more than the 16 MiB reply cap. The job is already accepted at this point, so
  // losing the answer's body must not turn it into a failure.
  service_.enqueue("POST", kComplete, Reply::text(200, std::string(17 * 1024 * 1024, ' ')));
  const json result = complete_job(app(), kJob, "PK zip bytes", 1);
  EXPECT_EQ(result, (json{{"status", "complete"}, {"body", json::object()}}));
  (void)write_last_completed_job(dir_.path(), "abcdefgh", result, worker());
  const json written = read_json(last_job_record_path(dir_.path()));
  EXPECT_EQ(written["job_id"], "abcdefgh");
}

// Both completion answers are echoed into the result: one whose two fields hold the
// token together (neither alone) is echoed as an empty body.
TEST_F(JobRequests, CompletionAnswersSplittingTheTokenAreNotEchoed) {
  // The prefix is cut off first, so the split bodies are built from the rest of the token alone.
  const std::string random = test::fixture_token().substr(worker_token_prefix().size());
  for (const auto& [label, body] : test::split_token_bodies(random)) {
    for (const std::uint16_t status : {std::uint16_t{200}, std::uint16_t{409}}) {
      service_.enqueue("POST", kComplete, Reply::json(status, body));
      // Only the body is withheld; the status, and for the 409 its HTTP code, still reach the
      // caller.
      const json expected = status == 200 ? json{{"status", "complete"}, {"body", json::object()}}
                                          : json{{"status", "complete_rejected"}, {"http", 409}, {"body", json::object()}};
      EXPECT_EQ(complete_job(app(), kJob, "PK zip bytes", 1), expected) << label << " " << status;
    }
  }
}

// Only 200 counts as complete. Any other status in the table, even 201, gives complete_rejected
// with the HTTP code and whatever JSON body could be kept.
TEST_F(JobRequests, CompletionRequestAndAnswers) {
  struct Case {
    std::string label;
    Reply reply;
    json expected;
  } cases[] = {
      {"200 JSON", Reply::json(200, {{"receipt", {{"id", "rcpt-1"}}}}),
       {{"status", "complete"}, {"body", {{"receipt", {{"id", "rcpt-1"}}}}}}},
      {"200 HTML", Reply::text(200, "<html>ok</html>", "text/html"), {{"status", "complete"}, {"body", json::object()}}},
      {"201", Reply::json(201, {{"a", 1}}), {{"status", "complete_rejected"}, {"http", 201}, {"body", {{"a", 1}}}}},
      {"409 JSON", Reply::json(409, {{"error", "stale_lease"}}),
       {{"status", "complete_rejected"}, {"http", 409}, {"body", {{"error", "stale_lease"}}}}},
      // The status decides; a body past the cap is dropped and counts as none.
      {"200 over 16 MiB", Reply::text(200, std::string(16 * 1024 * 1024 + 1, ' ')),
       {{"status", "complete"}, {"body", json::object()}}},
      {"409 over 16 MiB", Reply::text(409, std::string(16 * 1024 * 1024 + 1, ' ')),
       {{"status", "complete_rejected"}, {"http", 409}, {"body", json::object()}}},
  };
  for (const auto& c : cases) {
    // Clearing the record for each case lets the size check below count this case's request alone,
    // which also shows that a rejected completion is not sent again.
    service_.clear_record();
    service_.enqueue("POST", kComplete, c.reply);
    EXPECT_EQ(complete_job(app(), kJob, "PK zip bytes", 1), c.expected) << c.label;
    const auto sent = service_.requests_to("POST", kComplete);
    ASSERT_EQ(sent.size(), 1u) << c.label;
    EXPECT_EQ(sent[0].body, "PK zip bytes");
    std::vector<std::string> names = worker_and_lease_names();
    // Index 6 is the first lease header, so the content type is expected between the worker
    // headers and the lease headers, and the file count after them all.
    names.insert(names.begin() + 6, "content-type");
    names.push_back("x-quibb-rendered-file-count");
    EXPECT_EQ(node_header_names(sent[0]), names) << c.label;
    EXPECT_EQ(sent[0].header("content-type"), "application/zip");
    EXPECT_EQ(sent[0].header("x-quibb-rendered-file-count"), "1");
  }
  // The headless twin sends the same request with the identity it is given.
  service_.enqueue("POST", kComplete, Reply::json(200, json::object()));
  EXPECT_EQ(complete_job_cli(identity_, kJob, "zip", 3)["status"], "complete");
  // The last request is the one to read, because the record still holds the final table case.
  EXPECT_EQ(service_.requests_to("POST", kComplete).back().header("x-quibb-rendered-file-count"), "3");

  // An artifact held open is sent from its descriptor, whole, whatever its name now holds.
  const fs::path zip = dir_.path() / "artifact.zip";
  // The length is 3,145,745 bytes, an odd number, so sending in even-sized blocks leaves a short
  // last piece that must not be lost.
  std::string archive(3 * 1024 * 1024 + 17, 'z');
  archive.replace(0, 2, "PK");
  test::write_file(zip, archive);
  const int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // On POSIX systems an unlinked file stays readable through a descriptor that is still open, so a
  // sender that reopened the path would fail here.
  fs::remove(zip);
  service_.enqueue("POST", kComplete, Reply::json(200, json::object()));
  EXPECT_EQ(complete_job_cli(identity_, kJob, ArtifactBody::of_file(fd, archive.size()), 1)["status"], "complete");
  const auto sent = service_.requests_to("POST", kComplete).back();
  EXPECT_EQ(sent.body, archive);
  EXPECT_EQ(sent.header("content-type"), "application/zip");
}

// A completion counts as sent (the folder marked reported) only when its whole body went
// out: an answer that came before that is a rejection, never a sent report.
TEST_F(JobRequests, CompletionIsSentOnlyWhenItsWholeBodyWentOut) {
  // The archive is 16 MiB and two bytes long, so that an early answer can arrive while much of it
  // is still unsent.
  const std::string archive = "PK" + std::string(16 * 1024 * 1024, 'z');
  for (const bool before_body : {true, false}) {
    for (const bool headless : {false, true}) {
      SCOPED_TRACE(std::string(before_body ? "answered before the body" : "answered after it") +
                   (headless ? ", headless" : ""));
      Reply reply = Reply::json(500, json{{"error", "busy"}});
      reply.before_body = before_body;
      service_.enqueue("POST", kComplete, reply);
      int sent = 0;
      // The callback counts its calls, so being told twice would fail as surely as not being told.
      const auto told = [&] { ++sent; };
      const json result = headless ? complete_job_cli(identity_, kJob, archive, 1, kCompletionTimeoutSecs, told)
                                   : complete_job(app(), kJob, archive, 1, kCompletionTimeoutSecs, told);
      EXPECT_EQ(result["status"], "complete_rejected");
      EXPECT_EQ(result["http"], 500);
      // Status and HTTP code are the same in both orders; only this count tells them apart. With
      // before_body the callback must stay silent, otherwise it runs exactly once.
      EXPECT_EQ(sent, before_body ? 0 : 1);
    }
  }
}

TEST_F(JobRequests, CompletionWithoutAnAnswer) {
  // Seven characters are too few for a job id, while the eight of "abcdefgh" pass. The result has
  // no error field, and nothing is sent.
  EXPECT_EQ(complete_job(app(), json{{"job_id", "abcdefg"}}, "zip", 1), (json{{"status", "INVALID_JOB_ID"}}));
  EXPECT_EQ(service_.request_count(), 0u);
  {
    // The override lasts for this block only, and the double's address is back afterwards. Nothing
    // is expected to listen on port 1 of the loopback address, so the connection fails without an
    // HTTP answer.
    test::ScopedEnv nowhere{"QUIBB_API_BASE", "http://127.0.0.1:1"};
    const json refused = complete_job(app(), kJob, "zip", 1);
    // Without an answer the result is neither complete nor rejected, and the caller gets the
    // transport's error text along with it.
    EXPECT_EQ(refused["status"], "complete_ambiguous");
    EXPECT_FALSE(refused["error"].get<std::string>().empty());
    EXPECT_EQ(complete_job_cli(identity_, kJob, "zip", 1)["status"], "complete_ambiguous");
  }
  fs::remove(worker_identity_path(dir_.path()));
  // A missing identity is also reported as ambiguous, with its own error. Only the form that reads
  // the stored identity is checked, since the headless one is handed its identity.
  EXPECT_EQ(complete_job(app(), kJob, "zip", 1), (json{{"status", "complete_ambiguous"}, {"error", "not_paired"}}));
}

TEST_F(JobRequests, FailureReportBodyHeadersAndRefusals) {
  report_job_failure(app(), kJob, "BLENDER_JOB_FAILED runtime_ms=12", "workload_failed");
  // This job has no lease fields, and the report still goes out; the attempt header then reads as
  // empty.
  report_job_failure_cli(identity_, json{{"job_id", "abcdefgh"}}, "wrong_workload", "wrong_workload");
  const auto sent = service_.requests_to("POST", kFail);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[0].body),
            (json{{"failure_code", "workload_failed"}, {"failure_reason", "BLENDER_JOB_FAILED runtime_ms=12"}}));
  EXPECT_EQ(sent[0].header("x-quibb-fencing-token"), "7");
  EXPECT_EQ(sent[1].header("x-quibb-attempt-id"), "");
  EXPECT_EQ(json::parse(sent[1].body), (json{{"failure_code", "wrong_workload"}, {"failure_reason", "wrong_workload"}}));

  // The two reports above are cleared so that the zero at the end covers only the refusals: a
  // short id, a forbidden id, a line break in the lease id and a missing identity.
  service_.clear_record();
  report_job_failure(app(), json{{"job_id", "abcdefg"}}, "r", "c");
  report_job_failure(app(), json{{"job_id", "credit-1234"}}, "r", "c");
  report_job_failure_cli(identity_, json{{"job_id", "abcdefgh"}, {"lease_id", "a\nb"}}, "r", "c");
  fs::remove(worker_identity_path(dir_.path()));
  report_job_failure(app(), kJob, "r", "c");
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(JobRequests, LastCompletedJobRecord) {
  const fs::path record = last_job_record_path(dir_.path());
  (void)write_last_completed_job(dir_.path(), "abcdefgh",
                           json{{"status", "complete"},
                                {"body", {{"receipt", {{"id", "rcpt-9"}, {"verified", true}}}, {"earned_cents", 1234}}}},
                           worker());
  // The record is kept as the baseline: each write below that must change nothing is compared with
  // it as a whole.
  const json written = read_json(record);
  EXPECT_EQ(written["receipt_id"], "rcpt-9");
  // The amount is stored as text in dollars, so 1234 cents becomes "12.34".
  EXPECT_EQ(written["usd_earned"], "12.34");

  (void)write_last_completed_job(dir_.path(), "abcdefgh", json{{"status", "complete_rejected"}, {"http", 409}}, worker());
  // A rejected completion is no completed job, so the earlier record stays.
  EXPECT_EQ(read_json(record), written);
  (void)write_last_completed_job(dir_.path(), "abcdefgh",
                           json{{"status", "complete"}, {"body", {{"receipt_id", "Bearer " + test::fixture_token()}}}},
                           worker());
  // A receipt id containing the worker token stops the whole write, so the old record remains and
  // no partial one replaces it.
  EXPECT_EQ(read_json(record), written);

  // A job of another worker than the stored identity's, or of none, records nothing.
  for (const std::string other : {"another-worker", ""}) {
    // The call still reports success when it skips the write, so a caller cannot learn from the
    // result whether a record was made.
    EXPECT_TRUE(write_last_completed_job(dir_.path(), "ijklmnop", json{{"status", "complete"}}, other));
    EXPECT_EQ(read_json(record), written);
  }
  (void)write_last_completed_job(dir_.path(), "ijklmnop", json{{"status", "complete"}}, worker());
  // The same job with the matching worker does replace the record, which shows that the worker id
  // alone held back the writes in the loop.
  EXPECT_EQ(read_json(record)["job_id"], "ijklmnop");
}

}  // namespace
}  // namespace qfh
