#pragma once
// The pinned Blender 4.1.1 Linux runtime: the archive in the per-user cache, the
// strict runtime check and its state code, the installation into the data
// directory, the live setup status and the failure texts.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/flags.h"
#include "core/state_files.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kRuntimeVersion = "4.1.1";
// The archive's top folder, and the final runtime folder in "runtime".
inline constexpr std::string_view kRuntimeDirName = "blender-4.1.1-linux-x64";
// The archive's official file name; also the legacy cache name.
inline constexpr std::string_view kRuntimeArchiveName = "blender-4.1.1-linux-x64.tar.xz";


// Where the archive comes from and what it must hash to.
struct ArchiveSource {
  std::string url;
  std::string sha256;      // 64 lower-case hex characters
  int timeout_secs = 900;  // whole request
};

// The pins one runtime is checked against.
struct RuntimePins {
  ArchiveSource archive;
  std::string binary_sha256;  // the "blender" binary
};

// The values of this build's pin table.
const RuntimePins& default_runtime_pins();
std::string_view pinned_archive_digest();
std::string_view runtime_archive_url();
std::string_view pinned_blender_digest();

// ---- archive acquisition ---------------------------------------------------------

// <local app data>/Quibb/FrameHopper/bench-cache/blender-4.1.1-linux-x64-<16 digest chars>.tar.xz;
// creates the cache folder on every call. "network_failure" when it cannot be made.
Result<std::filesystem::path> runtime_archive_cache_path(
    std::string_view archive_sha256 = pinned_archive_digest());

// Reuses, adopts or downloads the archive at `target` (callers pass the cache path).
// Errors: "download_failed", "setup_timeout", "archive_hash_mismatch:<digest>", an OS text.
Status ensure_runtime_archive(const std::filesystem::path& target,
                              const ArchiveSource& source = default_runtime_pins().archive);

// ---- runtime check -----------------------------------------------------------------

// "runtime"/"blender-4.1.1-linux-x64" in the data directory.
std::filesystem::path runtime_root(const std::filesystem::path& data_dir);

// The binary path of an intact final runtime, or "runtime_contains_secrets",
// "blender_runtime_missing", "blender_runtime_version_mismatch", "blender_runtime_hash_mismatch".
Result<std::filesystem::path> check_blender_runtime(const std::filesystem::path& data_dir,
                                                    std::string_view binary_sha256 = pinned_blender_digest());

// "runtime_ready", "runtime_materialization_required", "runtime_missing" or "runtime_invalid".
std::string runtime_state_code(const std::filesystem::path& data_dir,
                               std::string_view binary_sha256 = pinned_blender_digest());

// ---- installation --------------------------------------------------------------------

using FreeBytesFn = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;

// Time limits of the child processes of one installation, in seconds.
struct RuntimeStepTimeouts {
  int extract_secs = 600;
  int chmod_secs = 15;
  int version_secs = 60;
  int ldd_secs = 60;
};

struct RuntimeInstallOptions {
  RuntimePins pins = default_runtime_pins();
  FreeBytesFn free_bytes;  // empty: the volume's real free space (disk_free_bytes)
  RuntimeStepTimeouts timeouts;
};

// Installs the runtime unless it is already intact. Single-flight through
// RUNTIME_SETUP_IN_PROGRESS ("setup_in_progress"); writes availability off (a failed
// off-write goes to `went_on` as kAvailabilityError; nothing is written when no setup
// starts) and the setup status. The binary path, or a runtime failure code.
Result<std::filesystem::path> materialize_runtime(const std::filesystem::path& data_dir,
                                                  const RuntimeInstallOptions& options, WriteErrors& went_on);

// ---- setup status ----------------------------------------------------------------------

inline constexpr std::string_view kRuntimeSetupSchema = "quibb.framehopper-runtime-setup.v1";

json runtime_setup_status_record(std::string_view phase, std::optional<int> percent, bool in_progress,
                                 std::string_view error, bool availability_forced_off);
void set_runtime_setup_status(std::string_view phase, std::optional<int> percent, std::string_view error,
                              bool in_progress);
// A copy of the current status ("idle" before any installation).
json runtime_setup_snapshot();

// ---- failure codes and texts --------------------------------------------------------------

// The runtime's failure codes that more than one step answers or reads.
inline constexpr std::string_view kBlenderRuntimeMissing = "blender_runtime_missing";
inline constexpr std::string_view kBlenderRuntimeHashMismatch = "blender_runtime_hash_mismatch";
inline constexpr std::string_view kBlenderRuntimeVersionMismatch = "blender_runtime_version_mismatch";
inline constexpr std::string_view kRuntimeSetupTimeout = "setup_timeout";
inline constexpr std::string_view kRuntimeNetworkFailure = "network_failure";
inline constexpr std::string_view kRuntimeDownloadFailed = "download_failed";
inline constexpr std::string_view kRuntimeExtractionFailed = "extraction_failed";
inline constexpr std::string_view kArchiveHashMismatch = "archive_hash_mismatch";
inline constexpr std::string_view kBinaryHashMismatch = "binary_hash_mismatch";
inline constexpr std::string_view kVersionCheckFailed = "version_check_failed";
inline constexpr std::string_view kVersionPermissionDenied = "version_permission_denied";
inline constexpr std::string_view kLddMissingDependency = "ldd_missing_dependency";
inline constexpr std::string_view kRuntimeContainsSecrets = "runtime_contains_secrets";

std::string runtime_failure_text(std::string_view code);
// "archive hash mismatch path=<path> got=<actual> expected=<expected> url=<url>".
std::string archive_mismatch_detail(const std::filesystem::path& archive, std::string_view actual,
                                    std::string_view expected, std::string_view url);
std::string map_promote_error(std::string_view code);

// ---- versions ----------------------------------------------------------------------

// The version after the first "blender-" (else "blender ") marker, ignoring ASCII
// case, that is followed by digits and dots; trailing dots removed.
std::optional<std::string> normalize_blender_version(std::string_view text);

// `lowered` is the ASCII-lower-cased copy of `text`; `marker` is searched in it.
std::optional<std::string> version_after_marker(std::string_view text, std::string_view lowered,
                                                std::string_view marker);

}  // namespace qfh
