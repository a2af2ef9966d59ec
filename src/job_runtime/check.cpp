/*
 * Decides whether the unpacked runtime in the data directory is exactly the pinned one.
 * check_blender_runtime scans for secret file names first, then tests the binary, then the
 * libraries, and stops at the first failure with a fixed code; runtime_state_code turns that
 * result into a state name. File digests come from a process-wide cache keyed by path and guarded
 * by a mutex, so repeated checks of unchanged files cost a stat call rather than a full read.
 */
#include "job_runtime/check.h"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <mutex>

#include "base/digest.h"
#include "base/files.h"
#include "base/text.h"
#include "core/data_dir_table.h"
#include "core/state_files.h"
#include "job_runtime/runtime.h"
#include "payload_pins.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

// Names are lower-cased before the comparison, so an entry here must be lower-case or it never
// matches.
constexpr std::array<std::string_view, 5> kSecretNames = {kTokenFileName, kAvailabilityFile, kWorkerIdentityFile,
                                                          kPairingPendingFile, kCapabilityPublicationFile};

bool is_secret_name(const fs::path& name) {
  const std::string text = name.string();
  if (!is_valid_utf8(text)) return false;
  const std::string lowered = ascii_lower(text);
  for (auto secret : kSecretNames)
    if (lowered == secret) return true;
  return false;
}

// What identifies one state of a file's content without reading it: device, inode,
// size, modification time and change time. Writing a byte moves the change time,
// which no caller can set back, so an equal stamp means unchanged content.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// Follows links, so the stamp belongs to the file the path leads to; pointing a link at another
// file changes the inode or device and forces a new read.
std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct CachedDigest {
  FileStamp stamp;
  std::string sha256;
};

// Digests of this process's earlier checks, by path.
std::mutex digest_cache_mutex;
// Guarded by digest_cache_mutex. Entries are overwritten when a file changes but not dropped when
// it disappears; a path without a stamp skips the lookup.
std::map<fs::path, CachedDigest> digest_cache;

// A link to a regular file passes. A missing path or a failed status query gives false.
bool is_regular_file_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

}  // namespace

fs::path runtime_folder(const fs::path& data_dir) {
  return data_dir / kRuntimeFolder;
}

fs::path stage_marker_folder(const fs::path& data_dir) {
  return runtime_folder(data_dir) / (".stage-" + std::string(kRuntimeDirName));
}

fs::path runtime_root(const fs::path& data_dir) {
  return runtime_folder(data_dir) / std::string(kRuntimeDirName);
}

// Both libraries appear under two names with the same digest, so the long and the short name must
// hold identical content.
const std::array<RuntimeLibFile, 4>& runtime_lib_files() {
  static const std::array<RuntimeLibFile, 4> files = {{
      {"libSM.so.6.0.1", pins::kLibSmSha256},
      {"libICE.so.6.3.0", pins::kLibIceSha256},
      {"libSM.so.6", pins::kLibSmSha256},
      {"libICE.so.6", pins::kLibIceSha256},
  }};
  return files;
}

bool runtime_has_secret_files(const fs::path& folder) {
  return any_entry_name_below(folder, is_secret_name);
}

// The mutex is released while the file is read, so hashing a large archive does not hold up
// lookups of other files. Two threads may then hash the same file at once, and both store the same
// result.
Result<std::string> runtime_file_sha256(const fs::path& path) {
  const auto before = file_stamp(path);
  if (before) {
    std::lock_guard lock(digest_cache_mutex);
    if (auto it = digest_cache.find(path); it != digest_cache.end() && it->second.stamp == *before)
      return it->second.sha256;
  }
  auto digest = sha256_file_hex(path);
  // Failures are not cached, so the next call tries the file again.
  if (!digest) return digest;
  // Kept only when the file did not change while it was read.
  if (const auto after = file_stamp(path); before && after && *after == *before) {
    std::lock_guard lock(digest_cache_mutex);
    digest_cache[path] = CachedDigest{*before, *digest};
  }
  return digest;
}

// The cheap tests on path, file type and folder name run before the digest. The folder holding the
// binary must therefore carry the version in its name, also while it is still staged.
Result<fs::path> check_runtime_binary(const fs::path& binary, std::string_view sha256,
                                      std::string_view version) {
  std::string text = utf8_lossy(binary.string());
  for (char& c : text)
    if (c == '/') c = '\\';
  text = ascii_lower(text);
  // Both phrases must occur, in any case, which marks a system-wide Blender installation. It is
  // reported as missing, since only the program's own copy is accepted.
  if (contains(text, "program files") && contains(text, "blender foundation"))
    return fail(std::string(kBlenderRuntimeMissing));

  if (!is_regular_file_followed(binary)) return fail(std::string(kBlenderRuntimeMissing));

  // The version comes from the binary's own folder ("blender-4.1.1-linux-x64"), so
  // a version-like segment higher up in the data directory's path does not count.
  const auto found = normalize_blender_version(utf8_lossy(binary.parent_path().filename().string()));
  if (!found || *found != version) return fail(std::string(kBlenderRuntimeVersionMismatch));

  auto digest = runtime_file_sha256(binary);
  // A binary that cannot be read is reported as a mismatch too.
  if (!digest || *digest != sha256) return fail(std::string(kBlenderRuntimeHashMismatch));
  return binary;
}

Status check_runtime_libs(const fs::path& root) {
  const fs::path lib = root / "lib";
  for (const auto& file : runtime_lib_files()) {
    const fs::path path = lib / std::string(file.name);
    if (!is_regular_file_followed(path)) return fail(std::string(kBlenderRuntimeMissing));
    auto digest = runtime_file_sha256(path);
    if (!digest || *digest != file.sha256) return fail("runtime_hash_mismatch:lib/" + std::string(file.name));
  }
  return {};
}

Result<fs::path> check_blender_runtime(const fs::path& data_dir, std::string_view binary_sha256) {
  const fs::path folder = runtime_folder(data_dir);
  // The scan covers the whole runtime folder, staging leftovers included, so one secret name
  // anywhere below it fails even an intact runtime.
  if (path_exists(folder) && runtime_has_secret_files(folder))
    return fail(std::string(kRuntimeContainsSecrets));

  const fs::path root = runtime_root(data_dir);
  auto binary = check_runtime_binary(root / "blender", binary_sha256, kRuntimeVersion);
  if (!binary) return binary;

  if (auto libs = check_runtime_libs(root); !libs) {
    if (libs.error() == kBlenderRuntimeMissing) return fail(libs.error());
    // The library check names the file in its error; here that becomes the fixed code callers
    // compare with.
    return fail(std::string(kBlenderRuntimeHashMismatch));
  }
  return binary;
}

// With neither the runtime nor its stage marker on disk, a missing runtime still has to be
// materialized. If either exists, files are missing from something already begun. A wrong version,
// a wrong digest or a secret name gives "runtime_invalid".
std::string runtime_state_code(const fs::path& data_dir, std::string_view binary_sha256) {
  auto checked = check_blender_runtime(data_dir, binary_sha256);
  if (checked) return "runtime_ready";
  if (checked.error() == kBlenderRuntimeMissing) {
    const bool root_readable = path_exists(runtime_root(data_dir));
    const bool marker_readable = path_exists(stage_marker_folder(data_dir));
    return (root_readable || marker_readable) ? "runtime_missing" : "runtime_materialization_required";
  }
  return "runtime_invalid";
}

}  // namespace qfh
