// Capability publication over real HTTP against the stateful worker model (and
// scripted answers queued on the double): the body and its digest, the record, the
// credential status, and the refusal of secret material before anything is sent.
#include "capability/publish.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/json_text.h"
#include "capability/report.h"
#include "core/http.h"
#include "identity/lifecycle.h"
#include "support/pairing_files.h"
#include "support/service_double.h"
#include "support/test_env.h"
#include "support/worker_model.h"
#include "support/worker_model_capability.h"
#include "support/worker_model_credentials.h"

namespace qfh::capability_publish_test {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::read_json;
using test::write_file;

constexpr std::string_view kPath = kCapabilityPath;
// The same instant as kReportedAt: 1'900'000'000 seconds after the epoch is 2030-03-17 17:46:40
// UTC. Change the two together.
constexpr std::uint64_t kNow = 1'900'000'000;
const std::string kReportedAt = "2030-03-17T17:46:40.000Z";
const GpuInfo k4090{"GPU-1", "NVIDIA GeForce RTX 4090", "24564 MiB", "552.22"};

// The evidence for k4090 under the id GPU-1. Its version 4.1.1, CUDA backend and 42'000 ms runtime
// also appear in the tick of BackfilledEvidenceIsPublished, which expects exactly this object
// back.
json pass_evidence() {
  return build_self_proof_evidence("4.1.1", "GPU-1", k4090.name, "CUDA", "PASS", true, 42'000);
}

// Each test gets a freshly paired node in its own folder and a service whose answers come from the
// model, unless a scripted one was queued first. The clock and the GPU query are replaced, so the
// body sent is predictable to the byte.
class PublishAgainstModel : public ::testing::Test {
 protected:
  PublishAgainstModel() { model_.attach(service_); }

  void SetUp() override {
    auto paired = test::pair_node_with_model(dir.path(), model_);
    ASSERT_TRUE(paired) << paired.error();
    identity_ = *paired;
    // Must equal the GPU id in pass_evidence(); the request's GPU header and the record's gpu_uuid
    // are expected to carry it too.
    identity_["gpu_uuid"] = "GPU-1";
    // Drops whatever pairing left in the double's record, so the request and connection counts in
    // the tests cover publication alone.
    service_.clear_record();
  }

  CapabilityPublishEdges edges() {
    CapabilityPublishEdges e;
    // Counting the calls lets a test tell stored evidence (0 calls) from evidence that had to be
    // built (1 call). The lambda holds the fixture's pointer, so the edges must not outlive the
    // test.
    e.gpu = [this] {
      ++gpu_calls_;
      return k4090;
    };
    // A fixed text here makes the report, and so its digest, the same on every run.
    e.now_text = [] { return kReportedAt; };
    e.now_unix = [] { return kNow; };
    return e;
  }
  Result<CapabilityPublishResult> publish() { return publish_capability(identity_, dir.path(), edges()); }
  void store_evidence(const json& e) { write_file(dir / "blender-self-proof-evidence.json", e.dump(2)); }
  fs::path record_path() const { return dir / "capability-publication.json"; }
  fs::path status_path() const { return dir / "credential-status.json"; }
  // The node's credential revoked at the service, as the revoke route does it.
  bool revoke_through_model() {
    HttpRequest request;
    request.url = service_.url(kRevokePath);
    request.headers = {{"authorization", "Bearer " + identity_["token"].get<std::string>()}};
    request.body = "{}";
    const auto answer = http_send(request);
    // The revocation is itself a request to the double; without this it would stay in the record
    // beside the publication.
    service_.clear_record();
    return answer && answer->status == 200;
  }
  void enqueue(int status) {
    // The queued answer is given in place of the model's, so a request answered this way never
    // shows up in capability_reports().
    service_.enqueue("POST", std::string(kPath), test::Reply::json(status, {{"e", 1}}));
  }

  test::TempDir dir;
  test::ServiceDouble service_;
  test::WorkerModel model_;
  // Declared after service_ because it needs the origin; members are destroyed in reverse, so the
  // variable is restored before the double goes away.
  test::ScopedEnv base_{"QUIBB_API_BASE", service_.origin()};
  json identity_;
  int gpu_calls_ = 0;
};

TEST_F(PublishAgainstModel, AcceptedReportWithProofIsRecordedWithTheDigestOfTheBodySent) {
  store_evidence(pass_evidence());
  // Planted so that its absence after the call proves a removal, not just that nobody wrote it.
  write_file(status_path(), R"({"state": "credential_revoked"})");

  const auto result = publish();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 201);
  EXPECT_TRUE(result->published);

  const auto requests = service_.requests_to("POST", kPath);
  ASSERT_EQ(requests.size(), 1u);
  const test::RecordedRequest& sent = requests[0];
  // The expected report is built apart from the call, with the name and version as literals: the
  // test fails if publication sends other values.
  const json expected_report =
      build_capability_report(identity_, pass_evidence(), kReportedAt, "quibb-framehopper", "0.1.14");
  EXPECT_EQ(sent.body, compact_json_text(expected_report));
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("authorization"), "Bearer " + identity_["token"].get<std::string>());
  EXPECT_EQ(sent.header("x-quibb-gpu-uuid"), "GPU-1");

