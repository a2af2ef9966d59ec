#include "worker/job_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.h"
#include "core/http.h"
#include "core/job_ids.h"
#include "core/state_files.h"
#include "core/state_lock.h"
#include "platform/platform.h"
#include "worker/claimed_job.h"
#include "worker/job_dirs.h"
#include "worker/job_api.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

// A lease record is a few hundred bytes; anything much larger is not one.
constexpr std::uintmax_t kLeaseFileMaxBytes = 64 * 1024;
constexpr std::size_t kLeaseRecordMaxChars = 16 * 1024;

// What trying a folder's run lock found.
enum class RunLockState {
  acquired,    // the lock is ours now: no run holds the folder
  busy,        // another holder has it: a live run
  absent,      // no lock file (only when not asked to create it)
  not_a_lock,  // the folder or its lock file is a link or not a regular file: no run of ours
  error,       // anything else (descriptors exhausted, ...): judged nothing
};

struct RunLockTry {
  RunLockState state;
  JobRunLock lock;
  int error = 0;
};

// Opens the folder's run.lock (created when `create`) without following a link,
// and tries its lock without waiting.
RunLockTry try_run_lock(const fs::path& folder, bool create) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    const int e = errno;
    if (e == ELOOP || e == ENOTDIR) return {RunLockState::not_a_lock, {}, e};
    return {e == ENOENT ? RunLockState::absent : RunLockState::error, {}, e};
  }
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
  const std::string name(kJobRunLockFile);
  const int fd = ::openat(dir, name.c_str(), flags, 0600);
  const int open_error = errno;
  ::close(dir);
  if (fd < 0) {
    if (open_error == ENOENT) return {RunLockState::absent, {}, open_error};
    // Another user's file, which this user may not open, is no run of this node either.
    if (open_error == ELOOP || open_error == EISDIR || open_error == ENXIO || open_error == EACCES ||
        open_error == EPERM)
      return {RunLockState::not_a_lock, {}, open_error};
    return {RunLockState::error, {}, open_error};
  }
  JobRunLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return {RunLockState::not_a_lock, {}, 0};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    return {e == EWOULDBLOCK ? RunLockState::busy : RunLockState::error, {}, e};
  }
  return {RunLockState::acquired, std::move(lock), 0};
}

}  // namespace

JobRunLock::JobRunLock(JobRunLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

JobRunLock& JobRunLock::operator=(JobRunLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

JobRunLock::~JobRunLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<JobRunLock> open_job_folder(const fs::path& data_dir, std::string_view job_id) {
  auto id = validate_job_id(job_id);
  if (!id) return fail(std::string(kInvalidJobId));
  const fs::path root = jobs_root(data_dir);
  // A linked jobs or job folder is refused as the id would be.
  const auto refused = [](const std::string& error) {
    return fail(error == kStateFolderLink ? std::string(kInvalidJobId) : error);
  };
  if (auto made = ensure_state_folder(root); !made) return refused(made.error());
  auto guard = lock_state_folder(root);
  if (!guard) return fail(guard.error());
  const fs::path folder = root / *id;
  if (auto made = ensure_state_folder(folder); !made) return refused(made.error());
  RunLockTry run = try_run_lock(folder, true);
  switch (run.state) {
    case RunLockState::acquired:
      return std::move(run.lock);
    case RunLockState::busy:
      return fail(std::string(kJobFolderBusy));
    case RunLockState::not_a_lock:
      return fail(std::string(kInvalidJobId));
    case RunLockState::absent:
    case RunLockState::error:
      break;
  }
  return fail(os_message(run.error));
}

bool job_run_may_live(const fs::path& job_folder) {
  const RunLockState state = try_run_lock(job_folder, false).state;
  return state == RunLockState::busy || state == RunLockState::error;
}

std::optional<json> job_lease_record(const json& job) {
  if (!job.is_object()) return std::nullopt;
  auto id = claimed_job_id(job);
  if (!id) return std::nullopt;
  json record{{"job_id", *id}};
  for (const char* key : {"attempt_id", "lease_id"}) {
    const auto it = job.find(key);
    if (it != job.end() && it->is_string()) record[key] = *it;
  }
  if (const auto it = job.find("fencing_token"); it != job.end()) record["fencing_token"] = *it;
  if (!check_header_values(lease_headers(record))) return std::nullopt;
  if (record.dump(-1, ' ', false, json::error_handler_t::replace).size() > kLeaseRecordMaxChars) return std::nullopt;
  return record;
}

Status keep_job_lease(const fs::path& job_folder, const json& job) {
  auto record = job_lease_record(job);
  if (!record) return fail(std::string(kInvalidJobId));
  return write_json_atomic(job_folder / kJobLeaseFile, *record);
}

std::optional<json> read_kept_job_lease(const fs::path& data_dir, std::string_view job_id) {
  auto folder = job_dir(data_dir, job_id);
  if (!folder) return std::nullopt;
  const fs::path path = *folder / kJobLeaseFile;
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kLeaseFileMaxBytes) return std::nullopt;
  auto read = read_json_file(path);
  if (!read || !read->has_value()) return std::nullopt;
  auto record = job_lease_record(**read);
  if (!record || job_text(*record, "job_id") != job_id) return std::nullopt;
  return record;
}

Result<KeptJobFolder> keep_claimed_job(const fs::path& data_dir, const json& job) {
  auto id = claimed_job_id(job);
  if (!id) return fail(id.error());
  auto lock = open_job_folder(data_dir, *id);
  if (!lock) return fail(lock.error());
  KeptJobFolder kept{std::move(*lock), jobs_root(data_dir) / *id};
  // A job is never run without its lease: the folder goes again, under its run lock.
  if (Status leased = keep_job_lease(kept.folder, job); !leased) {
    (void)remove_job_dir(data_dir, *id);
    return fail(leased.error());
  }
  return kept;
}

// A kill between a report going out whole and this mark's rename, or a data folder
// that turns read-only mid-job, leaves the job unmarked, and it is reported again:
// only an idempotent report at the service closes that.
Status mark_job_reported(const fs::path& job_folder, std::string_view job_id) {
  // Never a folder made anew for the mark: a removed job stays removed.
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(job_folder, ec))) return fail(std::string(kInvalidJobId));
  Status marked = write_json_atomic(job_folder / kJobReportedFile, json{{"job_id", std::string(job_id)}});
  // Without the mark, the kept lease is what a later reclaim would report again (the
  // node ending before the folder goes): it goes at once instead.
  if (!marked) remove_quietly(job_folder / kJobLeaseFile);
  return marked;
}

