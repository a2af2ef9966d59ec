/*
 * Takes a paired PC back to the unpaired state: it switches availability off, asks the worker API
 * to revoke the credential and deletes the local identity files. The plain removal clears local
 * files only once the revoke counts as done, or when there was no identity to begin with.
 * Otherwise it keeps the identity and writes a pending record, so a later call can try again.
 * Switching accounts runs that removal first and starts pairing only after it succeeded. The
 * command-line wipe deletes local state whatever the API answered and reports what is left. Local
 * deletion runs under the identity lock, while the API call is made before that lock is taken.
 */
#include "identity/lifecycle.h"

#include <algorithm>
#include <system_error>

#include "availability/availability.h"
#include "base/files.h"
#include "base/json_members.h"
#include "base/time_text.h"
#include "core/secret_guard.h"
#include "core/worker_api.h"
#include "identity/record.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

// True when `path` names an entry strictly inside `root`, both resolved to canonical
// form. A link is judged by where it lies, never by where it points.
bool inside_dir(const fs::path& root, const fs::path& path, bool is_link) {
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return false;
  fs::path resolved;
  // Resolving the link itself would give its target, so only the parent folder is made canonical
  // and the link's own name is put back on.
  if (is_link) {
    resolved = fs::canonical(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
    if (ec) return false;
    resolved /= path.filename();
  } else {
    resolved = fs::canonical(path, ec);
    if (ec) return false;
  }
  // Compared component by component, not as text: with base /data/app, /data/app/logs uses up the
  // whole base and passes, while /data/app2 stops at "app" against "app2" and fails. The base
  // itself is excluded, so the data folder can't be taken for one of its own entries.
  auto [root_end, _] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
  return root_end == base.end() && resolved != base;
}

}  // namespace

// "already_invalid" counts because a credential the API rejects has nothing left to revoke.
// "network_or_api_failure" and "skipped_no_identity" do not count.
bool revoke_outcome_counts_as_revoked(std::string_view outcome) {
  return outcome == "revoked" || outcome == "already_revoked" || outcome == "already_invalid";
}

// Turns every result into one of four outcome words and has no error return. An id missing from
// the identity is left out of the body, not sent empty.
std::string revoke_credential_remote(const json& identity, int timeout_secs) {
  json body{{"reason", "self_remove"}};
  if (auto worker_id = json_member_text(identity, "worker_id"); !worker_id.empty())
    body["worker_id"] = worker_id;
  if (auto credential_id = json_member_text(identity, "credential_id"); !credential_id.empty())
    body["credential_id"] = credential_id;

  // Starts at 0, so a failure that sets no status falls through to "network_or_api_failure"; only
  // a 401 or 403 noted here turns a failed call into "already_invalid".
  std::uint16_t answered = 0;
  auto response = post_worker_api(identity, kRevokePath, body, {}, timeout_secs, answered);
  if (!response) return answered == 401 || answered == 403 ? "already_invalid" : "network_or_api_failure";
  // A 200 whose body has no status, or an unfamiliar one, still counts as "revoked". Another
  // success code such as 204 does not, and ends as a failure below.
  if (response->status == 200)
    return json_member_text(response->json_body, "status") == "already_revoked" ? "already_revoked"
                                                                                : "revoked";
  if (response->status == 401 || response->status == 403) return "already_invalid";
  return "network_or_api_failure";
}

