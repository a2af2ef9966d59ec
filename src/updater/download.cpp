/*
 * Brings the installer named by the pending manifest into the stage slot and verifies it.
 * update_download requires a signed build and switches availability off, then
 * download_and_verify_update moves the state through downloading, verifying and downloaded. In
 * between, download_update_package streams into a part file, hashing as it goes, and gives the
 * file its final name only when the digest matches. A transfer that breaks off leaves the part
 * file, and the next call continues from its length.
 */
#include "updater/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "availability/availability.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/json_members.h"
#include "core/secret_guard.h"
#include "core/state_files.h"
#include "core/update_state.h"
#include "updater/status.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

// A path with no regular file counts as success, so callers need not test for the file first.
Status harden_if_present(const fs::path& path) {
  if (!is_regular_unfollowed(path)) return {};
  return harden_secret_file_acl(path);
}

// The ".part" as an append-only descriptor that never follows a link.
class PartFile {
 public:
  explicit PartFile(fs::path path) : path_(std::move(path)) {}
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Does nothing when already open, so append and the final open can both call it. O_APPEND puts
  // resumed bytes after those already on disk, O_NOFOLLOW makes a link fail, and the 0600 mode
  // counts only when the file is created.
  Status open() {
    if (fd_ >= 0) return {};
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return fail(os_message(errno));
    return {};
  }

  // A write may take fewer bytes than given: if 4 of 10 are accepted, the loop goes on with the
  // other 6. An interrupted call is repeated, and a zero result becomes an error because the loop
  // would otherwise never end.
  Status append(std::string_view bytes) {
    if (Status opened = open(); !opened) return opened;
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_message(errno));
      if (n == 0) return fail("write accepted no byte");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // The descriptor is forgotten before the result is looked at, so the destructor cannot close the
  // same number again after a failure. Closing here also reports an error that the destructor
  // would drop.
  Status close() {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return fail(os_message(errno));
    return {};
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

}  // namespace

std::optional<json> read_slot_manifest(const fs::path& slot) {
  const fs::path path = slot / kSlotManifestFile;
  if (!is_regular_unfollowed(path)) return std::nullopt;
  return read_state_file(path);
}

// The order matters: a staged manifest hides the other two. A slot whose manifest is missing or
// does not parse is passed over.
Result<json> read_pending_manifest(const fs::path& data_dir) {
  for (std::string_view slot : {kStageSlot, kCurrentSlot, kRollbackSlot}) {
    if (auto manifest = read_slot_manifest(release_dir(data_dir) / slot)) return std::move(*manifest);
  }
  return fail(std::string(kManifestMissing));
}

// The digests are compared as text, so the expected one must be in the lower-case form that
// validation produces. An installer that cannot be read is left in place; only a mismatch removes
// it.
Result<fs::path> ready_package_path(const fs::path& slot, std::string_view sha256) {
  const fs::path installer = slot / kInstallerFile;
  if (!is_regular_unfollowed(installer)) return fail("UPDATE_PARTIAL_REJECTED");
  auto digest = sha256_file_hex(installer);
  if (!digest) return fail(digest.error());
  if (*digest == sha256) return installer;
  remove_quietly(installer);
  return fail(std::string(kUpdateHashMismatch));
}

// Expects a validated manifest, whose digest is already trimmed and in lower case. The steps reuse
// what the slot holds where they can: first a finished installer, then a partial one.
Result<fs::path> download_update_package(const fs::path& data_dir, const ReleaseManifest& manifest,
                                         ReleaseTransport& transport, WriteErrors& went_on) {
  if (Status release = ensure_state_folder(release_dir(data_dir)); !release) return fail(release.error());
  const fs::path slot = stage_dir(data_dir);
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(slot, ec))) remove_quietly(slot);
  fs::create_directories(slot, ec);
  // A slot that holds secrets is emptied whole, any partial download included, so the transfer
  // starts from 0. This has to come before the manifest is written, or the manifest would go with
  // it.
  if (fs::exists(fs::symlink_status(slot, ec)) && staging_holds_secrets(slot)) {
    fs::remove_all(slot, ec);
    ec.clear();
    fs::create_directories(slot, ec);
    if (ec) return fail(io_error_text(ec));
  }
  if (Status written = write_stage_manifest(data_dir, manifest); !written) return fail(written.error());

  const fs::path installer = slot / kInstallerFile;
  const fs::path part = slot / kInstallerPartFile;
  // A finished installer with the right digest ends the call without a transfer. One that differs
  // or cannot be read is removed and fetched again.
  if (is_regular_unfollowed(installer)) {
    auto digest = sha256_file_hex(installer);
    if (digest && *digest == manifest.sha256) return installer;
    remove_quietly(installer);
  }

  // A ".part" that is not a plain file (a link, a folder) is dropped: download from 0.
  const auto part_status = fs::symlink_status(part, ec);
  if (fs::exists(part_status) && !fs::is_regular_file(part_status)) fs::remove_all(part, ec);
  std::uint64_t offset = 0;
  // Fed first with the bytes on disk and then with the new ones, so it covers the whole file. A
  // part of 300 KiB is read as 256 and 44 KiB and gives an offset of 307200.
  Sha256Stream digest;
  if (is_regular_unfollowed(part)) {
    Status hashed = read_file_chunks(part, 256 * 1024, [&](std::string_view chunk) {
      digest.update(chunk);
      offset += chunk.size();
    });
    if (!hashed) return fail(hashed.error());
  }

  PartFile out(part);
  std::uint64_t received = 0;
  // Each chunk is hashed only after it was written in full, so the digest never counts bytes that
  // the append failed to store.
  Status fetched = transport.fetch_package_bytes(manifest.package_url, offset, [&](std::string_view chunk) {
    if (Status appended = out.append(chunk); !appended) return appended;
    digest.update(chunk);
    received += chunk.size();
    return Status{};
  });
  if (!fetched) {
    (void)out.close();
    // Other failures keep the part file for a later resume; an oversized one could not become the
    // right package.
    if (fetched.error() == kUpdatePackageTooLarge) remove_quietly(part);
    return fail(fetched.error());
  }
  // Creates the part file if no chunk arrived, so the rename has a source. It is closed before the
  // digest is judged, because a late write error must stop the installer from being published.
  if (Status opened = out.open(); !opened) return fail(opened.error());
  if (Status closed = out.close(); !closed) return fail(closed.error());

  if (digest.finish_hex() != manifest.sha256) {
    if (offset > 0 && received > 0) return fail("UPDATE_PARTIAL_REJECTED");
    remove_quietly(part);
    return fail(std::string(kUpdateHashMismatch));
  }
  fs::rename(part, installer, ec);
  if (ec) return fail(io_error_text(ec));
  // Kept whether or not it could be made private: the apply checks its digest and
  // signature again before it runs it. The first failure is the caller's to name.
  went_on.add(kHardeningError, harden_if_present(installer));
  went_on.add(kHardeningError, harden_if_present(slot / kSlotManifestFile));

  // The first digest covered the bytes as they streamed by; this one reads the file back under its
  // final name, so damage on the way to disk is noticed.
  auto final_digest = sha256_file_hex(installer);
  if (!final_digest) return fail(final_digest.error());
  if (*final_digest != manifest.sha256) {
    remove_quietly(installer);
    return fail(std::string(kUpdateHashMismatch));
  }
  return installer;
}

