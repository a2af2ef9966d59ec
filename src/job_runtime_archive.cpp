/*
 * Leaves an archive with the expected SHA-256 at a target path, from the local cache if a copy
 * there verifies, otherwise by download. acquire_runtime_archive sets the order: scan the cache
 * folder, check the target, fetch into a .part file, hash it, rename it into place and hash it
 * again. Files with a wrong digest go to a quarantine folder beside the archive. The cache mutex
 * is taken there and held for the whole run; the helpers touch the same files without locking, so
 * they rely on their caller for it.
 */
#include "job_runtime_archive.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/helpers.h"
#include "core/text.h"
#include "job_runtime_check.h"
#include "platform/platform.h"
#include "worker/job_env.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

bool ends_with_part_suffix(std::string_view name) {
  return name.ends_with(".part") || name.ends_with(".partial");
}

// Tests presence, not permission to read. The status follows symbolic links, so a link that points
// to nothing counts as absent.
bool exists_readable(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Compares the paths element by element without touching the disk: "a//b" equals "a/b", but a link
// and its destination differ.
bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Whole seconds as text. acquire_runtime_archive takes one value per run and hands it on, so the
// .part and .rejected names of a run share it.
std::string nonce_now() {
  return std::to_string(now_unix_secs());
}

// Moves by rename, else by copy and delete. The copy's error, if the copy fails.
Status move_into_place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return {};
  ec.clear();
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(io_error_text(ec));
  // The copy already stands at `to`, so a source that cannot be deleted does not turn the move
  // into a failure.
  remove_quietly(from);
  return {};
}

}  // namespace

// Not recursive: code that holds this lock, a progress callback included, must not call
// acquire_runtime_archive.
std::mutex& archive_cache_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string runtime_archive_file_name(std::string_view archive_sha256) {
  // Only the first 16 characters go into the name, so the name is a hint; the full digest
  // comparison decides whether a file is used.
  return std::string(kRuntimeDirName) + "-" + std::string(archive_sha256.substr(0, 16)) + ".tar.xz";
}

Result<fs::path> runtime_archive_cache_path(std::string_view archive_sha256) {
  auto base = platform::local_app_data_dir();
  if (!base) return fail("network_failure");
  const fs::path folder = *base / "Quibb" / "FrameHopper" / "bench-cache";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("network_failure");
  return folder / runtime_archive_file_name(archive_sha256);
}

fs::path archive_download_path(const fs::path& target, std::string_view nonce) {
  std::string name = target.filename().string();
  if (!is_valid_utf8(name)) name = std::string(kRuntimeArchiveName);
  // The part file sits in the target's own folder, which lets the final step be a plain rename.
  // "a.tar.xz" with nonce "42" becomes "a.tar.xz.42.part".
  return target.parent_path() / (name + "." + std::string(nonce) + ".part");
}

bool is_part_file_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return is_valid_utf8(name) && ends_with_part_suffix(name);
}

std::string download_error_code(bool timed_out_before_answer) {
  return timed_out_before_answer ? "setup_timeout" : "download_failed";
}

Status move_file_by_copy(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(io_error_text(ec));
  // Stricter than move_into_place: a source that cannot be deleted is an error here, although the
  // destination is already complete.
  fs::remove(source, ec);
  if (ec) return fail(io_error_text(ec));
  return {};
}

Result<fs::path> quarantine_archive(const fs::path& file, std::string_view reason, std::string_view nonce) {
  const fs::path parent = file.parent_path();
  if (parent.empty()) return fail("download_failed");
  const fs::path folder = parent / "quarantine";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(io_error_text(ec));

  std::string name = file.filename().string();
  // The name becomes part of a longer one, so an empty or non-UTF-8 name gets a fixed replacement.
  // "x.tar.xz", rejected as "unreadable" with nonce "42", becomes
  // "x.tar.xz.unreadable.42.rejected"; a digest given as the reason is cut to 16 characters.
  if (name.empty() || !is_valid_utf8(name)) name = "archive.bin";
  const fs::path rejected =
      folder / (name + "." + std::string(reason.substr(0, 16)) + "." + std::string(nonce) + ".rejected");
  fs::rename(file, rejected, ec);
  if (!ec) return rejected;
  ec.clear();
  fs::copy_file(file, rejected, fs::copy_options::overwrite_existing, ec);
  // Deletion is tried even after a failed copy: losing a rejected file is acceptable, keeping it
  // under a name the cache scan reads is not.
  remove_quietly(file);
  if (exists_readable(rejected)) return rejected;
  return fail("download_failed");
}

