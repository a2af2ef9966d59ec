#pragma once
// Removing this PC from its account: the remote revoke, the local wipe, the
// pending-removal record and the account switch.

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/data_dir_table.h"
#include "core/state_files.h"
#include "identity/pairing.h"
#include "identity/record.h"
#include "identity/renewal.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kRemovePendingSchema = "quibb.framehopper-remove-pending-remote-revoke.v1";
inline constexpr std::string_view kRevokePath = "/node/v1/worker/credential/revoke";
inline constexpr int kRemoveRevokeTimeoutSecs = 8;
inline constexpr int kWipeRevokeTimeoutSecs = 5;

// The state files the local wipe deletes, in this order. The last job's record names
// no worker, so it goes with the identity whose job it was.
inline constexpr std::array<std::string_view, 10> kIdentityStateFiles = {kWorkerIdentityFile,
                                                                         kPairingPendingFile,
                                                                         kCapabilityPublicationFile,
                                                                         kCredentialStatusFile,
                                                                         kAvailabilityFile,
                                                                         kAccountDisplayFile,
                                                                         kRemovePendingFile,
                                                                         kCredentialRenewStateFile,
                                                                         kWorkerIdentityStagingFile,
                                                                         kLastJobFile};
// Leftover temporary files of interrupted writes that can hold the token; deleted after the above.
inline constexpr std::array<std::string_view, 3> kTokenLeftoverFiles = {
    kWorkerIdentityTempFile, kPairingPendingTempFile, kCredentialStatusTempFile};
// Folders the wipe removes with all they hold, in this order.
inline constexpr std::array<std::string_view, 2> kIdentityStateFolders = {kJobsFolder, kReleaseDirName};

// "revoked", "already_revoked", "already_invalid" (all count as revoked) or
// "network_or_api_failure". Never fails.
std::string revoke_credential_remote(const json& identity, int timeout_secs);
bool revoke_outcome_counts_as_revoked(std::string_view outcome);

// Deletes the identity and its state files, the leftovers and the identities set
// aside, then "jobs" and "release". Links are removed themselves, never followed.
// {ok, removed, wsl_untouched, status} or an error text.
Result<json> clear_local_identity(const std::filesystem::path& data_dir);

// True when any file that can carry the token is still in the data directory.
bool token_residue_exists(const std::filesystem::path& data_dir);

Result<json> write_remove_pending_remote_revoke(const std::filesystem::path& data_dir,
                                                const std::string& worker_id,
                                                const std::string& credential_id, const UnixNowFn& now = {});
bool remove_pending_remote_revoke_exists(const std::filesystem::path& data_dir);

// The six status keys of a completed removal.
json remote_revoke_status_fields();

// Availability off, revoke, then wipe; or the pending-removal record when the
// service did not confirm the revoke.
Result<json> remove_this_pc(const std::filesystem::path& data_dir);

// A removal that must end unpaired, followed by a pairing tick.
Result<json> switch_account_blocking(const AppDataDirFn& shell_app_data_dir, const PairingEdges& edges = {});

// The --revoke-and-wipe mode: availability off, then revoke (5 s) and wipe whatever
// the service says; an off that could not be stored is "availability_error".
Result<json> revoke_and_wipe_cli(const std::filesystem::path& data_dir);

}  // namespace qfh
