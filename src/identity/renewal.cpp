#include "identity/renewal.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "availability/readiness.h"
#include "base/files.h"
#include "base/json_members.h"
#include "base/text.h"
#include "base/time_text.h"
#include "core/child_process.h"
#include "core/secret_guard.h"
#include "core/state_files.h"
#include "identity/record.h"
#include "platform/platform.h"

namespace qfh {

namespace fs = std::filesystem;

static_assert(kRenewLockWait == std::chrono::seconds(kRenewTimeoutSecs) + kStateLockWait,
              "the renewal lock is waited for as long as its holder may take");

namespace {

std::uint64_t now_from(const UnixNowFn& now) {
  return now ? now() : now_unix_secs();
}

std::optional<std::uint64_t> parsed_expiry(const json& identity) {
  const json* expires = json_member(identity, "expires_at");
  if (!expires || !expires->is_string()) return std::nullopt;
  return parse_utc_timestamp(expires->get_ref<const std::string&>());
}

Status write_credential_status(const fs::path& data_dir, json record) {
  record["schema"] = std::string(kCredentialStatusSchema);
  if (json_contains_secret_material(record)) return fail("credential_status_secret");
  return write_json_atomic(data_dir / kCredentialStatusFile, record);
}

json reply(std::string_view status) {
  return json{{"status", std::string(status)}};
}

json kept_current_reply(std::string_view status) {
  json out = reply(status);
  out["kept_current"] = true;
  return out;
}

// The `state` text of the stored credential status; empty when there is none.
std::string stored_status_state(const fs::path& data_dir) {
  auto status = read_json_file(data_dir / kCredentialStatusFile);
  if (!status || !status->has_value()) return {};
  const json* state = json_member(**status, "state");
  return state && state->is_string() ? state->get<std::string>() : std::string();
}

json re_pair_reply(std::string_view status) {
  json out = reply(status);
  out["onboarding_hint"] = kReadyRePairRequired;
  return out;
}

// The reply to a refusal of the renewal. A refusal of a token replaced meanwhile says
// nothing about the stored one; one whose status could not be stored says so.
json refused_reply(const fs::path& data_dir, std::uint16_t status, const json& identity) {
  WriteErrors went_on;
  if (!record_credential_response_status(data_dir, status, identity, went_on))
    return kept_current_reply("network_or_api_failure");
  json out = re_pair_reply("auth_dead");
  went_on.put(out);
  return out;
}

// A failed renewal whose back-off record could not be stored: the next attempt is not
// spaced out, and the reply says why.
json failed_renewal_reply(std::string_view status, const Status& recorded) {
  json out = kept_current_reply(status);
  put_write_error(out, kRenewStateError, recorded);
  return out;
}

}  // namespace

Status write_plain_state_file(const fs::path& path, const json& value) {
  return write_json_atomic(path, value);
}

// ---- credential status ----------------------------------------------------------

bool record_credential_response_status(const fs::path& data_dir, std::uint16_t http_status,
                                       const json& sent_identity, WriteErrors& went_on) {
  const bool refused = http_status == 401 || http_status == 403;
  const bool accepted = http_status >= 200 && http_status <= 299;
  if (!refused && !accepted) return true;
  const std::string sent = worker_auth_from_identity(sent_identity).token;
  Status written;
  auto current = with_identity_lock(data_dir, [&]() -> Result<bool> {
    // The credential was replaced after the request left (a renewal elsewhere): the
    // answer was about the old one. Without a readable identity the answer stands.
    auto stored = read_json_file(worker_identity_path(data_dir));
    if (stored && stored->has_value() && worker_auth_from_identity(**stored).token != sent) return false;
    if (refused)
      written = write_credential_status(data_dir, json{{"state", "credential_revoked"}});
    else if (stored_status_state(data_dir) != kRenewLockUnusable)
      clear_credential_status(data_dir);  // the lock's fault is not the service's to clear
    return true;
  });
  went_on.add(kCredentialStatusError, written);
  return !current || *current;
}

void clear_credential_status(const fs::path& data_dir) {
  remove_quietly(data_dir / kCredentialStatusFile);
}

Result<std::optional<std::string>> promote_pending_identity(const fs::path& data_dir) {
  return promote_staged_identity(worker_identity_path(data_dir));
}

namespace {

// The stored credential status allows the credential's use. An expiry status is the
// judgement of the clock of the run that wrote it: when this run finds the identity
// unexpired (`unexpired_now`), it is removed. A refusal the service gave stays.
bool status_allows_use(const fs::path& data_dir, bool unexpired_now) {
  auto status = read_json_file(data_dir / kCredentialStatusFile);
  if (!status || !status->has_value()) return true;
  const json* state = json_member(**status, "state");
  if (!state || !state->is_string()) return true;
  const auto& text = state->get_ref<const std::string&>();
  if (text == kReadyRePairRequired && unexpired_now) {
    clear_credential_status(data_dir);
    return true;
  }
  return text != kReadyRePairRequired && text != "credential_revoked";
}

// False, recording "re_pair_required", once the identity's credential has expired.
bool unexpired(const fs::path& data_dir, const json& identity, const UnixNowFn& now) {
  if (auto expiry = parsed_expiry(identity); expiry && now_from(now) >= *expiry) {
    // A refusal the service gave is kept: no clock's judgement replaces it.
    // Unrecorded, the expiry is judged again by the clock at the next read.
    if (stored_status_state(data_dir) != "credential_revoked")
      (void)write_credential_status(data_dir, json{{"state", kReadyRePairRequired}, {"reason", "credential_expired"}});
    return false;
  }
  return true;
}

}  // namespace

bool credential_usable(const fs::path& data_dir, const UnixNowFn& now) {
  (void)promote_pending_identity(data_dir);
  auto identity = read_json_file(worker_identity_path(data_dir));
  // Without an identity read there is nothing to judge an expiry status by: it stays.
  const bool judged = identity && identity->has_value();
  if (judged && !unexpired(data_dir, **identity, now)) return false;
  return status_allows_use(data_dir, judged);
}

bool credential_usable(const fs::path& data_dir, const json& identity, const UnixNowFn& now) {
  auto promoted = promote_pending_identity(data_dir);
  if (promoted && *promoted == std::optional<std::string>("promoted_new")) return credential_usable(data_dir, now);
  if (!unexpired(data_dir, identity, now)) return false;
  return status_allows_use(data_dir, true);
}

// ---- renewal ----------------------------------------------------------------------

std::uint64_t renew_backoff_seconds(std::uint32_t attempt) {
  static constexpr std::uint64_t kWaits[] = {60, 60, 300, 900};
  return attempt < std::size(kWaits) ? kWaits[attempt] : 3600;
}

std::optional<json> read_credential_renew_state(const fs::path& data_dir) {
  auto read = read_json_file(data_dir / kCredentialRenewStateFile);
  if (!read || !read->has_value()) return std::nullopt;
  return std::move(**read);
}

Status write_credential_renew_state(const fs::path& data_dir, std::uint32_t attempt,
                                    const std::string& last_error, const UnixNowFn& now) {
  const json record{{"schema", std::string(kCredentialRenewStateSchema)},
                    {"attempt", attempt},
                    {"last_attempt_unix", now_from(now)},
                    {"last_error", last_error}};
  if (json_contains_secret_material(record)) return fail("renew_state_secret");
  return write_plain_state_file(data_dir / kCredentialRenewStateFile, record);
}

Result<json> apply_renewed_credential(const fs::path& data_dir, const json& identity,
                                      const json& credential, ReservedWrite* reserved) {
  const json* token = json_member(credential, "token");
  if (!token || !token->is_string()) return fail("renew_missing_token");
  // Trimmed like the token of a pickup.
  const std::string trimmed = trim_unicode(token->get_ref<const std::string&>());
  if (trimmed.empty()) return fail("renew_missing_token");
  if (!identity.is_object()) return fail("identity_not_object");
  const json renewed{{"token", trimmed},
                     {"credential_id", json_member_or_null(credential, "credential_id")},
                     {"expires_at", json_member_or_null(credential, "expires_at")}};
  if (unstorable_identity_key(renewed)) return fail("renew_credential_invalid");
  // The credential id is echoed and sent as the worker id is: neither token may be in it.
  if (value_carries_secret(renewed["credential_id"], trimmed) ||
      value_carries_secret(renewed["credential_id"], worker_auth_from_identity(identity).token))
    return fail("renew_credential_secret");

  const json scopes = json_member_or_null(credential, "scopes");
  const json caller_worker = json_member_or_null(identity, "worker_id");
  // Merged into the file as it stands under the lock, so a change another writer made
  // since the caller read its copy (a qualification bind, a GPU sync) is kept.
  WriteErrors went_on;
  auto stored = update_worker_identity(worker_identity_path(data_dir), [&](json& current) -> Result<bool> {
    if (!current.is_object()) return fail("identity_not_object");
    // A different identity was paired meanwhile: this credential is not its own.
    if (json_member_or_null(current, "worker_id") != caller_worker) return fail("identity_changed");
    current["token"] = trimmed;
    for (const char* key : {"credential_id", "issued_at", "expires_at"})
      current[key] = json_member_or_null(credential, key);
    if (!scopes.is_null()) current["scopes"] = scopes;
    return true;
  }, went_on, reserved);
  if (!stored) return fail(stored.error());
  // Cleared while the request ran: the removal stands, nothing is written back.
  if (!stored->has_value()) return fail("identity_missing");

  remove_quietly(data_dir / kCredentialRenewStateFile);
  const json& updated = **stored;
  json out{{"ok", true},
           {"status", "renewed"},
           {"credential_id", json_member_or_null(updated, "credential_id")},
           {"expires_at", json_member_or_null(updated, "expires_at")},
           {"worker_id", json_member_or_null(updated, "worker_id")}};
  // Stored, but not made private: the next write of the identity tries again.
  went_on.put(out);
  return out;
}

json renew_credential_if_due(const fs::path& data_dir, const json& identity, const UnixNowFn& now,
                             const WorkerApiPostFn& post, bool* looked) {
  (void)promote_pending_identity(data_dir);
  const std::uint64_t now_secs = now_from(now);
  const UnixNowFn fixed_now = [now_secs] { return now_secs; };

  if (auto expiry = parsed_expiry(identity)) {
    if (now_secs >= *expiry) return re_pair_reply("expired");
    if (*expiry - now_secs > kRenewWindowSecs) return reply("not_due");
  }

  // The failures in a row so far; nullopt inside the back-off wait of the last one.
  const auto attempts_outside_backoff = [&]() -> std::optional<std::uint32_t> {
    std::uint32_t attempt = 0;
    if (auto state = read_credential_renew_state(data_dir)) {
      if (auto stored = json_unsigned(json_member(*state, "attempt")))
        attempt = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(*stored, std::numeric_limits<std::uint32_t>::max()));
      if (auto last = json_unsigned(json_member(*state, "last_attempt_unix"))) {
        const std::uint64_t elapsed = now_secs > *last ? now_secs - *last : 0;
        if (elapsed < renew_backoff_seconds(attempt)) return std::nullopt;
      }
    }
    return attempt;
  };
  if (!attempts_outside_backoff()) return kept_current_reply("backoff");

