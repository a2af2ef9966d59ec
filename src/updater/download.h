#pragma once
// The installer download: resumable into the stage slot's ".part", hashed while it
// streams, verified, and left as the finished installer for the apply.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/result.h"
#include "core/state_files.h"
#include "updater/check.h"
#include "updater/manifest.h"
#include "updater/release.h"
#include "updater/signature.h"

namespace qfh {

using json = nlohmann::json;

// A slot's "manifest.json" when it is a regular file (a link is not followed) that parses.
std::optional<json> read_slot_manifest(const std::filesystem::path& slot);

// The first readable manifest of "stage", "current", "rollback"; else "manifest_missing".
Result<json> read_pending_manifest(const std::filesystem::path& data_dir);

// The slot's installer when its digest is the expected one. "UPDATE_PARTIAL_REJECTED"
// when no regular installer file is there; "UPDATE_HASH_MISMATCH" (file removed).
Result<std::filesystem::path> ready_package_path(const std::filesystem::path& slot, std::string_view sha256);

// The finished installer's path in "stage", or an error text. An installer or slot
// manifest that could not be made private is kept all the same (the apply verifies
// the installer again); the first hardening error goes to `went_on` (kHardeningError).
Result<std::filesystem::path> download_update_package(const std::filesystem::path& data_dir,
                                                      const ReleaseManifest& manifest, ReleaseTransport& transport,
                                                      WriteErrors& went_on);

// The ready reply names a failed hardening under "hardening_error".
Result<json> download_and_verify_update(const std::filesystem::path& data_dir, ReleaseTransport& transport,
                                        SignatureVerifier& verifier, const UpdateSettings& settings);

// The command body with its edges injected.
Result<json> update_download(const std::filesystem::path& data_dir, ReleaseTransport& transport,
                             SignatureVerifier& verifier, const BuildSignedFn& build_signed);
// Production: the 120 s release transport and the PowerShell verifier.
Result<json> update_download(const std::filesystem::path& data_dir);

}  // namespace qfh
