#pragma once
// The worker credential: whether it may still be used, and its renewal with back-off.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/data_dir_table.h"
#include "core/state_files.h"
#include "core/worker_api.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kCredentialStatusSchema = "quibb.framehopper-credential-status.v1";
inline constexpr std::string_view kCredentialRenewStateSchema = "quibb.framehopper-credential-renew-state.v1";
inline constexpr std::string_view kRenewPath = "/node/v1/worker/credential/renew";
// A credential with this many seconds or fewer left is due for renewal.
inline constexpr std::uint64_t kRenewWindowSecs = 604'800;
inline constexpr int kRenewTimeoutSecs = 15;

// Whole Unix seconds now (0 before 1970).
using UnixNowFn = std::function<std::uint64_t()>;

// The JSON POST of the worker-API client, as post_worker_api takes it.
using WorkerApiPostFn = std::function<Result<ApiResponse>(const json& identity, std::string_view path,
                                                          const std::optional<json>& body,
                                                          const HeaderList& extra_headers, int timeout_secs)>;

// ---- credential status ----------------------------------------------------------

// The status of an answer to a request sent with `sent_identity`'s token: 401/403
// writes "credential_revoked"; 2xx deletes the status file (except the renewal lock's
// status, which only a usable lock clears); anything else changes
// nothing. An answer to a token that is no longer the stored one (re-read under the
// identity lock) changes nothing either, and the result is then false: it says nothing
// about the credential in use. Never reports an error; a write of "credential_revoked"
// that failed (the refusal is not recorded) goes to `went_on` (kCredentialStatusError).
bool record_credential_response_status(const std::filesystem::path& data_dir, std::uint16_t http_status,
                                       const json& sent_identity, WriteErrors& went_on);

// False once the credential has expired (recorded as "re_pair_required") or the
// status file says it is unusable. True when no identity exists. A recorded expiry
// that this run's clock finds unexpired is removed: only a refusal of the service
// ("credential_revoked") outlasts the clock that judged it.
bool credential_usable(const std::filesystem::path& data_dir, const UnixNowFn& now = {});
// The same for the identity the caller holds (read again only when a staged rewrite is
// finished here, which replaces it).
bool credential_usable(const std::filesystem::path& data_dir, const json& identity, const UnixNowFn& now = {});

// Finishes an interrupted identity rewrite under the identity lock: a leftover
// "worker-identity.json.new" holding a non-empty token replaces the identity
// ("promoted_new"), any other is deleted ("discarded_invalid_new"); nullopt when
// there is none. One that is not JSON stays and yields the parser's text.
Result<std::optional<std::string>> promote_pending_identity(const std::filesystem::path& data_dir);

// Deletes "credential-status.json", ignoring every error.
void clear_credential_status(const std::filesystem::path& data_dir);

// Writes a record that holds no secret (no access change) through the one serialised
// writer, write_json_atomic: a reader or a second writer never sees it torn. The
// serialiser's or the OS's message on failure.
Status write_plain_state_file(const std::filesystem::path& path, const json& value);

// ---- renewal ----------------------------------------------------------------------

// The lock file of the renewal (kCredentialRenewLockFile) is held by one renewal at a
// time (threads and processes) from its check of the stored credential to the store of
// the new one.

// Another renewal held the lock for the whole wait (kRenewLockWait, core/child_process.h).
inline constexpr std::string_view kRenewLockBusy = "renewal_lock_busy";
// What stands at the lock's name is not a lock file of this user (a FIFO, a folder,
// another user's file). Also the credential status's `state` until the lock is usable.
inline constexpr std::string_view kRenewLockUnusable = "renewal_lock_unusable";

// Minimum wait after the `attempt`-th failure in a row: 60, 60, 300, 900, then 3600 s.
std::uint64_t renew_backoff_seconds(std::uint32_t attempt);

// Renews the credential when seven days or less remain, honouring the back-off of
// earlier failures. Single flight: under the renewal lock it first re-reads the stored
// identity, and when that holds another token than `identity` (a renewal elsewhere got
// there first) it sends nothing and answers for the stored credential ("not_due", or
// "backoff" with kept_current). Before the request it reserves the new identity's write
// (reserve_identity_write): when that fails nothing is sent and the status is
// "insufficient_disk" or "data_dir_read_only" (else "persist_failed" with `error`);
// a held lock gives "renewal_lock_busy" or "state_lock_busy", an unusable renewal
// lock "renewal_lock_unusable" (also written as the credential status), each with
// kept_current. Never fails; the reply's `status` tells what happened. A record that
// could not be written is named beside it (kRenewalWriteErrors): `renew_state_error`
// (the back-off record of a failure), `credential_status_error` (the status of a
// refusal or of the lock) or `hardening_error` (a renewed identity left unhardened).
// `looked`, when given, is set once the renewal looks at the stored identity (under its
// lock, and what it may then store): from there the caller's copy may be out of date.
inline constexpr std::array<std::string_view, 3> kRenewalWriteErrors = {kRenewStateError, kCredentialStatusError,
                                                                       kHardeningError};
json renew_credential_if_due(const std::filesystem::path& data_dir, const json& identity,
                             const UnixNowFn& now = {}, const WorkerApiPostFn& post = {}, bool* looked = nullptr);

// Merges a renewed credential into the stored identity (re-read under the identity
// lock) and deletes the renew state. The "renewed" reply (with `hardening_error` when
// the stored file could not be made private), or an error text:
// "renew_missing_token", "renew_credential_invalid" (a token, credential id or expiry
// that may not be stored, unstorable_identity_key), "renew_credential_secret" (a
// credential id that carries the new or the current token), "identity_not_object", ...
Result<json> apply_renewed_credential(const std::filesystem::path& data_dir, const json& identity,
                                      const json& credential, ReservedWrite* reserved = nullptr);

// The stored renew state; nullopt when absent, unreadable or not JSON.
std::optional<json> read_credential_renew_state(const std::filesystem::path& data_dir);

// Records a failed attempt. "renew_state_secret" or the OS message on failure.
Status write_credential_renew_state(const std::filesystem::path& data_dir, std::uint32_t attempt,
                                    const std::string& last_error, const UnixNowFn& now = {});

}  // namespace qfh
