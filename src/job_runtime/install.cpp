/*
 * Installs the pinned runtime: the archive is fetched and verified, unpacked through WSL into a
 * staging folder, tested there by digest and by running it, and then renamed into its final place.
 * materialize_runtime is the entry point that admits one setup at a time through a process-wide
 * flag, switches availability off and publishes the outcome; install_blender_runtime does the
 * steps and reports its stage as it goes. A failure before the rename leaves nothing under the
 * final name, and the staging folder is removed on return.
 */
#include "job_runtime/install.h"

#include <limits>

#include "availability/availability.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/text.h"
#include "base/time_text.h"
#include "core/child_process.h"
#include "core/dependency_record.h"
#include "core/job_env.h"
#include "core/state_files.h"
#include "core/wsl_bridge.h"
#include "job_runtime/archive.h"
#include "job_runtime/check.h"
#include "job_runtime/libs.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

// Clears the single-flight flag when the installation returns, on every path.
class SetupFlagGuard {
 public:
  // Does not set the flag itself: it must be created only by the caller that has just won the
  // flag, or it would clear someone else's.
  SetupFlagGuard() = default;
  SetupFlagGuard(const SetupFlagGuard&) = delete;
  SetupFlagGuard& operator=(const SetupFlagGuard&) = delete;
  ~SetupFlagGuard() { RUNTIME_SETUP_IN_PROGRESS.store(false); }
};

// Separates a WSL step that ran out of time from one that failed otherwise, so a time-out gets its
// own error code.
bool is_timeout(const std::string& error) {
  return error == kChildTimeoutCode;
}