// Stops at the first entry that can't be removed and returns that error; what went before stays
// deleted. Running it again is fine, since absent entries are skipped and not listed in "removed".
Result<json> clear_local_identity(const fs::path& data_dir) {
  return with_identity_lock(data_dir, [&]() -> Result<json> {
    json removed = json::array();
    auto remove_file = [&](std::string_view name) -> Status {
      const fs::path path = data_dir / name;
      if (!entry_exists(path)) return {};
      std::error_code ec;
      fs::remove(path, ec);  // a link goes, its target stays
      if (ec) return fail(io_error_text(ec));
      removed.push_back(std::string(name));
      return {};
    };
    for (auto name : kIdentityStateFiles)
      if (auto done = remove_file(name); !done) return fail(done.error());
    for (auto name : kTokenLeftoverFiles)
      if (auto done = remove_file(name); !done) return fail(done.error());
    // Damaged identities set aside by pairing can still hold a token (whatever stands
    // at such a name goes; a link is removed, not followed).
    for (const std::string& name : set_aside_identity_names(data_dir)) {
      std::error_code ec;
      fs::remove_all(data_dir / name, ec);
      if (ec) return fail(io_error_text(ec));
      removed.push_back(name);
    }

    for (auto name : kIdentityStateFolders) {
      const fs::path path = data_dir / name;
      std::error_code ec;
      const auto st = fs::symlink_status(path, ec);
      if (ec || st.type() == fs::file_type::not_found) continue;
      const bool is_link = st.type() == fs::file_type::symlink;
      // A folder that resolves outside the data folder is left in place and not listed, which
      // keeps the recursive delete below within it.
      if (!inside_dir(data_dir, path, is_link)) continue;
      if (is_link) {
        fs::remove(path, ec);
      } else {
        fs::remove_all(path, ec);  // links inside are removed, not followed
      }
      removed.push_back(std::string(name) + "/");
    }

    remove_quietly(data_dir / kRemovePendingFile);
    // Success is reported only after looking again, still under the lock, that no identity entry
    // remains.
    if (entry_exists(worker_identity_path(data_dir))) return fail("identity_clear_failed");
    return json{{"ok", true}, {"removed", removed}, {"wsl_untouched", true}, {"status", "unpaired"}};
  });
}

// Covers the identity, its staged rewrite, the token leftovers and the set-aside copies, since a
// token may remain in any of them. A new place that can hold a token has to be added both here and
// to the clearing above.
bool token_residue_exists(const fs::path& data_dir) {
  if (entry_exists(worker_identity_path(data_dir))) return true;
  if (entry_exists(data_dir / kWorkerIdentityStagingFile)) return true;
  for (auto name : kTokenLeftoverFiles)
    if (entry_exists(data_dir / name)) return true;
  return !set_aside_identity_names(data_dir).empty();
}

Result<json> write_remove_pending_remote_revoke(const fs::path& data_dir, const std::string& worker_id,
                                                const std::string& credential_id, const UnixNowFn& now) {
  // An empty `now` falls back to the system clock. The time is stored as decimal text, so
  // 1700000000 becomes "1700000000".
  const json record{{"schema", std::string(kRemovePendingSchema)},
                    {"status", "remove_pending_remote_revoke"},
                    {"worker_id", worker_id},
                    {"credential_id", credential_id},
                    {"created_at", std::to_string(now ? now() : now_unix_secs())},
                    {"remote_revoked", false},
                    {"message", "QUIBB could not disconnect this PC yet."}};
  // Checked before the folder is created, so a refused record leaves nothing on disk.
  if (json_contains_secret_material(record)) return fail("pending_revoke_secret");
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(io_error_text(ec));
  if (auto written = write_plain_state_file(data_dir / kRemovePendingFile, record); !written)
    return fail(written.error());
  return record;
}

bool remove_pending_remote_revoke_exists(const fs::path& data_dir) {
  return path_exists(data_dir / kRemovePendingFile);
}

json remote_revoke_status_fields() {
  return json{{"availability_forced_off", true}, {"remote_revoke_supported", true},
              {"remote_revoked", true},          {"remote_status", "revoked"},
              {"local_cleared", true},           {"pretends_remote_revoke", false}};
}

namespace {

// The pending record goes, the local state is cleared, and the unpaired reply built.
Result<json> cleared_reply(const fs::path& data_dir, const json& keys) {
  remove_quietly(data_dir / kRemovePendingFile);
  auto local = clear_local_identity(data_dir);
  if (!local) return fail(local.error());
  json reply = remote_revoke_status_fields();
  // Later updates win: the caller's keys may replace the fixed fields, but "ok", "status" and
  // "local" are set last and can't be overridden.
  reply.update(keys);
  reply.update(json{{"ok", true}, {"status", "unpaired"}, {"local", *local}});
  return reply;
}

}  // namespace