  // One renewal at a time, across threads and processes: the lock is held until the
  // new credential is stored, and the stored state is looked at again under it.
  auto renew_lock = platform::lock_file_exclusive(data_dir / kCredentialRenewLockFile, kRenewLockWait);
  if (!renew_lock && renew_lock.error() == platform::kLockBusy) return kept_current_reply(kRenewLockBusy);
  if (!renew_lock && renew_lock.error() == platform::kLockUnusable) {
    // Renewal cannot run until the owner removes the entry: the status says so.
    json out = kept_current_reply(kRenewLockUnusable);
    put_write_error(out, kCredentialStatusError,
                    write_credential_status(data_dir, json{{"state", std::string(kRenewLockUnusable)}}));
    return out;
  }
  if (!renew_lock && renew_lock.error() == platform::kLockReadOnly) return kept_current_reply(kDataDirReadOnly);
  if (!renew_lock && renew_lock.error() == platform::kLockNoSpace) return kept_current_reply(kInsufficientDisk);
  if (!renew_lock) return kept_current_reply("backoff");
  if (stored_status_state(data_dir) == kRenewLockUnusable) clear_credential_status(data_dir);
  if (looked) *looked = true;
  // A renewal that held the lock before this one may have left its credential staged
  // (its rename failed): finished now, it is the stored credential compared below.
  (void)promote_pending_identity(data_dir);
  if (auto stored = read_json_file(worker_identity_path(data_dir)); stored && stored->has_value() &&
      worker_auth_from_identity(**stored).token != worker_auth_from_identity(identity).token) {
    // Renewed since the caller read its copy: the stored credential is the one in use.
    const auto fresh = parsed_expiry(**stored);
    if (fresh && now_secs >= *fresh) return re_pair_reply("expired");
    if (fresh && *fresh - now_secs > kRenewWindowSecs) return reply("not_due");
    return kept_current_reply("backoff");
  }
  const std::optional<std::uint32_t> outside = attempts_outside_backoff();
  if (!outside) return kept_current_reply("backoff");  // an attempt elsewhere just failed
  const std::uint32_t attempt = *outside;
  const std::uint32_t next = attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;

