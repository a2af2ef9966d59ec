#include "worker/job_dirs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/state_files.h"
#include "core/text.h"
#include "platform/platform.h"
#include "worker/job_ids.h"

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
  const fs::path root = jobs_root(data_dir);
  std::error_code ec;
  const auto root_status = fs::symlink_status(root, ec);
  if (ec || !fs::is_directory(root_status)) return 0;
  fs::directory_iterator it(root, ec);
  if (ec) return 0;
  const auto now = fs::file_time_type::clock::now();
  std::size_t removed = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    const auto status = entry.symlink_status(entry_ec);
    if (entry_ec || fs::is_symlink(status) || !fs::is_directory(status)) continue;
    const std::string name = entry.path().filename().string();
    if (!is_valid_utf8(name)) continue;
    if (auto id = validate_job_id(name); !id || *id != name) continue;
    if (!starts_with_path(entry.path(), root)) continue;
    const auto modified = fs::last_write_time(entry.path(), entry_ec);
    if (entry_ec || modified > now) continue;
    if (now - modified >= max_age && remove_job_dir(data_dir, name)) ++removed;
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
