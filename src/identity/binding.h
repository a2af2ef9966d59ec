#pragma once
// The identity's GPU binding: `gpu_uuid` follows the Windows GPU until the service
// grants a qualification (`fqual_ref`); and the code a benchmark submission's state
// gives. Both writers rewrite "worker-identity.json" under the identity lock,
// re-reading the file there.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qfh {

inline constexpr std::string_view kQueuedUnqualified = "queued_unqualified";
inline constexpr std::string_view kNotVerified = "not_verified";
inline constexpr std::string_view kWslGpuMismatch = "wsl_gpu_mismatch";
// A qualification id that cannot be sent as a header value is never bound.
inline constexpr std::string_view kQualificationIdInvalid = "qualification_id_invalid";
// Nor one that carries the identity's token or other credential material.
inline constexpr std::string_view kQualificationIdSecret = "qualification_id_secret";

// Sets the identity's `gpu_uuid` to the Windows GPU's uuid unless the identity holds
// a non-blank `fqual_ref`. Nothing happens without a GPU uuid, without an identity
// or with one that is not an object. Error: the file could not be read or written
// back (it stays as it was).
Status identity_sync_gpu_uuid(const std::filesystem::path& identity_path);
// The same with the Windows GPU uuid already asked for.
Status identity_sync_gpu_uuid_to(const std::filesystem::path& identity_path, std::string_view windows_uuid);
// identity_sync_gpu_uuid_to, then the identity as it stands, as read_json_file gives
// it: the value the sync read (and wrote) under the lock, or a read of the file when
// there was no GPU uuid to sync to or the sync failed. Either way a rewrite staged at
// ".new" is finished first (promote_staged_identity).
Result<std::optional<nlohmann::json>> identity_synced_to(const std::filesystem::path& identity_path,
                                                         std::string_view windows_uuid);

// Stores a non-empty qualification id (as given, untrimmed) as `fqual_ref`. Error:
// "qualification_id_invalid" for an id that is not header_text_sendable, or
// "qualification_id_secret" for one that carries credential material (the stored
// token in any form, text_carries_secret), nothing written either way; or the read
// or write error. An absent identity or an empty id writes nothing.
Status identity_bind_qualification(const std::filesystem::path& identity_path,
                                   std::string_view qualification_id);

// "queued_unqualified", "not_verified", "wsl_gpu_mismatch", or nullopt when the GPU
// is qualified ("VERIFIED", an id, and equal non-empty trimmed uuids).
std::optional<std::string> qualification_state_code(std::string_view state, std::string_view qualification_id,
                                                    std::string_view expected_uuid,
                                                    std::string_view reported_uuid);

}  // namespace qfh
