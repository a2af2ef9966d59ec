#pragma once
// Job folders under the data directory's "jobs" folder: where they are, their
// careful removal (never outside "jobs", never through a link) and what a sweep of
// old ones judges. The run that holds a folder, the lease it keeps there and the
// sweeps, which spare a live run: worker/job_lease.h.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/data_dir_table.h"

namespace qfh {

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

// ---- what the sweeps judge ----------------------------------------------------

// The jobs root as a real folder (not a link), or nullopt.
std::optional<std::filesystem::path> listable_jobs_root(const std::filesystem::path& data_dir);

// The names of the root's entries a sweep may judge, in listing order: folders (not
// links) whose names are valid job ids as they stand. Read under the root's lock.
std::vector<std::string> judged_job_names(const std::filesystem::path& root);

}  // namespace qfh