  const json record = read_json(record_path());
  // Compares the whole object, so an extra or a missing field fails as well. The digest is taken
  // over the bytes the service received, not over a report serialised again.
  EXPECT_EQ(record, (json{{"capability_published", true},
                          {"worker_id", identity_["worker_id"]},
                          {"gpu_uuid", "GPU-1"},
                          {"verification_state", "VERIFIED"},
                          {"reported_at", kReportedAt},
                          {"report_sha256", sha256_hex(sent.body)},
                          {"published_unix", kNow}}));
  EXPECT_FALSE(fs::exists(status_path()));  // a 2xx clears the credential status
  EXPECT_EQ(gpu_calls_, 0);                 // the stored evidence needed no GPU query

  const auto reports = model_.capability_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].worker_id, identity_["worker_id"]);
  EXPECT_EQ(reports[0].status, 201);
  EXPECT_EQ(reports[0].report["proofs"]["blender"]["gpu_uuid"], "GPU-1");
  EXPECT_EQ(reports[0].body, sent.body);

  // A second publication is answered 200 and replaces the record.
  const auto again = publish();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, 200);
  EXPECT_TRUE(again->published);
  EXPECT_EQ(model_.capability_reports().size(), 2u);

  // The standalone double's view of the same reports.
  const auto fetched = test::fetch_capability_reports(service_.origin());
  ASSERT_TRUE(fetched) << fetched.error();
  ASSERT_EQ(fetched->size(), 2u);
  EXPECT_EQ((*fetched)[1]["status"], 200);
  EXPECT_EQ((*fetched)[0]["body"], sent.body);
}

TEST_F(PublishAgainstModel, ReportWithoutProofIsSentButNotRecorded) {
  json unbounded = pass_evidence();
  // One false flag inside otherwise passing evidence is enough to drop the proofs from the report.
  unbounded["one_frame_smoke"]["bounded"] = false;
  store_evidence(unbounded);
  const auto result = publish();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 201);
  // A 2xx alone does not count as published: the service answered 201, yet without a proof the
  // result says false and no record is made.
  EXPECT_FALSE(result->published);
  EXPECT_FALSE(fs::exists(record_path()));
  const auto reports = model_.capability_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].report.contains("proofs"));
}

TEST_F(PublishAgainstModel, ServerErrorWritesNothingAndKeepsTheOldRecord) {
  store_evidence(pass_evidence());
  write_file(record_path(), R"({"capability_published": true, "published_unix": 5})");
  write_file(status_path(), R"({"state": "re_pair_required"})");
  enqueue(500);
  const auto result = publish();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 500);
  EXPECT_FALSE(result->published);
  // Compared as raw text, so even a rewrite with the same JSON values would be noticed.
  EXPECT_EQ(read_file(record_path()), R"({"capability_published": true, "published_unix": 5})");
  EXPECT_EQ(read_file(status_path()), R"({"state": "re_pair_required"})");
  // A single request: a 500 is not retried within the call.
  EXPECT_EQ(service_.requests_to("POST", kPath).size(), 1u);
  EXPECT_TRUE(model_.capability_reports().empty());
}

TEST_F(PublishAgainstModel, RefusedCredentialIsRecordedAsRevoked) {
  store_evidence(pass_evidence());
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    // Without this the file left by the 401 round would satisfy the check of the 403 round.
    fs::remove(status_path());
    enqueue(status);
    const auto result = publish();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, status);
    EXPECT_FALSE(result->published);
    EXPECT_EQ(read_json(status_path())["state"], "credential_revoked");
    EXPECT_FALSE(fs::exists(record_path()));
  }
}

