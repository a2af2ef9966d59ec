#pragma once
// Job folders under the data directory's "jobs" folder: where they are, their
// careful removal (never outside "jobs", never through a link), the sweep of old
// ones, and the bounded copy of a job input to disk.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace qfh {

inline constexpr std::string_view kJobsFolder = "jobs";
inline constexpr std::string_view kJobInputTooLarge = "JOB_INPUT_TOO_LARGE";
// Largest job input: 512 MiB.
inline constexpr std::uint64_t kJobInputLimitBytes = 0x20000000;
// Age from which the UI job run sweeps a leftover job folder: 6 hours.
inline constexpr std::chrono::seconds kJobSweepAge{21'600};

std::filesystem::path jobs_root(const std::filesystem::path& data_dir);

// <data dir>/jobs/<trimmed id>, or "INVALID_JOB_ID". Creates nothing.
Result<std::filesystem::path> job_dir(const std::filesystem::path& data_dir, std::string_view job_id);

// Creates the job folder and the jobs root holding it; neither may be a link
// (kStateFolderLink, nothing created).
Status make_job_dir(const std::filesystem::path& job_folder);

// Removes the job folder when it exists. Refuses ("INVALID_JOB_ID") an invalid id, a
// folder or jobs root that is a link, and a target outside the jobs root; otherwise
// succeeds once the removal was attempted.
Status remove_job_dir(const std::filesystem::path& data_dir, std::string_view job_id);

// The recursive worker of remove_job_dir: links inside are deleted as links, never
// followed; a folder that is a link, lies outside the root or cannot be listed stops
// the walk with "INVALID_JOB_ID".
Status remove_job_tree(const std::filesystem::path& jobs_root, const std::filesystem::path& path);

// Removes job folders (valid ids, no links, no live run) last modified at least
// `max_age` ago; the number removed. Never fails.
std::size_t sweep_job_dirs(const std::filesystem::path& data_dir, std::chrono::nanoseconds max_age);

// ---- the run of a job folder ---------------------------------------------------

// Inside a job folder: the lock its run holds while it lives, and the lease it runs under.
inline constexpr std::string_view kJobRunLockFile = "run.lock";
inline constexpr std::string_view kJobLeaseFile = "lease.json";
inline constexpr std::string_view kJobFolderBusy = "job_folder_busy";

// The exclusive lock on a job folder's run.lock, held while the object lives. The
// descriptor is close-on-exec and the lock goes with the process, however it ends.
class JobRunLock {
 public:
  JobRunLock() = default;
  explicit JobRunLock(int fd) : fd_(fd) {}
  JobRunLock(JobRunLock&& other) noexcept;
  JobRunLock& operator=(JobRunLock&& other) noexcept;
  JobRunLock(const JobRunLock&) = delete;
  JobRunLock& operator=(const JobRunLock&) = delete;
  ~JobRunLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Creates <data dir>/jobs/<id> and takes its run lock, under the lock of the jobs
// folder, so that no sweep finds a starting run's folder unlocked. Errors:
// "INVALID_JOB_ID" (also for a jobs or job folder that is a link), "job_folder_busy"
// when another run holds the folder, or the OS message.
Result<JobRunLock> open_job_folder(const std::filesystem::path& data_dir, std::string_view job_id);

// The lease a run keeps in its folder: job_id, attempt_id, lease_id and fencing_token
// of the claimed job (the last three only when present), nullopt when the id is not
// valid or a lease header built from it would not be a clean header value. Pure.
std::optional<nlohmann::json> job_lease_record(const nlohmann::json& job);

// Writes the job's lease record into its folder (nothing when the record is refused).
Status keep_job_lease(const std::filesystem::path& job_folder, const nlohmann::json& job);

// The lease kept in the folder of `job_id`: a regular file, not a link, a record
// that passes job_lease_record with the folder's id; nullopt otherwise.
std::optional<nlohmann::json> read_kept_job_lease(const std::filesystem::path& data_dir, std::string_view job_id);

// The folder of a claimed job, its lease kept, and its run lock.
struct KeptJobFolder {
  JobRunLock lock;
  std::filesystem::path folder;
};

// Opens the folder of a claimed job and keeps its lease there: the first step after
// the claim's answer, so that a node ending at any later instant leaves the job to
// be reported. Errors as open_job_folder (a lease that cannot be written leaves the
// folder without one).
Result<KeptJobFolder> keep_claimed_job(const std::filesystem::path& data_dir, const nlohmann::json& job);

// Beside the lease: the mark of a job already reported (its report went out), and
// the process group its render runs in.
inline constexpr std::string_view kJobReportedFile = "reported.json";
inline constexpr std::string_view kJobGroupFile = "group.json";

// Marks the job of the folder reported; a marked folder is removed without a report.
Status mark_job_reported(const std::filesystem::path& job_folder, std::string_view job_id);
bool job_marked_reported(const std::filesystem::path& job_folder);

// Keeps the render's process group in the folder: its id, its leader's start, this
// boot, and `marker`, an argument the job's processes carry (the blend file's path).
Status keep_job_group(const std::filesystem::path& job_folder, pid_t pgid, std::string_view marker);

// Ends every live process of the group the folder kept, once the group is known to
// be the job's (same boot, and its leader still the one recorded, or a member that
// carries the marker), and waits at most `wait` until none lives. False when a
// process of it still lives then; true otherwise (also without a record).
bool end_job_group(const std::filesystem::path& job_folder,
                   std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

// Job folders whose run is gone (the run lock is free, or there is none): the
// processes of each are ended, then, unless it is marked reported, it is handed to
// `report` with the lease it kept (when it kept a usable one), then removed.
// `report` calls `sent` as soon as its report has gone out; the folder is marked
// reported then, so a node ending before the removal never reports it twice. A
// folder whose lock is held, by this process or another, is never touched, and while
// one is reported its lock is held here. The number of folders removed.
using AbandonedJobReport = std::function<void(const nlohmann::json& lease, const std::function<void()>& sent)>;
std::size_t reclaim_abandoned_job_dirs(const std::filesystem::path& data_dir, const AbandonedJobReport& report);

// Pull reader of a body: fills the buffer, 0 at the end of the data, error text on failure.
using BodyReader = std::function<Result<std::size_t>(std::span<char> buffer)>;

// A file receiving at most `limit` bytes: every failure (creation, a write, the
// limit, an abort) deletes the partial file and reports "JOB_INPUT_TOO_LARGE".
class LimitedInputFile {
 public:
  LimitedInputFile(std::filesystem::path path, std::uint64_t limit);
  ~LimitedInputFile();
  LimitedInputFile(const LimitedInputFile&) = delete;
  LimitedInputFile& operator=(const LimitedInputFile&) = delete;

  // Creates the job folder (make_job_dir; a link fails) and the file, fresh: whatever stood
  // at its name is removed first, a link there never followed.
  Status open();
  // Counts the chunk first; over the limit the file is deleted and nothing written.
  Status write(std::string_view chunk);
  // Closes the file; the bytes written.
  Result<std::uint64_t> finish();
  // Deletes the partial file.
  void abort();

 private:
  std::filesystem::path path_;
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
  int fd_ = -1;
};

// Streams the body into the file through one 64 KiB buffer; the bytes written, or
// "JOB_INPUT_TOO_LARGE" for every failure (no file is left behind).
Result<std::uint64_t> copy_input_limited(const BodyReader& reader, const std::filesystem::path& path,
                                         std::uint64_t limit);

}  // namespace qfh