bool job_marked_reported(const fs::path& job_folder) { return is_regular_unfollowed(job_folder / kJobReportedFile); }

std::string job_process_mark(std::string_view job_id) {
  // This process (its id and start) and a count: no other render of this boot has it.
  static std::atomic<std::uint64_t> renders{0};
  const auto self = platform::process_stat(::getpid());
  std::string mark(kJobProcessMarkName);
  mark += '=';
  mark += job_id;
  mark += '.' + std::to_string(::getpid()) + '.' + std::to_string(self ? self->start_ticks : 0) + '.' +
          std::to_string(++renders);
  return mark;
}

JobProcesses new_job_processes(std::string_view job_id) {
  JobProcesses processes;
  processes.env_mark = job_process_mark(job_id);
  processes.leader_start = platform::boot_clock_ticks();
  return processes;
}

Status keep_job_processes(const fs::path& job_folder, const JobProcesses& processes) {
  return write_json_atomic(job_folder / kJobGroupFile, json{{"boot_id", platform::boot_id()},
                                                            {"env_mark", processes.env_mark},
                                                            {"leader_start", processes.leader_start},
                                                            {"marker", processes.marker},
                                                            {"pgid", processes.pgid}});
}

Status keep_job_group(const fs::path& job_folder, JobProcesses& processes, pid_t pgid, std::string_view marker) {
  const auto leader = platform::process_stat(pgid);
  if (!leader) return fail(std::string(kProcessNotFound));
  processes.pgid = pgid;
  processes.leader_start = leader->start_ticks;
  processes.marker = std::string(marker);
  return keep_job_processes(job_folder, processes);
}

namespace {

// What the folder kept of its render's processes, when this boot wrote it and it names
// no group but a job's (a record of the mark alone, before the render's group was
// known, names none).
std::optional<JobProcesses> kept_job_record(const fs::path& job_folder) {
  const fs::path path = job_folder / kJobGroupFile;
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status) || fs::file_size(path, ec) > kLeaseFileMaxBytes || ec) return std::nullopt;
  auto read = read_json_file(path);
  if (!read || !read->has_value() || !(*read)->is_object()) return std::nullopt;
  const json& record = **read;
  const auto pgid = record.find("pgid");
  const auto start = record.find("leader_start");
  if (pgid == record.end() || !pgid->is_number_integer() || start == record.end() || !start->is_number_unsigned())
    return std::nullopt;
  const auto group = pgid->get<std::int64_t>();
  // Never this process's own group, init's, or a pid this system cannot have.
  if (group < 0 || group == 1 || group > std::numeric_limits<pid_t>::max() || group == ::getpgrp())
    return std::nullopt;
  const std::string boot = platform::boot_id();
  if (boot.empty() || job_text(record, "boot_id") != boot) return std::nullopt;
  JobProcesses kept{job_text(record, "env_mark"), start->get<std::uint64_t>(), static_cast<pid_t>(group),
                    job_text(record, "marker")};
  // Only the job processes' own entry: never one that other processes carry too.
  const std::string prefix = std::string(kJobProcessMarkName) + '=';
  if (!kept.env_mark.starts_with(prefix) || kept.env_mark.size() == prefix.size()) kept.env_mark.clear();
  if (kept.pgid == 0 && kept.env_mark.empty()) return std::nullopt;
  return kept;
}

