#pragma once
// The steps of a runtime installation into the data directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"
#include "job_runtime/runtime.h"

namespace qfh {

// The volume must have more than this many bytes free (1.5 GiB - 1).
inline constexpr std::uint64_t kRuntimeDiskThreshold = 0x5FFFFFFF;

// Runs with RUNTIME_SETUP_IN_PROGRESS held; the binary path or a failure code.
Result<std::filesystem::path> install_blender_runtime(const std::filesystem::path& data_dir,
                                                      const RuntimeInstallOptions& options);

// Removes an invalid final folder and every ".unpack", ".stage-*" and ".staging-*"
// entry (folders or files) of the runtime folder; the removed "runtime/<name>" texts.
Result<std::vector<std::string>> cleanup_runtime_leftovers(const std::filesystem::path& data_dir,
                                                           std::string_view binary_sha256);

Result<std::filesystem::path> promote_runtime(const std::filesystem::path& staged_root,
                                              const std::filesystem::path& final_root,
                                              std::string_view sha256, std::string_view version);

// ".staging-<nonce>" in the runtime folder.
std::filesystem::path staging_dir(const std::filesystem::path& data_dir, std::string_view nonce);

void report_download_progress(std::uint64_t written, std::optional<std::uint64_t> total);
// The download percentage: written * 100 / total (saturating), capped at 100.
std::optional<int> download_percent(std::uint64_t written, std::optional<std::uint64_t> total);

// Absent is no error; a folder goes with everything below it, a file or link alone.
Status remove_tree_if_exists(const std::filesystem::path& path);

std::string extraction_failed_code(const std::error_code& error);

}  // namespace qfh
