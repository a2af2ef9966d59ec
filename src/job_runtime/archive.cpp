/*
 * Puts the pinned archive at a target path, from a cached copy with the right digest if the folder
 * holds one, otherwise by download. acquire_runtime_archive runs the steps in order under one
 * process-wide mutex: adopt a cached file, test the target itself, delete stale part files,
 * download into a part file, compare digests, rename, then hash the result once more. Files with a
 * wrong digest are moved to a quarantine folder, out of the way of later runs. Between processes,
 * a file lock on the part file marks its download as live.
 */
#include "job_runtime/archive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/digest.h"
#include "base/digest_thread.h"
#include "base/files.h"
#include "base/text.h"
#include "base/time_text.h"
#include "core/http.h"
#include "core/state_files.h"
#include "job_runtime/check.h"
#include "platform/platform.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

// The comparison is case-sensitive, so "x.PART" does not count as a part file.
bool ends_with_part_suffix(std::string_view name) {
  return name.ends_with(".part") || name.ends_with(".partial");
}

// Compares path elements without touching the disk, so "a/b" and "a/./b" count as different even
// though they name one file.
bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Whole seconds, so two calls within the same second give the same nonce.
std::string nonce_now() {
  return std::to_string(now_unix_secs());
}

// Moves by rename, else by copy and delete. The copy's error, if the copy fails.
Status move_into_place(const fs::path& from, const fs::path& to) {
  // Rename cannot cross file systems, which is when the copy is needed. A source that cannot be
  // deleted afterwards is not an error here, unlike in move_file_by_copy, because the target is
  // already complete.
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return {};
  ec.clear();
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(io_error_text(ec));
  remove_quietly(from);
  return {};
}

// Removes what killed downloads of `target` left: "<name>.<nonce>.part" files
// beside it that no live download holds (regular files only; links and folders stay).
void remove_stale_parts(const fs::path& target) {
  const std::string prefix = target.filename().string() + ".";
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test demands at least one nonce character between the prefix and the five
    // characters of ".part". For the target "a.tar.xz", "a.tar.xz.17.part" qualifies (16
    // characters against a limit of 14), while "a.tar.xz.part" with 13 does not.
    if (!name.starts_with(prefix) || !name.ends_with(".part") || name.size() <= prefix.size() + 5) continue;
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a FIFO of that name from
    // blocking the scan until a writer appears.
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // A download still running in another process holds its lock.
    const bool stale = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    // The name is removed before the descriptor is closed, so the lock just taken is still held
    // during the removal.
    if (stale) remove_quietly(it->path());
    ::close(fd);
  }
}

}  // namespace

// Created on first use. It is not recursive, so a thread that already holds it must not call
// acquire_runtime_archive. It covers this process; other processes are held off by the lock on the
// part file.
std::mutex& archive_cache_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The digest prefix ties the name to one pin, so archives of different pins get different names. A
// digest shorter than 16 characters is used whole.
std::string runtime_archive_file_name(std::string_view archive_sha256) {
  return std::string(kRuntimeDirName) + "-" + std::string(archive_sha256.substr(0, 16)) + ".tar.xz";
}

// Creates the cache folder as a side effect, but not the archive. A missing base folder and a
// failed creation give the same error code.
Result<fs::path> runtime_archive_cache_path(std::string_view archive_sha256) {
  auto base = platform::local_app_data_dir();
  if (!base) return fail(std::string(kRuntimeNetworkFailure));
  const fs::path folder = *base / "Quibb" / "FrameHopper" / "bench-cache";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(std::string(kRuntimeNetworkFailure));
  return folder / runtime_archive_file_name(archive_sha256);
}

// The part file sits beside its target, so the final rename stays within one folder. A target name
// that is not valid UTF-8 is replaced by the fixed archive name, because is_part_file_name would
// reject the result otherwise.
fs::path archive_download_path(const fs::path& target, std::string_view nonce) {
  std::string name = target.filename().string();
  if (!is_valid_utf8(name)) name = std::string(kRuntimeArchiveName);
  return target.parent_path() / (name + "." + std::string(nonce) + ".part");
}

