#include "worker/job_dirs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/job_ids.h"
#include "core/state_files.h"
#include "core/state_lock.h"
#include "core/text.h"
#include "platform/platform.h"
#include "worker/claimed_job.h"
#include "worker/job_input.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

Status invalid_id() { return fail(std::string(kInvalidJobId)); }

// `path` lies inside `root`, compared component by component.
bool starts_with_path(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_link(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && fs::is_symlink(status);
}

std::unexpected<std::string> limit_failure() { return fail(std::string(kJobInputTooLarge)); }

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

// The name of a jobs-root entry the sweeps may judge: a folder (not a link) whose
// name is a valid job id as it stands.
std::optional<std::string> judged_job_name(const fs::directory_entry& entry, const fs::path& root) {
  std::error_code ec;
  const auto status = entry.symlink_status(ec);
  if (ec || fs::is_symlink(status) || !fs::is_directory(status)) return std::nullopt;
  std::string name = entry.path().filename().string();
  if (!is_valid_utf8(name)) return std::nullopt;
  if (auto id = validate_job_id(name); !id || *id != name) return std::nullopt;
  if (!starts_with_path(entry.path(), root)) return std::nullopt;
  return name;
}

// The jobs root as a real folder (not a link), or nullopt.
std::optional<fs::path> listable_jobs_root(const fs::path& data_dir) {
  fs::path root = jobs_root(data_dir);
  std::error_code ec;
  const auto status = fs::symlink_status(root, ec);
  if (ec || !fs::is_directory(status)) return std::nullopt;
  return root;
}

std::vector<fs::directory_entry> list_entries(const fs::path& root) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  return entries;
}

}  // namespace

fs::path jobs_root(const fs::path& data_dir) { return data_dir / kJobsFolder; }

Result<fs::path> job_dir(const fs::path& data_dir, std::string_view job_id) {
  auto id = validate_job_id(job_id);
  if (!id) return fail(id.error());
  return jobs_root(data_dir) / *id;
}

Status make_job_dir(const fs::path& job_folder) {
  if (job_folder.has_parent_path()) {
    if (auto root = ensure_state_folder(job_folder.parent_path()); !root) return root;
  }
  return ensure_state_folder(job_folder);
}

Status remove_job_dir(const fs::path& data_dir, std::string_view job_id) {
  auto id = validate_job_id(job_id);
  if (!id) return invalid_id();
  const fs::path root = jobs_root(data_dir);
  const fs::path target = root / *id;
  std::error_code ec;
  if (!fs::exists(fs::status(target, ec))) return {};
  if (is_link(target) || is_link(root)) return invalid_id();

  std::error_code root_ec, target_ec;
  const fs::path canonical_root = fs::canonical(root, root_ec);
  const fs::path canonical_target = fs::canonical(target, target_ec);
  const bool inside = (!root_ec && !target_ec && starts_with_path(canonical_target, canonical_root)) ||
                      starts_with_path(target, root);
  if (!inside) return invalid_id();

  if (fs::exists(fs::symlink_status(target, ec))) (void)remove_job_tree(root, target);
  return {};
}

Status remove_job_tree(const fs::path& root, const fs::path& path) {
  if (is_link(path)) return invalid_id();
  if (!starts_with_path(path, root)) return invalid_id();
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return invalid_id();
  std::vector<fs::directory_entry> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  for (const auto& entry : entries) {
    std::error_code entry_ec;
    const auto status = entry.symlink_status(entry_ec);
    if (entry_ec) continue;
    if (fs::is_symlink(status)) {
      fs::remove(entry.path(), entry_ec);
    } else if (fs::is_directory(status)) {
      if (auto removed = remove_job_tree(root, entry.path()); !removed) return removed;
      fs::remove(entry.path(), entry_ec);
    } else {
      fs::remove(entry.path(), entry_ec);
    }
  }
  fs::remove(path, ec);
  return {};
}

std::size_t sweep_job_dirs(const fs::path& data_dir, std::chrono::nanoseconds max_age) {
  const auto root = listable_jobs_root(data_dir);
  if (!root) return 0;
  // Under the jobs folder's lock: a run takes its folder's lock under it too.
  auto guard = lock_state_folder(*root);
  if (!guard) return 0;
  const auto now = fs::file_time_type::clock::now();
  std::size_t removed = 0;
  for (const fs::directory_entry& entry : list_entries(*root)) {
    const auto name = judged_job_name(entry, *root);
    if (!name) continue;
    std::error_code entry_ec;
    const auto modified = fs::last_write_time(entry.path(), entry_ec);
    if (entry_ec || modified > now || now - modified < max_age) continue;
    const RunLockTry run = try_run_lock(entry.path(), false);
    if (run.state == RunLockState::busy || run.state == RunLockState::error) continue;
    if (remove_job_dir(data_dir, *name)) ++removed;
  }
  return removed;
}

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
  return fail(platform::os_message(run.error));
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
  if (!record) return invalid_id();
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
  (void)keep_job_lease(kept.folder, job);
  return kept;
}

Status mark_job_reported(const fs::path& job_folder, std::string_view job_id) {
  // Never a folder made anew for the mark: a removed job stays removed.
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(job_folder, ec))) return fail(std::string(kInvalidJobId));
  return write_json_atomic(job_folder / kJobReportedFile, json{{"job_id", std::string(job_id)}});
}

