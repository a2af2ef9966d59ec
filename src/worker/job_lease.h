#pragma once
// The run of a job folder: the lock its run holds while it lives, the lease it runs
// under, the mark of a job already reported, the process group its render runs in,
// the reclaim of folders whose run is gone and the sweep of old ones. The folders
// themselves: worker/job_dirs.h.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/data_dir_table.h"

namespace qfh {

// The job folder's entries (its run lock, lease, reported mark, group): core/data_dir_table.h.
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

// A run may live in the folder: another holder has its run lock, or the lock could not
// be judged (descriptors exhausted, ...). False for a free lock, no lock file, or one
// that is a link or not a regular file of this user. Takes and drops the lock at once.
bool job_run_may_live(const std::filesystem::path& job_folder);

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
// be reported. Errors as open_job_folder, or the lease's write error (the folder is
// then removed again, under its run lock).
Result<KeptJobFolder> keep_claimed_job(const std::filesystem::path& data_dir, const nlohmann::json& job);

// Marks the job of the folder reported; a marked folder is removed without a report.
// A mark that cannot be written removes the folder's kept lease instead (a folder
// without one is removed without a report too), and its error is returned.
Status mark_job_reported(const std::filesystem::path& job_folder, std::string_view job_id);
bool job_marked_reported(const std::filesystem::path& job_folder);

// The name of the environment entry every process of a render inherits, in
// whatever group or session it goes on to: the Linux form of the Windows build's
// kill-on-close job object (platform.h).
inline constexpr std::string_view kJobProcessMarkName = "QUIBB_FH_JOB_RUN";

// A new entry "QUIBB_FH_JOB_RUN=<job id>.<node pid>.<node start>.<count>" for one
// render, which no other render of this boot has.
std::string job_process_mark(std::string_view job_id);

// What the processes of one render are known by. The job run holds it in memory and
// keeps it in the job folder ("group.json"): the environment entry (job_process_mark)
// every one of them inherits, in whatever group or session it goes on to, an instant
// no earlier than the first could start, and once the render runs, its process group,
// its leader's start and an argument its processes carry (the blend file's path).
struct JobProcesses {
  std::string env_mark;
  std::uint64_t leader_start = 0;  // boot clock ticks: no process of the job started earlier
  pid_t pgid = 0;                  // 0 until the render's group is known
  std::string marker;
};

// A new mark for a render of the job, taken now: nothing of the render runs yet.
JobProcesses new_job_processes(std::string_view job_id);

// Keeps them in the folder, with this boot: before the render starts (the mark alone),
// and again once its group is known. The write's error.
Status keep_job_processes(const std::filesystem::path& job_folder, const JobProcesses& processes);

// Adds the render's process group to `processes`: its id, its leader's start and
// `marker`, then keeps them in the folder. kProcessNotFound when the leader has ended
// already (`processes` unchanged, nothing written), else the write's error.
inline constexpr std::string_view kProcessNotFound = "process_not_found";
Status keep_job_group(const std::filesystem::path& job_folder, JobProcesses& processes, pid_t pgid,
                      std::string_view marker);

// Ends every live process of the render: those of its group, once the group is known
// to be the job's (its leader still the one recorded, or a member that carries the
// marker or the entry), and those anywhere that carry its environment entry and
// started no earlier than `leader_start`. Waits at most `wait` until none lives.
// False when a process of it still lives then; true otherwise.
bool end_job_processes(const JobProcesses& processes,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

// end_job_processes of what the folder kept, when this boot kept it; true without a
// record.
bool end_job_group(const std::filesystem::path& job_folder,
                   std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

// Job folders whose run is gone (the run lock is free, or there is none): the
// processes of each are ended, then, unless it is marked reported, it is handed to
// `report` with the lease it kept (when it kept a usable one), then removed.
// `report` calls `sent` as soon as its report has gone out; the folder is marked
// reported then, so a node ending before the removal never reports it twice (when the
// mark cannot be written, its kept lease is removed then, to the same end). A
// folder whose report did not go out (the service unreachable) stays, to be
// reported by a later reclaim, until it is as old as a leftover the sweep removes.
// A folder whose lock is held, by this process or another, is never touched, and
// while one is reported its lock is held here. The number of folders removed.
using AbandonedJobReport = std::function<void(const nlohmann::json& lease, const std::function<void()>& sent)>;
std::size_t reclaim_abandoned_job_dirs(const std::filesystem::path& data_dir, const AbandonedJobReport& report);

// Age from which the UI job run sweeps a leftover job folder: 6 hours.
inline constexpr std::chrono::seconds kJobSweepAge{21'600};

// Removes job folders (valid ids, no links, no live run) last modified at least
// `max_age` ago; the number removed. Never fails.
std::size_t sweep_job_dirs(const std::filesystem::path& data_dir, std::chrono::nanoseconds max_age);

}  // namespace qfh