bool is_part_file_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return is_valid_utf8(name) && ends_with_part_suffix(name);
}

std::string download_error_code(bool timed_out_before_answer) {
  return std::string(timed_out_before_answer ? kRuntimeSetupTimeout : kRuntimeDownloadFailed);
}

// The source is deleted after a successful copy, so a failed copy leaves it in place. If the
// delete fails, the destination is complete but an error is returned.
Status move_file_by_copy(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(io_error_text(ec));
  fs::remove(source, ec);
  if (ec) return fail(io_error_text(ec));
  return {};
}

// A path without a parent, such as a bare file name, is refused before anything is touched. The
// ".rejected" ending matches none of the endings adopt_cached_archive looks for, so a quarantined
// file is not adopted later.
Result<fs::path> quarantine_archive(const fs::path& file, std::string_view reason, std::string_view nonce) {
  const fs::path parent = file.parent_path();
  if (parent.empty()) return fail(std::string(kRuntimeDownloadFailed));
  const fs::path folder = parent / "quarantine";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(io_error_text(ec));

  std::string name = file.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "archive.bin";
  // The reason is a word or a full digest; the cut to 16 characters leaves "unreadable" whole and
  // shortens a 64-character digest to its first quarter.
  const fs::path rejected =
      folder / (name + "." + std::string(reason.substr(0, 16)) + "." + std::string(nonce) + ".rejected");
  fs::rename(file, rejected, ec);
  if (!ec) return rejected;
  ec.clear();
  fs::copy_file(file, rejected, fs::copy_options::overwrite_existing, ec);
  remove_quietly(file);
  if (path_exists(rejected)) return rejected;
  return fail(std::string(kRuntimeDownloadFailed));
}

// Collects candidates, hashes them and leaves at most one good copy, under the target name. An
// archive of another pin in this folder has a different digest and so ends in quarantine too.
Result<std::optional<fs::path>> adopt_cached_archive(const fs::path& folder, std::string_view archive_sha256,
                                                     std::string_view nonce) {
  const fs::path target = folder / runtime_archive_file_name(archive_sha256);
  // The target comes first, so a wrong file under its name is moved away before another candidate
  // needs the place.
  std::vector<fs::path> candidates = {target, folder / std::string(kRuntimeArchiveName)};
  for (const auto& entry : read_dir_ok_entries(folder)) {
    std::error_code ec;
    if (entry.is_directory(ec)) continue;
    const std::string name = entry.path().filename().string();
    if (ends_with_part_suffix(name)) continue;
    const std::string lowered = ascii_lower(name);
    if (!contains(lowered, kRuntimeDirName)) continue;
    if (!(lowered.ends_with(".tar.xz") || lowered.ends_with(".tar.xz.part") || lowered.ends_with(".partial")))
      continue;
    // The folder listing can name the two fixed candidates again; without this test they would be
    // handled twice.
    bool listed = false;
    for (const auto& c : candidates) listed = listed || same_path(c, entry.path());
    if (!listed) candidates.push_back(entry.path());
  }

  bool found = false;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // The type is that of the entry itself, so a link is passed over even when it points to a good
    // archive.
    if (!fs::is_regular_file(fs::symlink_status(candidate, ec))) continue;
    if (is_part_file_name(candidate)) continue;

    auto digest = runtime_file_sha256(candidate);
    if (!digest) {
      (void)quarantine_archive(candidate, "unreadable", nonce);
      continue;
    }
    if (*digest != archive_sha256) {
      (void)quarantine_archive(candidate, *digest, nonce);
      continue;
    }
    if (same_path(candidate, target)) {
      found = true;
      // The loop goes on after a match, so further copies are still deleted and wrong ones
      // quarantined.
      continue;
    }
    if (path_exists(target)) {
      auto target_digest = runtime_file_sha256(target);
      if (target_digest && *target_digest == archive_sha256) {
        // The target already holds the same bytes, so this candidate is a duplicate. With two good
        // copies under other names, the first is moved to the target and the second is deleted
        // here.
        remove_quietly(candidate);
        found = true;
        continue;
      }
      (void)quarantine_archive(target, "unknown", nonce);
    }
    // A verified copy that cannot be moved ends the adoption with an error, and
    // acquire_runtime_archive then returns that error instead of downloading.
    if (auto moved = move_into_place(candidate, target); !moved) return std::unexpected(moved.error());
    found = true;
  }
  if (found) return std::optional<fs::path>(target);
  return std::optional<fs::path>();
}

