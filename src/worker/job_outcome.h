#pragma once
// The end of a job run: the one-shot failure report under the lease, and the record
// of the last job whose completion the service accepted.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/state_files.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr int kFailureReportTimeoutSecs = 30;
// The failure code of a job that failed for no more particular reason.
inline constexpr std::string_view kWorkloadFailed = "workload_failed";
// Reasons of the two abnormal ends: a run left by an exception, and a job folder
// whose run is gone (the node ended during the job).
inline constexpr std::string_view kJobRunAborted = "job_run_aborted";
inline constexpr std::string_view kJobRunAbandoned = "job_run_abandoned";

// {"failure_code", "failure_reason"}.
json job_failure_report(std::string_view failure_code, std::string_view failure_reason);

// Told once the report has gone out whole (or was answered); not when it never left.
using ReportSentFn = std::function<void()>;

// POST ".../jobs/<id>/fail" with the identity of the data directory; best effort,
// every outcome dropped. Nothing is sent for an invalid job id.
void report_job_failure(const AppDataDirFn& shell_app_data_dir, const json& job, std::string_view failure_reason,
                        std::string_view failure_code, const ReportSentFn& sent = {});

// The same with the identity as given.
void report_job_failure_cli(const json& identity, const json& job, std::string_view failure_reason,
                            std::string_view failure_code, const ReportSentFn& sent = {});

// The `worker_id` of the data directory's identity; empty when there is none.
std::string stored_worker_id(const std::filesystem::path& data_dir);

// Writes "last-completed-job.json" from a completion result whose status is
// "complete" (its `body`, {} when absent), for the job that `worker_id` (the identity
// at the job's start) ran: under the data directory's lock, only while the stored
// identity still names that worker (one removed or replaced during the job has ended,
// and its record with it). Anything else, a refused record or a failed write leaves
// the earlier file. The failed write's error (or the lock's).
Status write_last_completed_job(const std::filesystem::path& data_dir, std::string_view job_id,
                                const json& completion, std::string_view worker_id);

}  // namespace qfh
