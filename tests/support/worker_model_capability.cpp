// Capability route of the worker model: accepts the capability report of a worker
// whose credential is in force and keeps it for the test to read back.

#include "support/worker_model_capability.h"

#include "core/http.h"
#include "support/worker_model.h"

namespace qfh::test {

using nlohmann::json;

namespace {

constexpr std::string_view kReportSchema = "quibb.worker-capability-report.v1";

json report_json(const ModelCapabilityReport& r) {
  return json{{"worker_id", r.worker_id}, {"status", r.status}, {"body", r.body}, {"report", r.report}};
}

// Only the presence of the "blender" member counts, whatever its value. A missing or non-object
// "proofs" gives false.
bool has_blender_proof(const json& report) {
  const auto proofs = report.find("proofs");
  return proofs != report.end() && proofs->is_object() && proofs->contains("blender");
}

}  // namespace

void WorkerModel::add_capability_routes() {
  add_route("POST", "/node/v1/worker/capability", [this](const RecordedRequest& request) {
    const auto token = bearer_token(request);
    ModelWorker* worker = token ? find_worker_by_token_locked(*token) : nullptr;
    if (!worker || worker->credential.revoked) return error_reply(401, "unauthorized");
    const auto body = json_body(request);
    // The null default makes a missing schema, or one that is no string, compare unequal instead
    // of throwing.
    if (!body || !body->is_object() || body->value("schema", json()) != kReportSchema)
      return error_reply(400, "invalid_capability_report");
    // A report without a worker_id also ends here with 403, since null differs from the id.
    if (body->value("worker_id", json()) != worker->worker_id) return error_reply(403, "worker_mismatch");

    bool first = true;
    // Only accepted reports are stored, so refused ones do not count as the first. Accepted
    // reports from workers A, B, A are answered 201, 201, 200.
    for (const auto& r : capability_reports_)
      if (r.worker_id == worker->worker_id) first = false;
    // The raw text is kept beside the parsed form, so a test can compare the exact bytes sent.
    ModelCapabilityReport accepted{worker->worker_id, request.body, *body, first ? 201 : 200};
    capability_reports_.push_back(accepted);
    return Reply::json(accepted.status,
                       json{{"accepted", true},
                            {"worker_id", worker->worker_id},
                            {"verification_state", has_blender_proof(*body) ? "VERIFIED" : "UNVERIFIED"}});
  });

  add_route("GET", std::string(kCapabilityReportsControlPath), [this](const RecordedRequest&) {
    json reports = json::array();
    for (const auto& r : capability_reports_) reports.push_back(report_json(r));
    return Reply::json(200, json{{"reports", reports}});
  });
}

std::vector<ModelCapabilityReport> WorkerModel::capability_reports() const {
  std::lock_guard lock(mutex_);
  return capability_reports_;
}

Result<json> fetch_capability_reports(const std::string& origin) {
  HttpRequest request;
  request.method = "GET";
  // The path starts with a slash, so origin should end without one.
  request.url = origin + std::string(kCapabilityReportsControlPath);
  request.timeout_secs = 5;
  auto response = http_send(request);
  if (!response) return fail(response.error());
  if (response->status != 200) return fail("capability reports refused: " + response->body);
  try {
    // A missing "reports" member throws from at() and reaches the same catch as malformed JSON, so
    // both come back as an error text.
    return json::parse(response->body).at("reports");
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace qfh::test
