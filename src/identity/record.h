#pragma once
// The worker identity ("worker-identity.json"): building it from the pairing pickup,
// storing it, the staged rewrite through "worker-identity.json.new", the one lock
// every writer of the file holds, and the account display and identity views.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/data_dir_table.h"
#include "core/state_files.h"
#include "core/state_lock.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kAccountDisplayUnavailable = "ACCOUNT_OWNER_DISPLAY_UNAVAILABLE";

// "<identity file>.new" beside the given identity file.
std::filesystem::path identity_staging_path(const std::filesystem::path& identity_path);

// True when the value is an object whose `token` is a text of at least one byte (not trimmed).
bool identity_has_token(const json& identity);

// ---- the identity lock ------------------------------------------------------------
//
// Every read-modify-write, promotion, rewrite and removal of "worker-identity.json"
// (and of its ".new" staging file) runs with the lock of the data directory held
// (core/state_lock.h: the same lock as every state-file write there, across threads
// and processes) and re-reads the file under it, so no writer replaces the file with
// a copy read before another writer's change. The lock is re-entrant: a holder may
// call the helpers below, which take it again. Plain readers (views, the worker
// tick's first read) do not need it: every write is a rename, so a reader sees a
// whole old or a whole new file.
template <class Fn>
std::invoke_result_t<Fn> with_identity_lock(const std::filesystem::path& data_dir, Fn&& fn) {
  return with_state_lock(data_dir, std::forward<Fn>(fn));
}

// Rewrites the identity file through its staging file: the ".new" file is created
// fresh with owner-only access, filled with the state-file text, flushed, renamed
// over the target, and the final file is hardened after the rename (a hardening
// failure does not fail the write: it goes to `went_on`). Takes the identity lock. The serialiser's or the OS's message on failure; a staging file that
// was written but not renamed stays.
// With a reservation held (reserve_identity_write), the text goes into it instead; a
// write while another holder's reservation stands at ".new" goes through ".tmp".
Status write_identity_staged(const std::filesystem::path& identity_path, const json& identity, WriteErrors& went_on,
                             ReservedWrite* reserved = nullptr);

// Room the identity's next write may need beyond its present size: a new token,
// credential id and worker ids at their longest, and the rest of a credential.
inline constexpr std::size_t kIdentityReserveSlack = 32 * 1024;

// Reserves the identity's next write (reserve_write on ".new", the file's present
// size and kIdentityReserveSlack) before a request whose answer it must keep. Under
// the identity lock, a write staged at ".new" is finished first
// (promote_staged_identity); one holding a token that cannot be promoted is never
// replaced: the promotion's error, nothing reserved.
// Error: kInsufficientDisk, kDataDirReadOnly, the lock's code or the OS message.
Result<ReservedWrite> reserve_identity_write(const std::filesystem::path& identity_path);

// Finishes an interrupted rewrite, under the identity lock: a ".new" beside the
// identity file whose `token` is a non-empty text is renamed over it
// ("promoted_new"); one that parses without such a token is removed
// ("discarded_invalid_new"); none: nullopt. A ".new" that cannot be read or parsed
// stays, with the read or parse error as result.
Result<std::optional<std::string>> promote_staged_identity(const std::filesystem::path& identity_path);

// A locked read-modify-write of the identity file. Under the lock a leftover ".new"
// is first promoted or discarded (promote_staged_identity; one that cannot be read is
// replaced by the rewrite), then the file is read again; `edit` receives the stored
// value and returns true to write it back (through `write_identity_staged`, into
// `reserved` when given; a failed hardening into `went_on`), false
// to leave the file as it is, or an error text. Result: the stored value after the
// edit, nullopt when there is no identity file, or the lock, read, edit or write error.
using IdentityEdit = std::function<Result<bool>(json& identity)>;
Result<std::optional<json>> update_worker_identity(const std::filesystem::path& identity_path,
                                                   const IdentityEdit& edit, WriteErrors& went_on,
                                                   ReservedWrite* reserved = nullptr);

// ---- values from the service ------------------------------------------------------

// The longest id or token the node stores: 4 KiB.
inline constexpr std::size_t kMaxHeaderTextBytes = 4096;

// A text that can be sent as a header value: 1 to 4096 bytes, none of them a control
// byte (NUL, CR, LF, tab, DEL, ...).
bool header_text_sendable(std::string_view text);

// The first key of `record` whose value the node may not store, or nullopt. Of the
// keys present: `token`, `worker_id`, `node_id` and `fqual_ref` must be sendable
// texts (header_text_sendable); `credential_id` a sendable text, a number or null;
// `expires_at` an RFC 3339 text (rfc3339_time_text) or null. Other keys are not looked at. Pure.
std::optional<std::string> unstorable_identity_key(const json& record);

// A damaged identity file (one that parses but holds no usable credential: not an
// object, or no non-empty text token) is moved aside, under the identity lock, to
// "worker-identity.json.unusable-<UTC stamp>" beside it (mode kept), so that pairing
// can store a new credential. The new name, nullopt when there was nothing to move
// (no file, a usable identity, or one that cannot be read or parsed), or the OS message.
Result<std::optional<std::filesystem::path>> set_aside_unusable_identity(const std::filesystem::path& identity_path);

// The names of the identities set aside in the data directory (any entry type), sorted.
std::vector<std::string> set_aside_identity_names(const std::filesystem::path& data_dir);

// ---- pickup -------------------------------------------------------------------------

// A picked-up worker id, node id, credential id or display that carries credential
// material is never stored.
inline constexpr std::string_view kPickupWorkerIdSecret = "pickup_worker_id_secret";

// The identity held by a pickup response; "pickup_credential_missing" or
// "pickup_worker_missing", and "pickup_credential_invalid" (token, credential id or
// expiry) or "pickup_worker_invalid" (worker or node id) for a value that may not be
// stored (unstorable_identity_key), or "pickup_worker_id_secret" for a worker, node or
// credential id, or the display found, that carries credential material
// (value_carries_secret with the picked-up token). Pure.
Result<json> identity_from_pickup(const json& pickup);

// Stores a newly picked-up identity under the identity lock. Never overwrites a
// stored one: "duplicate_identity_forbidden" when the file exists. Else
// "pickup_persist_failed", or the OS message when the folder cannot be created or a
// last job's record left without an identity cannot be removed (it goes first). A
// stored identity whose hardening failed is stored: the failure goes to `went_on`.
Status persist_picked_up_identity(const std::filesystem::path& data_dir, const json& identity,
                                  WriteErrors& went_on, ReservedWrite* reserved = nullptr);

// ---- account display and identity view ------------------------------------------

// The owner's display name from pairing data (a pickup response, a credential or a
// stored identity); never an e-mail-like text.
std::optional<std::string> account_display_from_identity(const json& value);

// {available, display, status}: "ok" with the trimmed text, else the unavailable form.
json account_display_record(const std::optional<std::string>& display);

// The display text of a stored identity: from its display keys, else its
// `account_display` text as it stands.
std::optional<std::string> identity_display_text(const json& identity);

// Body of account_display_public_cmd: the stored record when it parses and holds no
// secret material, else the record built from the identity. Data-directory error text.
Result<json> account_display_public_view(const AppDataDirFn& shell_app_data_dir);

// Body of identity_public: the public facts of the identity, never the token.
Result<json> identity_public_view(const AppDataDirFn& shell_app_data_dir);

// The view for a data directory already resolved.
Result<json> identity_public_view_at(const std::filesystem::path& data_dir);
json account_display_public_view_at(const std::filesystem::path& data_dir);

}  // namespace qfh