  // No request whose answer cannot be kept: the new identity's room is taken first.
  auto reserved = reserve_identity_write(worker_identity_path(data_dir));
  if (!reserved) {
    const std::string& why = reserved.error();
    if (why == kInsufficientDisk || why == kDataDirReadOnly || why == kStateLockBusy) return kept_current_reply(why);
    json out = kept_current_reply("persist_failed");
    out["error"] = why;
    return out;
  }

  std::uint16_t answered = 0;
  const auto response = post ? post(identity, kRenewPath, json::object(), {}, kRenewTimeoutSecs)
                             : post_worker_api(identity, kRenewPath, json::object(), {}, kRenewTimeoutSecs, answered);
  // A refusal stays a refusal when its body was too long to read.
  if (!response && (answered == 401 || answered == 403)) return refused_reply(data_dir, answered, identity);
  if (!response)
    return failed_renewal_reply("network_or_api_failure",
                                write_credential_renew_state(data_dir, next, "network", fixed_now));
  const std::uint16_t status = response->status;
  if (status == 200) {
    const json* credential = json_member(response->json_body, "credential");
    const json body = credential && credential->is_object() ? *credential : json::object();
    auto applied = apply_renewed_credential(data_dir, identity, body, &*reserved);
    if (!applied)
      return failed_renewal_reply("persist_failed",
                                  write_credential_renew_state(data_dir, next, applied.error(), fixed_now));
    // The 200 stands for the credential just stored.
    clear_credential_status(data_dir);
    return *applied;
  }
  if (status == 401 || status == 403) return refused_reply(data_dir, status, identity);
  const Status recorded = write_credential_renew_state(data_dir, next, "network_or_api_failure", fixed_now);
  return failed_renewal_reply("network_or_api_failure", recorded);
}

}  // namespace qfh
