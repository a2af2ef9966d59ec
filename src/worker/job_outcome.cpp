/*
 * Reports a job's failure to the service and keeps the record of the last completed job. The two
 * reporters build the same path, body and lease headers and differ only in whether the identity is
 * found through the data directory or handed in. The record is tied to the worker id the job began
 * with, which the caller passes in.
 */
#include "worker/job_outcome.h"

#include "capability/onboarding.h"
#include "core/state_lock.h"
#include "core/worker_api.h"
#include "worker/claimed_job.h"
#include "worker/job_api.h"

namespace qfh {

json job_failure_report(std::string_view failure_code, std::string_view failure_reason) {
  return json{{"failure_code", std::string(failure_code)}, {"failure_reason", std::string(failure_reason)}};
}

void report_job_failure(const AppDataDirFn& shell_app_data_dir, const json& job, std::string_view failure_reason,
                        std::string_view failure_code, const ReportSentFn& sent) {
  auto job_id = claimed_job_id(job);
  if (!job_id) return;
  // Not read afterwards: `sent` is the caller's only word of the report, and a run uses it to mark
  // its folder reported.
  std::uint16_t answered = 0;
  (void)post_worker_api_with_identity(shell_app_data_dir, job_api_path(*job_id, "fail"),
                                      job_failure_report(failure_code, failure_reason), lease_headers(job), answered,
                                      sent);
}

void report_job_failure_cli(const json& identity, const json& job, std::string_view failure_reason,
                            std::string_view failure_code, const ReportSentFn& sent) {
  auto job_id = claimed_job_id(job);
  if (!job_id) return;
  std::uint16_t answered = 0;
  (void)post_worker_api(identity, job_api_path(*job_id, "fail"), job_failure_report(failure_code, failure_reason),
                        lease_headers(job), kFailureReportTimeoutSecs, answered, sent);
}

std::string stored_worker_id(const std::filesystem::path& data_dir) {
  auto identity = read_json_file(worker_identity_path(data_dir));
  // A failed read and an absent identity both give the empty string.
  return identity && identity->has_value() ? job_text(**identity, "worker_id") : std::string();
}

Status write_last_completed_job(const std::filesystem::path& data_dir, std::string_view job_id,
                                const json& completion, std::string_view worker_id) {
  // An empty Status is success, so a skipped record is not taken for a failed write.
  if (job_text(completion, "status") != "complete") return {};
  const auto body = completion.find("body");
  const json reply = body == completion.end() ? json::object() : *body;
  auto record = build_last_job_record(job_id, reply);
  if (!record) return {};
  // The wipe and the set-aside of an identity take this lock too: either the record is
  // written before them (and goes with the identity) or it is not written.
  return with_state_lock(data_dir, [&]() -> Status {
    // Compared inside the lock, so the identity cannot be wiped between check and write. Without
    // the empty test, "" from a job begun with no identity would match a directory that has none.
    if (worker_id.empty() || stored_worker_id(data_dir) != worker_id) return {};
    return write_json_atomic(last_job_record_path(data_dir), *record);
  });
}

}  // namespace qfh