// Checks the files in `folder` that could be the archive and gathers a good one under the
// digest-based name. An empty optional means no copy verified; an error means a good copy could
// not be moved there.
Result<std::optional<fs::path>> adopt_cached_archive(const fs::path& folder, std::string_view archive_sha256,
                                                     std::string_view nonce) {
  const fs::path target = folder / runtime_archive_file_name(archive_sha256);
  // The two fixed names come first and need not exist. With the target at the front, a good copy
  // already in place is recognised before the others are compared with it.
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
    // The directory scan meets the two fixed names again; without this check such a file would be
    // hashed twice.
    bool listed = false;
    for (const auto& c : candidates) listed = listed || same_path(c, entry.path());
    if (!listed) candidates.push_back(entry.path());
  }

  bool found = false;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link is not adopted even when it leads
    // to a regular file. Missing candidates drop out here too.
    if (!fs::is_regular_file(fs::symlink_status(candidate, ec))) continue;
    if (is_part_file_name(candidate)) continue;

    auto digest = runtime_file_sha256(candidate);
    if (!digest) {
      (void)quarantine_archive(candidate, "unreadable", nonce);
      continue;
    }
    // A plain text comparison: the expected digest must use the same letter case as
    // runtime_file_sha256 produces.
    if (*digest != archive_sha256) {
      (void)quarantine_archive(candidate, *digest, nonce);
      continue;
    }
    if (same_path(candidate, target)) {
      found = true;
      // The loop goes on after a match, so wrong files are still quarantined and surplus copies
      // deleted.
      continue;
    }
    // An earlier candidate may have filled the target by now. With two good copies and no target,
    // the first is moved there and the second ends up here and is deleted.
    if (exists_readable(target)) {
      auto target_digest = runtime_file_sha256(target);
      if (target_digest && *target_digest == archive_sha256) {
        remove_quietly(candidate);
        found = true;
        continue;
      }
      (void)quarantine_archive(target, "unknown", nonce);
    }
    if (auto moved = move_into_place(candidate, target); !moved) return std::unexpected(moved.error());
    found = true;
  }
  if (found) return std::optional<fs::path>(target);
  return std::optional<fs::path>();
}

// ---- the download -----------------------------------------------------------------------
// libcurl directly rather than the shared client: the file may only be opened once
// a 2xx status is known, and progress needs the length before the body ends.

namespace {

// State shared between on_body, which curl calls during the transfer, and download_archive_part,
// which closes `fd`; there is no destructor to do it. `opened` stays true after the close, because
// it records that this run created the part file and may delete it.
struct PartWriter {
  const fs::path* part = nullptr;
  const DownloadProgressFn* progress = nullptr;
  CURL* easy = nullptr;
  int fd = -1;
  bool opened = false;
  bool failed = false;     // the file could not be created or written
  bool too_large = false;  // the body passed kArchiveMaxBytes
  std::uint64_t written = 0;

