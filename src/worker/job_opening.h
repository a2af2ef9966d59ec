// The opening both job drivers share: how far a run came (its folder, its run lock,
// the records that could not be written) and the refusals that end a run before its input.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/job_env.h"
#include "core/job_ids.h"
#include "worker/claimed_job.h"
#include "worker/job_dirs.h"
#include "worker/job_lease.h"
#include "worker/job_outcome.h"
#include "worker/job_run.h"
#include "worker/render.h"

namespace qfh::job_opening {

// The failure report's code for a job the disk cannot hold (the node's own code is kInsufficientDisk).
inline constexpr std::string_view kReportInsufficientDiskSpace = "INSUFFICIENT_DISK_SPACE";

inline json status_only(std::string_view status) { return json{{"status", std::string(status)}}; }

inline bool enough_space(const JobEdges& edges, const std::filesystem::path& data_dir) {
  auto free = edges.free_bytes ? edges.free_bytes(data_dir) : disk_free_bytes(data_dir);
  return free && *free >= kJobMinFreeBytes;
}

// How far a run came, for its abnormal end: the folder it made, and that folder's
// run lock, held until the folder is gone; and the job's records whose write failed.
struct RunTrace {
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> job_id;
  bool folder_ours = false;
  bool marked = false;
  JobRunLock lock;
  std::optional<std::string> keep_error;  // why the tick could not keep the job's folder
  JobRecordErrors records;

  // The folder the tick kept for the job: the run goes on in it. A folder it could
  // not keep is remembered: the job is then not run.
  void adopt(Result<KeptJobFolder> kept) {
    if (!kept) {
      keep_error = kept.error();
      return;
    }
    if (!kept->lock.held()) return;
    data_dir = kept->folder.parent_path().parent_path();
    job_id = kept->folder.filename().string();
    folder_ours = true;
    lock = std::move(kept->lock);
  }
  // Marks the folder reported, once: told when a report of the job went out. A mark
  // that cannot be written is in the result; its lease went instead, so a node ending
  // before the folder goes does not report the job again.
  void mark_reported() {
    if (folder_ours && !std::exchange(marked, true))
      records.note(kJobReportedFile, mark_job_reported(jobs_root(*data_dir) / *job_id, *job_id));
  }
  // The result with the records that could not be written.
  json with_records(json result) const {
    if (!records.failed.empty() && result.is_object()) result["record_errors"] = records.failed;
    return result;
  }
  // Removes the folder when the run made it or was handed it.
  void drop_folder() const {
    if (folder_ours) (void)remove_job_dir(*data_dir, *job_id);
  }
  // A refusal before the run took its folder: the folder the tick kept goes.
  json refused(std::string_view status) const {
    drop_folder();
    return status_only(status);
  }
};

// A job whose folder, run lock or lease could not be kept is not run: it is reported
// failed at once, from the lease this node holds in memory.
template <class Report>
json not_kept(const std::string& error, const Report& report) {
  report(error, kWorkloadFailed);
  return json{{"reason", error}, {"status", "failed"}};
}

// The result that ends a run whose folder the tick could not keep; nullopt otherwise.
template <class Report>
std::optional<json> kept_by_tick(const RunTrace& trace, const Report& report) {
  if (!trace.keep_error) return std::nullopt;
  return not_kept(*trace.keep_error, report);
}

// Takes the job folder for this run (its run lock, the lease it runs under) unless the
// tick kept it. nullopt when the run may go on; otherwise the result that ends it:
// the folder belongs to a live run, is a link, or it or its lease cannot be kept.
template <class Report>
std::optional<json> take_job_folder(RunTrace& trace, const std::filesystem::path& data_dir, const json& job,
                                    const Report& report) {
  if (trace.lock.held()) return std::nullopt;  // kept by the tick, its lease with it
  auto kept = keep_claimed_job(data_dir, job);
  if (!kept) return not_kept(kept.error(), report);
  trace.adopt(std::move(kept));
  return std::nullopt;
}

// The opening both drivers run before anything of their own: a job id, a Blender
// job that is no smoke job, a folder the tick could keep. The job's id when the run
// may go on; otherwise the result that ends it.
template <class Report>
std::expected<std::string, json> open_run(const json& job, const RunTrace& trace, const Report& report) {
  auto job_id = claimed_job_id(job);
  if (!job_id) return std::unexpected(status_only(kInvalidJobId));
  if (!job_renderer_is_blender(job)) {
    report("wrong_workload", "wrong_workload");
    return std::unexpected(trace.refused("wrong_workload"));
  }
  if (job_is_smoke(job)) return std::unexpected(trace.refused("smoke_excluded"));
  if (auto ended = kept_by_tick(trace, report)) return std::unexpected(std::move(*ended));
  return std::move(*job_id);
}

// A data directory whose volume cannot hold the job: reported, and the folder goes.
template <class Report>
std::optional<json> refused_for_space(const JobEdges& edges, const std::filesystem::path& data_dir, const RunTrace& trace,
                                      const Report& report) {
  if (enough_space(edges, data_dir)) return std::nullopt;
  report(kReportInsufficientDiskSpace, kReportInsufficientDiskSpace);
  return trace.refused(kReportInsufficientDiskSpace);
}

}  // namespace qfh::job_opening