bool job_marked_reported(const fs::path& job_folder) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(job_folder / kJobReportedFile, ec));
}

Status keep_job_group(const fs::path& job_folder, pid_t pgid, std::string_view marker) {
  const auto leader = platform::process_stat(pgid);
  if (!leader) return fail("process_not_found");
  return write_json_atomic(job_folder / kJobGroupFile, json{{"boot_id", platform::boot_id()},
                                                            {"leader_start", leader->start_ticks},
                                                            {"marker", std::string(marker)},
                                                            {"pgid", pgid}});
}

namespace {

// The group the folder kept, when it is still the job's: its id and its leader's start.
std::optional<std::pair<pid_t, std::uint64_t>> kept_job_group(const fs::path& job_folder) {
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
  if (group <= 1 || group > std::numeric_limits<pid_t>::max() || group == ::getpgrp()) return std::nullopt;
  const std::string boot = platform::boot_id();
  if (boot.empty() || job_text(record, "boot_id") != boot) return std::nullopt;
  const auto pid = static_cast<pid_t>(group);
  const auto leader_start = start->get<std::uint64_t>();
  // The leader still the one recorded: the group is the job's.
  if (const auto leader = platform::process_stat(pid);
      leader && !leader->zombie && leader->pgid == pid && leader->start_ticks == leader_start)
    return std::pair{pid, leader_start};
  // Its leader gone: a member carrying the job's marker shows that the group lived on
  // (no new group can take the id while one member lives).
  const std::string marker = job_text(record, "marker");
  if (marker.empty()) return std::nullopt;
  for (const pid_t member : platform::process_group_members(pid)) {
    const auto stat = platform::process_stat(member);
    if (!stat || stat->start_ticks < leader_start) continue;
    for (const std::string& arg : platform::process_args(member))
      if (arg == marker) return std::pair{pid, leader_start};
  }
  return std::nullopt;
}

}  // namespace

bool end_job_group(const fs::path& job_folder, std::chrono::milliseconds wait) {
  const auto group = kept_job_group(job_folder);
  if (!group) return true;
  const auto [pgid, leader_start] = *group;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const std::vector<pid_t> members = platform::process_group_members(pgid);
    for (const pid_t member : members) (void)platform::kill_group_member(member, pgid, leader_start);
    // What of it this node reaps (as the parent, or the subreaper of orphans) goes at once.
    platform::reap_group(pgid);
    if (members.empty()) return true;
    if (std::chrono::steady_clock::now() >= until) return platform::process_group_members(pgid).empty();
    ::usleep(10'000);
  }
}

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
    for (const fs::directory_entry& entry : list_entries(*root)) {
      auto name = judged_job_name(entry, *root);
      if (!name) continue;
      RunLockTry run = try_run_lock(entry.path(), true);
      if (run.state == RunLockState::acquired || run.state == RunLockState::not_a_lock)
        abandoned.push_back({std::move(*name), std::move(run.lock)});
    }
  }
  std::size_t removed = 0;
  for (Abandoned& job : abandoned) {
    const fs::path folder = *root / job.id;
    // What the run left running goes before the job is reported.
    (void)end_job_group(folder);
    try {
      if (report && !job_marked_reported(folder))
        if (auto lease = read_kept_job_lease(data_dir, job.id)) {
          bool marked = false;
          report(*lease, [&] {
            if (!std::exchange(marked, true)) (void)mark_job_reported(folder, job.id);
          });
        }
    } catch (...) {
      // The report is best effort; the folder goes all the same.
    }
    auto guard = lock_state_folder(*root);
    if (guard && remove_job_dir(data_dir, job.id)) ++removed;
  }
  return removed;
}

LimitedInputFile::LimitedInputFile(fs::path path, std::uint64_t limit) : path_(std::move(path)), limit_(limit) {}

LimitedInputFile::~LimitedInputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status LimitedInputFile::open() {
  // Never into a linked folder, never through what stands at the name: the file is new.
  if (path_.has_parent_path() && !make_job_dir(path_.parent_path())) return limit_failure();
  auto fd = platform::create_fresh_file(path_, false);
  if (!fd) return limit_failure();
  fd_ = *fd;
  return {};
}

Status LimitedInputFile::write(std::string_view chunk) {
  if (fd_ < 0) return limit_failure();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  total_ = chunk.size() > max - total_ ? max : total_ + chunk.size();
  if (total_ > limit_) {
    abort();
    return limit_failure();
  }
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      abort();
      return limit_failure();
    }
    chunk.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::uint64_t> LimitedInputFile::finish() {
  if (fd_ < 0) return limit_failure();
  const int closed = ::close(std::exchange(fd_, -1));
  if (closed != 0) {
    abort();
    return limit_failure();
  }
  return total_;
}

void LimitedInputFile::abort() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  std::error_code ec;
  fs::remove(path_, ec);
}

Result<std::uint64_t> copy_input_limited(const BodyReader& reader, const fs::path& path, std::uint64_t limit) {
  LimitedInputFile file(path, limit);
  if (auto opened = file.open(); !opened) return fail(opened.error());
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto n = reader(std::span<char>(buffer));
    if (!n) {
      file.abort();
      return limit_failure();
    }
    if (*n == 0) return file.finish();
    if (auto written = file.write(std::string_view(buffer.data(), *n)); !written) return fail(written.error());
  }
}

}  // namespace qfh
