/*
 * Locates, creates, lists and deletes job folders below the data directory's jobs folder, keeping
 * no state between calls. An id passes validate_job_id before it becomes part of a path here, and
 * deletion checks for links and containment again at each folder it enters. For listing,
 * listable_jobs_root supplies the root that judged_job_names then reads.
 */
#include "worker/job_dirs.h"

#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "core/job_ids.h"
#include "core/state_files.h"
#include "core/state_lock.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

Status invalid_id() { return fail(std::string(kInvalidJobId)); }

// `path` lies inside `root`, compared component by component.
bool starts_with_path(const fs::path& path, const fs::path& root) {
  // Whole components are compared, so /d/jobs2 is not inside /d/jobs although its text begins the
  // same way. A path equal to the root counts as inside.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_link(const fs::path& path) {
  // symlink_status looks at the entry itself, not at what it points to; a failed query answers
  // false.
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && fs::is_symlink(status);
}

// The name of a jobs-root entry the sweeps may judge: a folder (not a link) whose
// name is a valid job id as it stands.
std::optional<std::string> judged_job_name(const fs::directory_entry& entry, const fs::path& root) {
  std::error_code ec;
  const auto status = entry.symlink_status(ec);
  if (ec || fs::is_symlink(status) || !fs::is_directory(status)) return std::nullopt;
  std::string name = entry.path().filename().string();
  if (!is_valid_utf8(name)) return std::nullopt;
  // Validation trims the id, so a folder named with surrounding spaces would pass as another name.
  // Requiring equality keeps the returned name and the folder on disk the same.
  if (auto id = validate_job_id(name); !id || *id != name) return std::nullopt;
  if (!starts_with_path(entry.path(), root)) return std::nullopt;
  return name;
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
  if (!path_exists(target)) return {};
  // Checked before fs::canonical below, which resolves links and so could no longer show that one
  // stood here.
  if (is_link(target) || is_link(root)) return invalid_id();

  std::error_code root_ec, target_ec;
  const fs::path canonical_root = fs::canonical(root, root_ec);
  const fs::path canonical_target = fs::canonical(target, target_ec);
  const bool inside = (!root_ec && !target_ec && starts_with_path(canonical_target, canonical_root)) ||
                      starts_with_path(target, root);
  if (!inside) return invalid_id();

  if (entry_exists(target)) (void)remove_job_tree(root, target);
  return {};
}

Status remove_job_tree(const fs::path& root, const fs::path& path) {
  if (is_link(path)) return invalid_id();
  if (!starts_with_path(path, root)) return invalid_id();
  // Its own listing, not the shared one: a folder that cannot be opened stops the walk.
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return invalid_id();
  // The listing is completed before the first deletion, so the iterator never walks a folder that
  // is changing under it.
  std::vector<fs::directory_entry> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  for (const auto& entry : entries) {
    std::error_code entry_ec;
    const auto status = entry.symlink_status(entry_ec);
    // An entry that cannot be examined is left in place and the walk goes on with its siblings.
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
  // fs::remove deletes only an empty folder, so an entry left behind also keeps its parents, yet
  // the walk still reports success.
  fs::remove(path, ec);
  return {};
}

std::optional<fs::path> listable_jobs_root(const fs::path& data_dir) {
  fs::path root = jobs_root(data_dir);
  std::error_code ec;
  const auto status = fs::symlink_status(root, ec);
  // A link to a folder has the type symlink here, so this one test refuses links, plain files and
  // a missing root alike.
  if (ec || !fs::is_directory(status)) return std::nullopt;
  return root;
}

std::vector<std::string> judged_job_names(const fs::path& root) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : read_dir_ok_entries(root))
    if (auto name = judged_job_name(entry, root)) names.push_back(std::move(*name));
  return names;
}

}  // namespace qfh