// An identity that can't be read is an error, not an absent one: nothing is revoked or deleted
// then, though availability is already off.
Result<json> remove_this_pc(const fs::path& data_dir) {
  if (auto off = write_availability(data_dir, false); !off) return fail(off.error());
  auto identity = read_json_file(worker_identity_path(data_dir));
  if (!identity) return fail(identity.error());

  Result<json> reply;
  if (!identity->has_value()) {
    reply = cleared_reply(data_dir, json{{"message", "This PC was already unpaired."}});
  } else if (const std::string outcome = revoke_credential_remote(**identity, kRemoveRevokeTimeoutSecs);
             revoke_outcome_counts_as_revoked(outcome)) {
    reply = cleared_reply(data_dir, json{{"revoke_outcome", outcome},
                                         {"message", "This PC was removed from Quibb on this computer."}});
  } else {
    // The identity files are left alone here because the next attempt needs their token to call
    // the API again.
    auto pending = write_remove_pending_remote_revoke(data_dir, json_member_text(**identity, "worker_id"),
                                                      json_member_text(**identity, "credential_id"));
    if (!pending) return fail(pending.error());
    reply = json{{"ok", false},
                 {"status", "remove_pending_remote_revoke"},
                 {"availability_forced_off", true},
                 {"remote_revoked", false},
                 {"local_cleared", false},
                 {"pretends_remote_revoke", false},
                 {"message", "QUIBB couldn't disconnect this PC yet."},
                 {"action", "try_again"},
                 {"pending", *pending}};
  }
  // Both branches pass this check after their work is done, so an error here doesn't mean that
  // nothing changed on disk.
  if (!reply) return reply;
  if (json_contains_secret_material(*reply)) return fail("unpair_secret_leak");
  return reply;
}

Result<json> switch_account_blocking(const AppDataDirFn& shell_app_data_dir, const PairingEdges& edges) {
  auto data_dir = resolve_data_dir(shell_app_data_dir);
  if (!data_dir) return fail(data_dir.error());
  auto removal = remove_this_pc(*data_dir);
  if (!removal) return fail(removal.error());
  const std::string removed = json_member_text(*removal, "status");
  // A removal still pending returns without an error, so its status has to be tested too. Pairing
  // over a live identity would lose the token needed to revoke it.
  if (removed != "unpaired" || has_worker_identity(*data_dir))
    return fail("switch_blocked_old_identity_live");
  // If this fails, the old identity is already gone and the PC stays unpaired.
  auto pairing = pairing_tick(*data_dir, edges);
  if (!pairing) return fail(pairing.error());
  return json{{"ok", true},
              {"status", "switching"},
              {"removed", removed},
              {"pairing", *pairing},
              {"remote_revoke_supported", true}};
}

// Unlike the removal above, no failed step ends the wipe early; failures are carried in the reply.
Result<json> revoke_and_wipe_cli(const fs::path& data_dir) {
  // The wipe goes on when the off cannot be stored; the reply says so.
  const Status off = write_availability(data_dir, false);
  // Stays as it is when the identity is absent and also when it can't be read, as no token is at
  // hand in either case.
  std::string outcome = "skipped_no_identity";
  if (auto identity = read_json_file(worker_identity_path(data_dir)); identity && identity->has_value())
    outcome = revoke_credential_remote(**identity, kWipeRevokeTimeoutSecs);

  auto cleared = clear_local_identity(data_dir);
  const json local = cleared ? *cleared : json{{"error", cleared.error()}, {"ok", false}};
  remove_quietly(data_dir / kRemovePendingFile);

  // Reported as found on disk after the wipe, not assumed.
  const bool residue = token_residue_exists(data_dir);
  // "ok" speaks for the local wipe only: with the network down, "revoke_outcome" is
  // "network_or_api_failure" while "ok" can still be true. Any residue makes it false even if the
  // clearing succeeded.
  json reply{{"local", local},
             {"ok", cleared.has_value() && !residue},
             {"revoke_outcome", outcome},
             {"status", "wiped"},
             {"token_residue", residue}};
  put_availability_error(reply, off);
  return reply;
}

}  // namespace qfh