// The staging folder goes whatever happens after it was made; a failed removal is
// left for the next cleanup.
class StagingFolder {
 public:
  // Takes over a folder that already exists. After a successful promotion the runtime has been
  // renamed out of it, so the destructor removes just what remains.
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() { (void)remove_tree_if_exists(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

// Lies inside the runtime folder, so the final rename stays beside its destination, and its prefix
// is one that cleanup_runtime_leftovers looks for.
fs::path staging_dir(const fs::path& data_dir, std::string_view nonce) {
  return runtime_folder(data_dir) / (".staging-" + std::string(nonce));
}

std::string extraction_failed_code(const std::error_code&) {
  return std::string(kRuntimeExtractionFailed);
}

Status remove_tree_if_exists(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  // Tested before the error code, because a missing path may set that as well, and here it counts
  // as success.
  if (status.type() == fs::file_type::not_found) return {};
  if (ec) return fail(io_error_text(ec));
  // The type is that of the entry itself, so a link to a folder is removed as a link and its
  // contents stay.
  if (fs::is_directory(status))
    fs::remove_all(path, ec);
  else
    fs::remove(path, ec);  // a plain file or a link named like a leftover
  if (ec) return fail(io_error_text(ec));
  return {};
}

// Removes a runtime that fails its check, then staging and marker entries, and stops at the first
// removal that fails. The result lists what went, for example "runtime/.staging-1700000000".
Result<std::vector<std::string>> cleanup_runtime_leftovers(const fs::path& data_dir,
                                                           std::string_view binary_sha256) {
  std::vector<std::string> removed;
  const fs::path folder = runtime_folder(data_dir);
  if (!path_exists(folder)) return removed;

  auto remove_noted = [&](const fs::path& path) -> Status {
    if (!entry_exists(path)) return {};
    if (auto gone = remove_tree_if_exists(path); !gone) return gone;
    removed.push_back("runtime/" + path.filename().string());
    return {};
  };

  const fs::path root = runtime_root(data_dir);
  // A runtime that passes the full check is kept; any failure, even a single wrong library,
  // removes the whole tree so that the installation starts afresh.
  if (entry_exists(root) && !check_blender_runtime(data_dir, binary_sha256)) {
    if (auto gone = remove_noted(root); !gone) return std::unexpected(gone.error());
  }
  for (const fs::path& path : {folder / ".unpack", stage_marker_folder(data_dir)})
    if (auto gone = remove_noted(path); !gone) return std::unexpected(gone.error());

  // The nonce in a staging name is not known here, so leftovers of earlier runs are found by
  // prefix. Names that are not valid UTF-8 are left alone.
  for (const auto& entry : read_dir_ok_entries(folder)) {
    const std::string name = entry.path().filename().string();
    if (!is_valid_utf8(name)) continue;
    if (starts_with(name, ".staging-") || starts_with(name, ".stage-") || name == ".unpack")
      if (auto gone = remove_noted(entry.path()); !gone) return std::unexpected(gone.error());
  }
  return removed;
}

// Checks the binary before the old tree is touched, so a bad staged copy cannot cost an existing
// runtime. It is checked again at the new path, which has no cached digest from the staged one.
Result<fs::path> promote_runtime(const fs::path& staged_root, const fs::path& final_root,
                                 std::string_view sha256, std::string_view version) {
  if (auto staged = check_runtime_binary(staged_root / "blender", sha256, version); !staged) return staged;
  std::error_code ec;
  fs::create_directories(final_root.parent_path(), ec);
  if (ec) return fail(std::string(kBlenderRuntimeMissing));
  // The old tree has to go first, since a folder cannot be renamed onto one that is not empty.
  if (!remove_tree_if_exists(final_root)) return fail(std::string(kBlenderRuntimeHashMismatch));
  fs::rename(staged_root, final_root, ec);
  if (ec) return fail(std::string(kBlenderRuntimeMissing));
  return check_runtime_binary(final_root / "blender", sha256, version);
}

// No percentage without a length, or with a length of zero, which would divide by zero. 50 bytes
// of 200 give 5000 / 200 = 25.
std::optional<int> download_percent(std::uint64_t written, std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The product is capped at the largest value where it would overflow. The result is then limited
  // to 100, also when more bytes arrive than were announced.
  const std::uint64_t scaled = written > kMax / 100 ? kMax : written * 100;
  return static_cast<int>(std::min<std::uint64_t>(scaled / *total, 100));
}

void report_download_progress(std::uint64_t written, std::optional<std::uint64_t> total) {
  set_runtime_setup_status("downloading", download_percent(written, total), "", true);
}

// The order matters: space is tested before the download, digests before anything is run, and the
// trial runs before promotion. Errors are short codes, with a separate one for time-outs of the
// WSL steps.
Result<fs::path> install_blender_runtime(const fs::path& data_dir, const RuntimeInstallOptions& options) {
  const RuntimePins& pins = options.pins;
  const RuntimeStepTimeouts& limits = options.timeouts;

  if (auto ready = check_blender_runtime(data_dir, pins.binary_sha256)) return ready;
  if (!cleanup_runtime_leftovers(data_dir, pins.binary_sha256))
    return fail(std::string(kRuntimeExtractionFailed));
  if (auto ready = check_blender_runtime(data_dir, pins.binary_sha256)) return ready;

  const auto free = options.free_bytes ? options.free_bytes(data_dir) : disk_free_bytes(data_dir);
  // An unknown amount of free space does not stop the installation; a known one exactly at the
  // threshold does.
  if (free && *free <= kRuntimeDiskThreshold) return fail(std::string(kInsufficientDisk));

  auto archive = runtime_archive_cache_path(pins.archive.sha256);
  if (!archive) return std::unexpected(archive.error());
  set_runtime_setup_status("downloading", std::nullopt, "", true);
  if (auto got = acquire_runtime_archive(*archive, pins.archive, report_download_progress); !got)
    return std::unexpected(got.error());

  set_runtime_setup_status("verifying", std::nullopt, "", true);
  const std::string nonce = std::to_string(now_unix_secs());
  // Hashed directly rather than through runtime_file_sha256, so the bytes are read from the file
  // again instead of answered from the digest cache.
  auto archive_digest = sha256_file_hex(*archive);
  if (!archive_digest) return fail(std::string(kArchiveHashMismatch));
  if (*archive_digest != pins.archive.sha256) {
    (void)quarantine_archive(*archive, *archive_digest, nonce);
    return fail("archive_hash_mismatch:" + *archive_digest);
  }
  if (is_part_file_name(*archive)) return fail(std::string(kArchiveHashMismatch));

  auto distro = select_wsl_distro(data_dir);
  if (!distro) return std::unexpected(distro.error());

  const fs::path staging_path = staging_dir(data_dir, std::to_string(now_unix_secs()));
  // A folder left under the same nonce would mix old files into the new tree.
  if (!remove_tree_if_exists(staging_path)) return fail(std::string(kRuntimeExtractionFailed));
  std::error_code ec;
  fs::create_directories(staging_path, ec);
  if (ec) return fail(extraction_failed_code(ec));
  // From here every return removes the staging folder, because the guard is created once the
  // folder exists.
  StagingFolder staging(staging_path);

  set_runtime_setup_status("installing", std::nullopt, "", true);
  auto staging_wsl = to_wsl_path(*distro, staging.path().string());
  if (!staging_wsl) return std::unexpected(staging_wsl.error());
  auto archive_wsl = to_wsl_path(*distro, archive->string());
  if (!archive_wsl) return std::unexpected(archive_wsl.error());

  auto extracted =
      run_wsl_with_timeout(extract_args(*distro, *archive_wsl, *staging_wsl), limits.extract_secs);
  if (!extracted)
    return fail(std::string(is_timeout(extracted.error()) ? kRuntimeSetupTimeout : kRuntimeExtractionFailed));
  if (extracted->code != 0) return fail(std::string(kRuntimeExtractionFailed));

  // The archive must unpack to a top folder of this name; check_runtime_binary later reads the
  // version from it.
  const fs::path staged_root = staging.path() / std::string(kRuntimeDirName);
  const fs::path staged_binary = staged_root / "blender";

  set_runtime_setup_status("verifying", std::nullopt, "", true);
  // The binary is verified before the libraries are added and before it is ever started.
  auto binary_digest = sha256_file_hex(staged_binary);
  if (!binary_digest || *binary_digest != pins.binary_sha256) return fail(std::string(kBinaryHashMismatch));
  if (auto libs = install_runtime_libs(staged_root); !libs) return std::unexpected(libs.error());

  const fs::path lib_dir = staged_root / "lib";
  // The order is relied on below: index 0 is the binary, 1 the library folder, and 2 to 5 the four
  // library files.
  std::vector<fs::path> to_convert = {staged_binary, lib_dir};
  for (const auto& file : runtime_lib_files()) to_convert.push_back(lib_dir / std::string(file.name));
  std::vector<std::string> wsl_paths;
  for (const auto& path : to_convert) {
    auto converted = to_wsl_path(*distro, path.string());
    if (!converted) return std::unexpected(converted.error());
    wsl_paths.push_back(*converted);
  }
  const std::string& binary_wsl = wsl_paths[0];
  const std::string& lib_wsl = wsl_paths[1];
  // The library folder is left out: chmod gets the binary and the four files, while the folder's
  // path serves the version and ldd runs.
  std::vector<std::string> executable = {binary_wsl};
  executable.insert(executable.end(), wsl_paths.begin() + 2, wsl_paths.end());

  auto chmodded = run_wsl_with_timeout(chmod_args(*distro, executable), limits.chmod_secs);
  if (!chmodded)
    return fail(std::string(is_timeout(chmodded.error()) ? kRuntimeSetupTimeout : kVersionPermissionDenied));
  if (chmodded->code != 0) return fail(std::string(kVersionPermissionDenied));

  set_runtime_setup_status("checking", std::nullopt, "", true);
  // Needs the chmod above, since this starts the staged binary with the staged library folder.
  auto version = run_wsl_with_timeout(version_check_args(*distro, lib_wsl, binary_wsl), limits.version_secs);
  if (!version)
    return fail(std::string(is_timeout(version.error()) ? kRuntimeSetupTimeout : kVersionCheckFailed));
  const std::string out = utf8_lossy(version->out);
  const std::string err = utf8_lossy(version->err);
  if (!version_output_matches(version->code == 0, out, err, kRuntimeVersion))
    return fail(classify_version_failure(out, err));

  auto ldd = run_wsl_with_timeout(ldd_check_args(*distro, lib_wsl, binary_wsl), limits.ldd_secs);
  if (!ldd) return fail(std::string(is_timeout(ldd.error()) ? kRuntimeSetupTimeout : kLddMissingDependency));
  // Both conditions count: a zero exit with one library reported missing still fails.
  if (ldd->code != 0 || count_missing_libraries(utf8_lossy(ldd->out), utf8_lossy(ldd->err)) > 0)
    return fail(std::string(kLddMissingDependency));

  auto promoted = promote_runtime(staged_root, runtime_root(data_dir), pins.binary_sha256, kRuntimeVersion);
  if (!promoted) return fail(map_promote_error(promoted.error()));

  // A failure from here on leaves the promoted tree in place; the next installation finds it
  // failing the check and removes it.
  if (auto libs = check_runtime_libs(runtime_root(data_dir)); !libs) return std::unexpected(libs.error());
  // Besides the digests, this is the first scan of the newly unpacked tree for secret file names.
  if (auto final_check = check_blender_runtime(data_dir, pins.binary_sha256); !final_check)
    return final_check;
  return promoted;
}

// A runtime that is already good returns at once, with no change to the flag, the availability or
// the setup status.
Result<fs::path> materialize_runtime(const fs::path& data_dir, const RuntimeInstallOptions& options,
                                     WriteErrors& went_on) {
  if (auto ready = check_blender_runtime(data_dir, options.pins.binary_sha256)) return ready;

  bool expected = false;
  // Of several threads arriving together, one changes the flag from false to true. The others
  // return without writing a status, so the running setup's progress stays visible.
  if (!RUNTIME_SETUP_IN_PROGRESS.compare_exchange_strong(expected, true)) return fail("setup_in_progress");
  // Created after the exchange succeeded, so a refused caller never clears the flag of the running
  // setup.
  SetupFlagGuard clear_flag;

  // The flag keeps claims out while the setup runs, so a failed off does not stop
  // it; the caller hears of it.
  went_on.add(kAvailabilityError, write_availability(data_dir, false));
  set_runtime_setup_status("downloading", std::nullopt, "", true);

  auto installed = install_blender_runtime(data_dir, options);
  // The final status is written while the flag is still set, so a reader that
  // sees the flag clear also sees the outcome.
  if (!installed) {
    // The status gets a readable failure text, while the caller receives the original error code.
    set_runtime_setup_status("failed", std::nullopt, runtime_failure_text(installed.error()), false);
    return installed;
  }
  set_runtime_setup_status("ready", 100, "", false);
  return installed;
}

}  // namespace qfh
