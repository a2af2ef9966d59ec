/*
 * Sends an identity's capability report to the worker API and keeps a local record of an accepted
 * one, which the other functions test for publication and age. The report is built from the
 * self-proof evidence, screened for secrets, digested and posted; the answer's status goes to the
 * credential bookkeeping before success is judged. A record is written only for a 2xx answer to a
 * report with a Blender proof. A refusal by the service is a result with its status, while
 * transport, secret and write failures are errors.
 */
#include "capability/publish.h"

#include "base/digest.h"
#include "base/json_members.h"
#include "base/time_text.h"
#include "capability/report.h"
#include "core/secret_guard.h"
#include "core/state_files.h"
#include "core/worker_api.h"

namespace qfh {

namespace {

namespace fs = std::filesystem;

// Only the presence of the member counts; its content is not examined.
bool has_blender_proof(const json& report) {
  const auto proofs = report.find("proofs");
  return proofs != report.end() && proofs->is_object() && proofs->contains("blender");
}

}  // namespace

fs::path capability_publication_path(const fs::path& data_dir) {
  return data_dir / kCapabilityPublicationFile;
}

// The published flag and "VERIFIED" are fixed values, so call this only after a report with proof
// was accepted.
json build_capability_publication(const json& identity, std::string_view reported_at,
                                  std::string_view report_sha256, std::uint64_t published_unix) {
  return json{{"capability_published", true},
              {"worker_id", json_member_text(identity, "worker_id")},
              {"gpu_uuid", json_member_text(identity, "gpu_uuid")},
              {"verification_state", "VERIFIED"},
              {"reported_at", reported_at},
              {"report_sha256", report_sha256},
              {"published_unix", published_unix}};
}

bool capability_publication_published(const json* publication) {
  if (publication == nullptr || !publication->is_object()) return false;
  const auto it = publication->find("capability_published");
  return it != publication->end() && it->is_boolean() && it->get<bool>();
}

bool capability_publication_fresh(const json* publication, std::uint64_t now_unix) {
  if (!capability_publication_published(publication)) return false;
  const auto at = publication_unix_time(publication);
  // A time of 0 counts as unknown, so such a record is not fresh.
  if (!at || *at == 0) return false;
  // The unsigned subtraction would wrap for a record dated ahead of the clock. With now 100 and a
  // record at 160 the age is 0 and the record counts as fresh.
  const std::uint64_t age = now_unix > *at ? now_unix - *at : 0;
  return age <= kCapabilityFreshSecs;
}

Result<CapabilityPublishResult> publish_capability(const json& identity, const fs::path& data_dir,
                                                   const CapabilityPublishEdges& edges) {
  const std::optional<json> evidence =
      edges.evidence ? edges.evidence(identity) : load_self_proof_evidence(data_dir, identity, edges.gpu);
  // Read once, so that the report and the local record carry the same time.
  const std::string reported_at = edges.now_text ? edges.now_text() : now_utc_text();
  const json report =
      build_capability_report(identity, evidence, reported_at, kWorkerImplementation, kWorkerVersion);
  const bool has_proof = has_blender_proof(report);
  // Nothing that carries credential material leaves the node; a report that cannot
  // be rendered counts as such.
  if (json_contains_secret_material(report)) return fail(std::string(kCapabilityPublicationSecret));
  const std::string digest = json_sha256_hex(report);

  // A refusal whose record failed is met again at the next request: the publication
  // carries no reply of its own for it.
  WriteErrors went_on;
  // Stays 0 unless the call fills in a status. A failed call with a status set means the service
  // did answer, and that status is still recorded below.
  std::uint16_t answered = 0;
  auto response = edges.post ? edges.post(identity, kCapabilityPath, report, {}, kCapabilityTimeoutSecs)
                             : post_worker_api(identity, kCapabilityPath, report, {}, kCapabilityTimeoutSecs, answered);
  if (!response) {
    if (answered != 0) (void)record_credential_response_status(data_dir, answered, identity, went_on);
    return fail(response.error());
  }
  const std::uint16_t status = response->status;
  (void)record_credential_response_status(data_dir, status, identity, went_on);

  // A report without proof is sent all the same but never counts as published. An earlier record
  // on disk is left as it is.
  if (!has_proof || status < 200 || status > 299) return CapabilityPublishResult{status, false};
  const json record = build_capability_publication(identity, reported_at, digest,
                                                   edges.now_unix ? edges.now_unix() : now_unix_secs());
  if (json_contains_secret_material(record)) return fail(std::string(kCapabilityPublicationSecret));
  // The service has accepted the report by now; a failed write is still an error, because later
  // checks depend on the record.
  if (auto written = write_json_atomic(capability_publication_path(data_dir), record); !written)
    return fail(written.error());
  return CapabilityPublishResult{status, true};
}

std::optional<std::uint64_t> publication_unix_time(const json* publication) {
  if (publication == nullptr || !publication->is_object()) return std::nullopt;
  if (auto it = publication->find("published_unix"); it != publication->end()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > 0) return it->get<std::uint64_t>();
    // A positive value may be stored as a signed number when the JSON was built in memory, not
    // parsed. Zero, negative and fractional values fall through to "reported_at".
    if (it->is_number_integer() && it->get<std::int64_t>() > 0)
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  if (auto it = publication->find("reported_at"); it != publication->end() && it->is_string()) {
    // The start of 1970 reads as 0 here, which is why the freshness check tests for zero itself.
    return parse_utc_timestamp_untrimmed(it->get_ref<const std::string&>());
  }
  return std::nullopt;
}

}  // namespace qfh
