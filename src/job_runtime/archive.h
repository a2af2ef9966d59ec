#pragma once
// The Blender archive in the per-user cache: adoption of cached copies, quarantine
// of files that fail their digest, and the download.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "job_runtime/runtime.h"

namespace qfh {

// The largest archive body accepted.
inline constexpr std::uint64_t kArchiveMaxBytes = std::uint64_t{2} << 30;
// At most this many bytes are written to the download file at once.
inline constexpr std::size_t kArchiveChunkBytes = 65536;

// "blender-4.1.1-linux-x64-<first 16 digest characters>.tar.xz".
std::string runtime_archive_file_name(std::string_view archive_sha256);

// Called after every chunk written to the download file: bytes so far, and the
// response's length when the server gave one.
using DownloadProgressFn = std::function<void(std::uint64_t written, std::optional<std::uint64_t> total)>;

// The steps of ensure_runtime_archive, reporting download progress. Holds
// archive_cache_mutex() throughout.
Status acquire_runtime_archive(const std::filesystem::path& target, const ArchiveSource& source,
                               const DownloadProgressFn& progress);

// Serialises every acquisition in the process (the installation and the benchmark share the cache).
std::mutex& archive_cache_mutex();

// An error text, nothing found, or the target (the folder joined with the cache file name).
Result<std::optional<std::filesystem::path>> adopt_cached_archive(const std::filesystem::path& folder,
                                                                  std::string_view archive_sha256,
                                                                  std::string_view nonce);

// Moves the file to <parent>/quarantine/<name>.<reason (16 chars)>.<nonce>.rejected.
Result<std::filesystem::path> quarantine_archive(const std::filesystem::path& file, std::string_view reason,
                                                 std::string_view nonce);

// <target folder>/<target name>.<nonce>.part
std::filesystem::path archive_download_path(const std::filesystem::path& target, std::string_view nonce);

// The file name is valid UTF-8 and ends in ".part" or ".partial".
bool is_part_file_name(const std::filesystem::path& path);

// "setup_timeout" for a request that timed out before its answer, else "download_failed".
std::string download_error_code(bool timed_out_before_answer);

// Copy, then delete the source: the copy's error, else the delete's.
Status move_file_by_copy(const std::filesystem::path& source, const std::filesystem::path& destination);

// One GET of the archive into `part`; the result is the SHA-256 of the bytes written,
// computed as they stream in. Errors: "setup_timeout", "download_failed" (any failure
// after the file was opened deletes it).
Result<std::string> download_archive_part(const ArchiveSource& source, const std::filesystem::path& part,
                                          const DownloadProgressFn& progress);

}  // namespace qfh
