#pragma once
// Job folders under the data directory's "jobs" folder: where they are, their
// careful removal (never outside "jobs", never through a link), the sweep of old
// ones, and the bounded copy of a job input to disk.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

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

// Removes job folders (valid ids, no links) last modified at least `max_age` ago;
// the number removed. Never fails.
std::size_t sweep_job_dirs(const std::filesystem::path& data_dir, std::chrono::nanoseconds max_age);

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