// ---- the download -----------------------------------------------------------------------

namespace {

struct PartWriter {
  const fs::path* part = nullptr;
  int fd = -1;
  // Stays true after the descriptor is closed, because it decides whether a failed download has a
  // part file to delete.
  bool opened = false;

  bool open_file() {
    fd = ::open(part->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    opened = fd >= 0;
    // Held while the download lives, so another process's clean-up leaves it be.
    if (opened) (void)::flock(fd, LOCK_EX | LOCK_NB);
    return opened;
  }

  bool write_chunk(std::string_view bytes) const { return write_all(fd, bytes).has_value(); }
};

}  // namespace

// The head callback creates the file, the sink writes and hashes the body, and the code after the
// request closes the file and collects the digest. Comparing that digest with the pin is left to
// the caller.
Result<std::string> download_archive_part(const ArchiveSource& source, const fs::path& part,
                                          const DownloadProgressFn& progress) {
  HttpRequest request;
  request.method = "GET";
  request.url = source.url;
  // The digest is over the raw bytes: no content encoding.
  request.headers = {{"Accept-Encoding", "identity"}};
  request.timeout_secs = source.timeout_secs;
  request.follow_redirects = true;
  request.max_body_bytes = kArchiveMaxBytes;

  PartWriter writer;
  writer.part = &part;
  std::uint64_t written = 0;
  std::optional<std::uint64_t> total;
  // Of the bytes as written, so the part file is not read back; taken on a second
  // thread, so the hashing overlaps the transfer.
  Sha256OnThread digest;

  // The file is only created for a 2xx answer; any other status fails the download unread.
  const auto on_head = [&](const HttpHead& head) {
    if (head.status < 200 || head.status > 299) return false;
    total = head.declared_length;
    // False here stops the transfer when the file cannot be opened.
    return writer.open_file();
  };
  const auto sink = [&](std::string_view chunk) {
    // Splits large network chunks: 150000 bytes become writes of 65536, 65536 and 18928, with a
    // progress call after each. A piece is hashed after its write succeeded, so the digest covers
    // just what went to the file.
    for (std::size_t done = 0; done < chunk.size();) {
      const std::size_t piece = std::min(kArchiveChunkBytes, chunk.size() - done);
      if (!writer.write_chunk(chunk.substr(done, piece))) return false;
      digest.update(chunk.substr(done, piece));
      done += piece;
      written += piece;
      if (progress) progress(written, total);
    }
    return true;
  };
  const auto got = http_send_streaming(request, sink, on_head);

  // Closes before deleting, and deletes only if this call opened the file, so a refused answer
  // does not remove something it never created.
  auto failed = [&](std::string code_text) -> Result<std::string> {
    if (writer.fd >= 0) ::close(writer.fd);
    writer.fd = -1;
    if (writer.opened) remove_quietly(part);
    return fail(std::move(code_text));
  };
  // A time-out before the answer's status arrived is the request's time-out; a
  // stalled body is a failed read.
  if (!got) return failed(download_error_code(got.error() == kTimeoutBeforeAnswer));
  if (got->status < 200 || got->status > 299 || !writer.opened)
    return failed(std::string(kRuntimeDownloadFailed));
  // Some file systems report a delayed write error at close, so the result counts as part of the
  // download. The descriptor is cleared first so that the failure path does not close it twice.
  if (::close(writer.fd) != 0) {
    writer.fd = -1;
    return failed(std::string(kRuntimeDownloadFailed));
  }
  writer.fd = -1;
  std::string hex = digest.finish_hex();
  if (hex.empty()) return fail(std::string(kSha256Unavailable));
  return hex;
}

namespace {

// True when an existing target verifies; one that cannot be hashed is deleted, a
// wrong one quarantined.
bool target_verifies(const fs::path& target, std::string_view sha256, std::string_view nonce) {
  if (!path_exists(target)) return false;
  auto digest = runtime_file_sha256(target);
  if (!digest) {
    remove_quietly(target);
    return false;
  }
  if (*digest == sha256) return true;
  (void)quarantine_archive(target, *digest, nonce);
  return false;
}

}  // namespace

// Success means a file with the pinned digest was found or stored; download and digest errors pass
// through with their own text.
Status acquire_runtime_archive(const fs::path& target, const ArchiveSource& source,
                               const DownloadProgressFn& progress) {
  std::lock_guard lock(archive_cache_mutex());

  const fs::path folder = target.parent_path();
  std::error_code ec;
  if (folder.empty()) return fail(std::string(kRuntimeDownloadFailed));
  fs::create_directories(folder, ec);
  if (ec) return fail(std::string(kRuntimeDownloadFailed));
  const std::string nonce = nonce_now();

  auto adopted = adopt_cached_archive(folder, source.sha256, nonce);
  if (!adopted) return std::unexpected(adopted.error());
  if (*adopted) {
    const fs::path& found = **adopted;
    // Adoption works with the cache file name. A target with another name in the same folder is
    // tested on its own and, if absent, receives the adopted file.
    if (same_path(found, target)) return {};
    if (target_verifies(target, source.sha256, nonce)) return {};
    if (!path_exists(target)) {
      fs::rename(found, target, ec);
      if (ec && !move_file_by_copy(found, target)) return fail(std::string(kRuntimeDownloadFailed));
    }
    return {};
  }

  if (target_verifies(target, source.sha256, nonce)) return {};

  // A partial download is never resumed.
  remove_stale_parts(target);
  const fs::path part = archive_download_path(target, nonce);
  // A file from an earlier attempt in the same second would carry this very name.
  if (path_exists(part)) remove_quietly(part);
  if (is_part_file_name(target)) return fail(std::string(kRuntimeDownloadFailed));

  auto digest = download_archive_part(source, part, progress);
  if (!digest) return fail(digest.error());
  if (!is_part_file_name(part)) {
    remove_quietly(part);
    return fail(std::string(kRuntimeDownloadFailed));
  }

  // The part file's digest was taken while it was written; the target is hashed
  // again from the disk after the move.
  if (*digest != source.sha256) {
    (void)quarantine_archive(part, *digest, nonce);
    // The text carries the digest actually found, so the failure can be traced to the bytes
    // received.
    return fail("archive_hash_mismatch:" + *digest);
  }

  if (path_exists(target)) remove_quietly(target);
  fs::rename(part, target, ec);
  if (ec) return fail(std::string(kRuntimeDownloadFailed));

  auto final_digest = runtime_file_sha256(target);
  if (!final_digest) return fail(final_digest.error());
  if (*final_digest != source.sha256) {
    (void)quarantine_archive(target, *final_digest, nonce);
    return fail("archive_hash_mismatch:" + *final_digest);
  }
  return {};
}

// The empty progress function is allowed because the download tests it before calling.
Status ensure_runtime_archive(const fs::path& target, const ArchiveSource& source) {
  return acquire_runtime_archive(target, source, {});
}

}  // namespace qfh