// Here the 401 comes from the model's own view of the credential, not from a queued answer.
TEST_F(PublishAgainstModel, ModelRefusesARevokedCredential) {
  store_evidence(pass_evidence());
  ASSERT_TRUE(revoke_through_model());
  const auto result = publish();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 401);
  EXPECT_EQ(read_json(status_path())["state"], "credential_revoked");
  EXPECT_TRUE(model_.capability_reports().empty());
}

TEST_F(PublishAgainstModel, SecretMaterialIsRefusedBeforeAnythingIsSent) {
  store_evidence(pass_evidence());
  write_file(status_path(), R"({"state": "credential_revoked"})");
  struct Case {
    const char* name;
    const char* key;
    std::string value;
  };
  // The mixed-case bearer shows that letter case does not matter. The byte 0xff can never occur in
  // UTF-8, and it is refused with the same code as the secrets.
  const std::vector<Case> cases = {
      {"bearer in the worker id", "worker_id", "w-1 BeArEr abc"},
      {"authorization in the node id", "node_id", "Authorization"},
      {"token prefix in the worker id", "worker_id", "qfhw_test_v1_leak"},
      {"invalid UTF-8 in the worker id", "worker_id", "w-\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so exactly one field is bad at a time.
    json identity = identity_;
    identity[c.key] = c.value;
    const auto result = publish_capability(identity, dir.path(), edges());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "capability_publication_secret");
  }
  // Checked after all the cases: not even a connection was opened, so the refusal comes before the
  // exchange.
  EXPECT_EQ(service_.connection_count(), 0u);
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_EQ(read_json(status_path())["state"], "credential_revoked");
}

// With no evidence file stored, the evidence is derived from the last worker tick and one GPU
// query, saved, and then sent.
TEST_F(PublishAgainstModel, BackfilledEvidenceIsPublished) {
  write_file(dir / "worker-tick.json", json{{"ok", true},
                                            {"result",
                                             {{"status", "complete"},
                                              {"backend", "CUDA"},
                                              {"blender", "Blender 4.1.1"},
                                              {"runtime_ms", 42'000},
                                              {"rendered_file_count", 3}}}}
                                           .dump());
  const auto result = publish();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->published);
  EXPECT_EQ(gpu_calls_, 1);
  // The saved file equals pass_evidence(): "Blender 4.1.1" became 4.1.1, the status "complete"
  // became PASS, and the GPU's id and name came from the query.
  EXPECT_EQ(read_json(dir / "blender-self-proof-evidence.json"), pass_evidence());
  EXPECT_EQ(model_.capability_reports().at(0).report["proofs"]["blender"]["gpu_model"], k4090.name);
}

TEST_F(PublishAgainstModel, FailedWriteOfTheRecordIsReported) {
  store_evidence(pass_evidence());
  // A file cannot be written over a directory, which makes the write fail whatever the user's
  // permissions are.
  fs::create_directories(record_path());  // a folder in the record's place
  const auto result = publish();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error(), "");
  // The service had already accepted the report when the local write failed, so an error from this
  // call does not mean that nothing was sent.
  EXPECT_EQ(model_.capability_reports().size(), 1u);
}

TEST(PublishTransport, FailedExchangeReturnsItsErrorAndWritesNothing) {
  test::TempDir dir;
  std::string origin;
  {
    // The inner scope destroys the double but keeps its origin, giving a well-formed address where
    // the connection fails.
    test::ServiceDouble closed;
    origin = closed.origin();
  }  // stopped: nothing listens on its port any more
  test::ScopedEnv base("QUIBB_API_BASE", origin);
  write_file(dir / "blender-self-proof-evidence.json", pass_evidence().dump());
  write_file(dir / "credential-status.json", R"({"state": "credential_revoked"})");
  const json identity{{"token", "qfhw_test_v1_x"}, {"worker_id", "w-1"}, {"gpu_uuid", "GPU-1"}};
  // No edges are passed, so this call runs with the defaults.
  const auto result = publish_capability(identity, dir.path());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error(), "");
  EXPECT_FALSE(fs::exists(dir / "capability-publication.json"));
  // No answer arrived, so nothing is known about the credential and the earlier status stays.
  EXPECT_TRUE(fs::exists(dir / "credential-status.json"));
}

}  // namespace
}  // namespace qfh::capability_publish_test