// Whether the group still is the job's: its leader the one recorded, or, the leader
// gone, a member carrying the job's argument or environment entry (no new group can
// take the id while one member lives).
bool group_still_the_jobs(const JobProcesses& kept) {
  if (kept.pgid <= 1) return false;
  if (const auto leader = platform::process_stat(kept.pgid);
      leader && !leader->zombie && leader->pgid == kept.pgid && leader->start_ticks == kept.leader_start)
    return true;
  for (const pid_t member : platform::process_group_members(kept.pgid)) {
    const auto stat = platform::process_stat(member);
    if (!stat || stat->start_ticks < kept.leader_start) continue;
    if (!kept.env_mark.empty() && platform::process_env_has(member, kept.env_mark)) return true;
    if (kept.marker.empty()) continue;
    for (const std::string& arg : platform::process_args(member))
      if (arg == kept.marker) return true;
  }
  return false;
}

}  // namespace

bool end_job_processes(const JobProcesses& kept, std::chrono::milliseconds wait) {
  const bool group = group_still_the_jobs(kept);
  // The live processes of the job: its group's, and those anywhere that carry its entry.
  const auto live = [&] {
    std::vector<pid_t> found = group ? platform::process_group_members(kept.pgid) : std::vector<pid_t>{};
    if (!kept.env_mark.empty())
      for (const pid_t pid : platform::processes_with_env_entry(kept.env_mark))
        if (const auto stat = platform::process_stat(pid); stat && stat->start_ticks >= kept.leader_start)
          found.push_back(pid);
    return found;
  };
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const std::vector<pid_t> found = live();
    for (const pid_t pid : found)
      if (!group || !platform::kill_group_member(pid, kept.pgid, kept.leader_start))
        (void)platform::kill_marked_process(pid, kept.env_mark, kept.leader_start);
    // What of it this node reaps (as the parent, or the subreaper of orphans) goes at once.
    if (group) platform::reap_group(kept.pgid);
    if (found.empty()) return true;
    if (std::chrono::steady_clock::now() >= until) return live().empty();
    ::usleep(10'000);
  }
}

bool end_job_group(const fs::path& job_folder, std::chrono::milliseconds wait) {
  const auto kept = kept_job_record(job_folder);
  return !kept || end_job_processes(*kept, wait);
}

namespace {

// A folder whose report never goes out (a path the guard refuses, say) is not kept
// past the age of a leftover.
bool kept_too_long(const fs::path& folder) {
  std::error_code ec;
  const auto modified = fs::last_write_time(folder, ec);
  const auto now = fs::file_time_type::clock::now();
  return !ec && modified <= now && now - modified >= kJobSweepAge;
}

// Reports the abandoned job of the folder unless that was done. True when the folder
// may go: its report went out now or before, or there is nothing it could report.
bool report_abandoned_job(const fs::path& data_dir, const fs::path& folder, const std::string& id,
                          const AbandonedJobReport& report) {
  if (!report || job_marked_reported(folder)) return true;
  const auto lease = read_kept_job_lease(data_dir, id);
  if (!lease) return true;
  bool went_out = false;
  try {
    report(*lease, [&] {
      // A mark that cannot be written takes the lease with it; the folder goes next either way.
      if (!std::exchange(went_out, true)) (void)mark_job_reported(folder, id);
    });
  } catch (...) {
    // The report is best effort; one that did not go out is tried again.
  }
  return went_out || kept_too_long(folder);
}

}  // namespace

std::size_t reclaim_abandoned_job_dirs(const fs::path& data_dir, const AbandonedJobReport& report) {
  const auto root = listable_jobs_root(data_dir);
  if (!root) return 0;
  struct Abandoned {
    std::string id;
    JobRunLock lock;  // held until the folder is gone, so that no one else reports it
  };
  std::vector<Abandoned> abandoned;
  {
    auto guard = lock_state_folder(*root);
    if (!guard) return 0;
    for (std::string& name : judged_job_names(*root)) {
      RunLockTry run = try_run_lock(*root / name, true);
      if (run.state == RunLockState::acquired || run.state == RunLockState::not_a_lock)
        abandoned.push_back({std::move(name), std::move(run.lock)});
    }
  }
  std::size_t removed = 0;
  for (Abandoned& job : abandoned) {
    const fs::path folder = *root / job.id;
    // What the run left running goes before the job is reported.
    (void)end_job_group(folder);
    if (!report_abandoned_job(data_dir, folder, job.id, report)) continue;  // stays for the next tick
    auto guard = lock_state_folder(*root);
    if (guard && remove_job_dir(data_dir, job.id)) ++removed;
  }
  return removed;
}

std::size_t sweep_job_dirs(const fs::path& data_dir, std::chrono::nanoseconds max_age) {
  const auto root = listable_jobs_root(data_dir);
  if (!root) return 0;
  // Under the jobs folder's lock: a run takes its folder's lock under it too.
  auto guard = lock_state_folder(*root);
  if (!guard) return 0;
  const auto now = fs::file_time_type::clock::now();
  std::size_t removed = 0;
  for (const std::string& name : judged_job_names(*root)) {
    const fs::path folder = *root / name;
    std::error_code entry_ec;
    const auto modified = fs::last_write_time(folder, entry_ec);
    if (entry_ec || modified > now || now - modified < max_age) continue;
    if (job_run_may_live(folder)) continue;
    if (remove_job_dir(data_dir, name)) ++removed;
  }
  return removed;
}

}  // namespace qfh