  bool open_file() {
    fd = ::open(part->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    opened = fd >= 0;
    return opened;
  }

  bool write_all(const char* data, std::size_t n) {
    // A write may take fewer bytes than offered: of 10 bytes it may accept 4, and the next round
    // sends the other 6. A result of 0 counts as failure, or the loop might not end.
    while (n > 0) {
      const ssize_t w = ::write(fd, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  std::optional<std::uint64_t> total() const {
    // curl reports -1 when the server announced no length; progress then gets no total.
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
      return std::nullopt;
    return static_cast<std::uint64_t>(length);
  }
};

// Returning anything but `n` makes curl abort the transfer with an error, which is how the 0
// returns below stop it. A non-2xx body is reported as consumed, so the transfer ends normally and
// the status is judged afterwards.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* w = static_cast<PartWriter*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(w->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return n;  // not kept; the status fails the download
  // Subtracting avoids an overflow in written + n, and `written` never passes the limit, so the
  // difference cannot wrap. With a limit of 100 and 90 written, 10 more bytes pass and 11 abort,
  // before any of them reach the file.
  if (n > kArchiveMaxBytes - w->written) {
    w->too_large = true;
    return 0;
  }
  if (!w->opened && !w->open_file()) {
    w->failed = true;
    return 0;
  }
  for (std::size_t done = 0; done < n;) {
    const std::size_t piece = std::min(kArchiveChunkBytes, n - done);
    if (!w->write_all(data + done, piece)) {
      w->failed = true;
      return 0;
    }
    done += piece;
    w->written += piece;
    // Runs on the downloading thread after every piece, so a slow callback holds up the transfer.
    if (*w->progress) (*w->progress)(w->written, w->total());
  }
  return n;
}

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

Status download_archive_part(const ArchiveSource& source, const fs::path& part,
                             const DownloadProgressFn& progress) {
  ensure_curl_global();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("download_failed");
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Accept-Encoding: identity"));
  if (!headers) return fail("download_failed");

  PartWriter writer;
  writer.part = &part;
  writer.progress = &progress;
  writer.easy = easy.get();

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, source.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  // A source may start on http, but a redirect is followed only to https.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for time-outs, which is needed in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole request including the body, not only the wait for an answer.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(source.timeout_secs));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // The digest is over the raw bytes: never decode a content encoding.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Lets curl refuse a body whose announced length is too large; on_body enforces the same limit
  // when no length was announced.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kArchiveMaxBytes));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kArchiveChunkBytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &writer);

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  // Shared clean-up for failures after the transfer: closes the descriptor if it is still open and
  // deletes the part file only if this run opened it.
  auto failed = [&](std::string code_text) -> Status {
    if (writer.fd >= 0) ::close(writer.fd);
    writer.fd = -1;
    if (writer.opened) remove_quietly(part);
    return fail(std::move(code_text));
  };
  if (code != CURLE_OK) {
    // A time-out before the answer's status arrived is the request's time-out; a
    // stalled body is a failed read.
    const bool timed_out = code == CURLE_OPERATION_TIMEDOUT && status == 0;
    return failed(download_error_code(timed_out));
  }
  // curl returns CURLE_OK for an answer such as 404, because it was not told to fail on HTTP
  // errors, so the status needs its own check.
  if (status < 200 || status > 299 || writer.failed) return failed("download_failed");
  // An empty 2xx body may never have opened the file. Creating it here gives the caller's hash
  // step a file to read.
  if (!writer.opened && !writer.open_file()) return failed("download_failed");
  // Closing can report a write error that was delayed until now. The descriptor is marked closed
  // before `failed` runs, so it is not closed twice.
  if (::close(writer.fd) != 0) {
    writer.fd = -1;
    return failed("download_failed");
  }
  writer.fd = -1;
  return {};
}

namespace {

// True when an existing target verifies; one that cannot be hashed is deleted, a
// wrong one quarantined.
bool target_verifies(const fs::path& target, std::string_view sha256, std::string_view nonce) {
  if (!exists_readable(target)) return false;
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

Status acquire_runtime_archive(const fs::path& target, const ArchiveSource& source,
                               const DownloadProgressFn& progress) {
  // Held through the download as well: a second caller waits, then normally finds the finished
  // archive instead of fetching it again.
  std::lock_guard lock(archive_cache_mutex());

  const fs::path folder = target.parent_path();
  std::error_code ec;
  if (folder.empty()) return fail("download_failed");
  fs::create_directories(folder, ec);
  if (ec) return fail("download_failed");
  const std::string nonce = nonce_now();

  auto adopted = adopt_cached_archive(folder, source.sha256, nonce);
  if (!adopted) return std::unexpected(adopted.error());
  if (*adopted) {
    // The adopted copy has the digest-based name. When the target is called something else, a
    // target that already verifies is preferred; otherwise the copy is moved there.
    const fs::path& found = **adopted;
    if (same_path(found, target)) return {};
    if (target_verifies(target, source.sha256, nonce)) return {};
    if (!exists_readable(target)) {
      fs::rename(found, target, ec);
      if (ec && !move_file_by_copy(found, target)) return fail("download_failed");
    }
    return {};
  }

  if (target_verifies(target, source.sha256, nonce)) return {};

  // A partial download is never resumed.
  const fs::path part = archive_download_path(target, nonce);
  if (exists_readable(part)) remove_quietly(part);
  // Such a target is refused before any network traffic, because the cache scan skips names with
  // these endings.
  if (is_part_file_name(target)) return fail("download_failed");

  if (auto got = download_archive_part(source, part, progress); !got) return got;
  if (!is_part_file_name(part)) {
    remove_quietly(part);
    return fail("download_failed");
  }

  auto digest = runtime_file_sha256(part);
  if (!digest) return fail(digest.error());
  if (*digest != source.sha256) {
    (void)quarantine_archive(part, *digest, nonce);
    // The error carries the digest that was found, not the expected one, after the colon.
    return fail("archive_hash_mismatch:" + *digest);
  }

  if (exists_readable(target)) remove_quietly(target);
  fs::rename(part, target, ec);
  if (ec) return fail("download_failed");

  // Hashes again under the final name, so success rests on the bytes at the target and not on the
  // earlier check of the part file.
  auto final_digest = runtime_file_sha256(target);
  if (!final_digest) return fail(final_digest.error());
  if (*final_digest != source.sha256) {
    (void)quarantine_archive(target, *final_digest, nonce);
    return fail("archive_hash_mismatch:" + *final_digest);
  }
  return {};
}

Status ensure_runtime_archive(const fs::path& target, const ArchiveSource& source) {
  // The empty callback is allowed: on_body tests it before each call.
  return acquire_runtime_archive(target, source, {});
}

}  // namespace qfh