Result<json> download_and_verify_update(const fs::path& data_dir, ReleaseTransport& transport,
                                        SignatureVerifier& verifier, const UpdateSettings& settings) {
  const std::string& running = settings.current_version;
  {
    const json state = load_update_state(data_dir);
    const std::optional<std::string> target = state_target_version(state);
    // A failed update whose target is not newer than the running version is not tried again:
    // target 1.4.0 is refused on 1.4.0 and on 1.5.0. This runs before the phase changes, so the
    // failure record stays.
    if (update_state_failed(state) && target && compare_versions(*target, running) != std::strong_ordering::greater)
      return fail(std::string(kUpdateDowngradeBlocked));
  }
  // Only a valid manifest older than the running version stops here. A missing or invalid one is
  // passed over and gets its own error from the second read below.
  if (auto pending = read_pending_manifest(data_dir)) {
    auto valid = validate_release_manifest(*pending);
    if (valid && compare_versions(valid->version, running) == std::strong_ordering::less)
      return fail(std::string(kUpdateDowngradeBlocked));
  }
  Status downloading = change_update_state(data_dir, [](json& state) {
    state["phase"] = update_phase::kDownloading;
    state["ui"] = "downloading";
  });
  if (!downloading) return fail(downloading.error());

  auto pending = read_pending_manifest(data_dir);
  if (!pending) return fail(pending.error());
  auto manifest = validate_release_manifest(*pending);
  if (!manifest) return fail(manifest.error());
  if (Status gate = version_gate(manifest->version, settings, false); !gate) return fail(gate.error());

  // Records the failure in the state and then returns the same code. If the record cannot be
  // saved, that error takes the place of the code.
  auto failed_with = [&](const std::string& code) -> Result<json> {
    if (Status marked = mark_update_failed(data_dir, code); !marked) return fail(marked.error());
    return fail(code);
  };
  if (!release_url_allowed(manifest->package_url)) return failed_with(std::string(kUrlForbidden));

  WriteErrors went_on;
  auto installer = download_update_package(data_dir, *manifest, transport, went_on);
  if (!installer) return failed_with(installer.error());

  Status verifying = change_update_state(data_dir, [](json& state) {
    state["phase"] = update_phase::kVerifying;
    state["ui"] = "checking";
  });
  if (!verifying) return fail(verifying.error());

  // The installer is removed on failure, since its digest matches and the next download would
  // otherwise take it as finished.
  if (Status verified = verify_update_package(*installer, *manifest, verifier); !verified) {
    remove_quietly(*installer);
    return failed_with(verified.error());
  }

  // The digest and target are recorded only after the package was verified, together with the
  // phase that offers the restart.
  Status downloaded = change_update_state(data_dir, [&](json& state) {
    state["phase"] = update_phase::kDownloaded;
    state["ui"] = "ready_to_restart";
    state["verified_sha256"] = manifest->sha256;
    state["target_version"] = manifest->version;
  });
  if (!downloaded) return fail(downloaded.error());

  const UpdateUiState& ready = ui_state_named("ready_to_restart");
  json reply = {{"ok", true},           {"action", "ready"},        {"ui", ready.name},
                {"version", manifest->version}, {"phrase", ready.phrase}, {"action_label", ready.action_label}};
  went_on.put(reply);
  return reply;
}

Result<json> update_download(const fs::path& data_dir, ReleaseTransport& transport, SignatureVerifier& verifier,
                             const BuildSignedFn& build_signed) {
  if (!build_signed()) return private_channel_status();
  // Availability goes off before anything is fetched, and if that cannot be saved the command ends
  // without a download.
  if (Status off = write_availability(data_dir, false); !off) return fail(off.error());
  UpdateSettings settings;
  settings.authenticode_required = build_signed();
  return download_and_verify_update(data_dir, transport, verifier, settings);
}

Result<json> update_download(const fs::path& data_dir) {
  HttpReleaseTransport transport(kPackageTimeoutSecs);
  PowerShellSignatureVerifier verifier;
  return update_download(data_dir, transport, verifier, [] { return running_build_signed(); });
}

}  // namespace qfh
