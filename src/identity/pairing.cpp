#include "identity/pairing.h"

#include <system_error>

#include "base/files.h"
#include "base/json_members.h"
#include "base/json_text.h"
#include "base/text.h"
#include "base/time_text.h"
#include "core/http.h"
#include "core/secret_guard.h"
#include "core/state_files.h"
#include "core/worker_api.h"
#include "identity/binding.h"
#include "identity/lifecycle.h"
#include "identity/record.h"
#include "identity/renewal.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOfflineStart = "Offline \u2014 cannot start pairing";
constexpr std::string_view kOfflinePickup = "Offline \u2014 cannot check pairing yet";
constexpr std::string_view kCodeExpired = "Pairing code expired";
constexpr std::string_view kNoRoomReason = "Not enough free disk space to save the credential.";
constexpr std::string_view kNotSavedReason = "The credential cannot be saved in the data folder.";

fs::path pending_path(const fs::path& data_dir) {
  return data_dir / kPairingPendingFile;
}

// A pairing request: no authorization, no worker headers, a JSON body.
HttpRequest pairing_request(std::string_view path, const json& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = api_base_url() + std::string(path);
  request.headers = {{"content-type", "application/json"}};
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  request.timeout_secs = kPairingTimeoutSecs;
  request.max_body_bytes = kMaxJsonReplyBytes;
  return request;
}

// One pairing exchange. The pickup answer carries the credential, so the origin must
// be one the token may travel to; a refused origin counts as a client that cannot be built.
Result<HttpResponse> send_pairing_request(const HttpRequest& request) {
  if (auto secure = check_origin_secure(request.url); !secure) return fail(secure.error());
  return http_send(request);
}

// The offline reply of a step; a refused origin also names its code, so the owner sees why.
json offline_reply(json reply, const Result<HttpResponse>& response) {
  if (!response && response.error() == kOriginInsecure) reply["reason_code"] = std::string(kOriginInsecure);
  return reply;
}

Result<json> parse_body(const std::string& body) {
  auto value = parse_json_text(body);
  if (!value) return fail("error decoding response body: " + value.error());
  return value;
}

json pending_reply_from(const json& record) {
  return json{{"status", "pending"},
              {"pairing_code", json_member_or_null(record, "pairing_code")},
              {"expires_at", json_member_or_null(record, "expires_at")}};
}

// The code has run out when the clock text sorts after the trimmed, non-blank expiry text.
bool expired_by_clock(const json& record, const std::string& now_text) {
  const auto it = record.is_object() ? record.find("expires_at") : record.end();
  if (!record.is_object() || it == record.end() || !it->is_string()) return false;
  const std::string expires_at = trim_unicode(it->get_ref<const std::string&>());
  return !expires_at.empty() && now_text > expires_at;
}

Result<json> start_pairing(const fs::path& data_dir) {
  const json offline{{"status", "pairing_offline"}, {"reason", kOfflineStart}};
  auto response = send_pairing_request(pairing_request(kPairStartPath, json::object()));
  if (!response && response.error() == kReplyTooLarge) return fail(response.error());
  if (!response) return offline_reply(offline, response);
  auto body = parse_body(response->body);
  if (!body) return fail(body.error());
  if (!body->is_object() || !body->contains("pairing_code")) {
    return json{
        {"status", "pairing_failed"}, {"reason", "Could not start pairing."}, {"error", "pair_start_failed"}};
  }
  if (auto written = write_json_atomic(pending_path(data_dir), *body); !written) return fail(written.error());
  return json{{"status", "pending"},
              {"pairing_code", json_member_or_null(*body, "pairing_code")},
              {"pairing_session_id", json_member_or_null(*body, "pairing_session_id")},
              {"expires_at", json_member_or_null(*body, "expires_at")}};
}

// The identity of a confirmed pickup is stored, into the reserved write; the session ends.
Result<json> complete_pickup(const fs::path& data_dir, const json& record, const json& body,
                             const PairingEdges& edges, ReservedWrite& reserved) {
  auto identity = identity_from_pickup(body);
  if (!identity) {
    return json{{"status", "pairing_failed"},
                {"pairing_code", json_member_or_null(record, "pairing_code")},
                {"reason", "Pairing pickup did not return a credential."},
                {"error", identity.error()}};
  }
  (*identity)["producer_implementation"] = std::string(kWorkerImplementation);
  (*identity)["producer_version"] = std::string(kWorkerVersion);

  WriteErrors went_on;
  if (auto stored = persist_picked_up_identity(data_dir, *identity, went_on, &reserved); !stored) {
    remove_quietly(pending_path(data_dir));
    return json{{"status", "pairing_failed"},
                {"reason", "Credential could not be saved."},
                {"error", stored.error()}};
  }
  // The session has ended with the stored identity: its record goes first.
  remove_quietly(pending_path(data_dir));

  clear_credential_status(data_dir);
  // The credential is stored: the records that follow it only report their failures.
  Status display_written;
  if (const auto display = identity->find("account_display");
      display != identity->end() && display->is_string()) {
    const json record_of_display = account_display_record(display->get<std::string>());
    if (!json_contains_secret_material(record_of_display))
      display_written = write_json_atomic(data_dir / kAccountDisplayFile, record_of_display);
  }
  const fs::path identity_path = worker_identity_path(data_dir);
  Status synced;
  if (edges.sync_gpu)
    edges.sync_gpu(identity_path);
  else
    synced = identity_sync_gpu_uuid(identity_path);

  auto reread = read_json_file(identity_path);
  if (!reread) return fail(reread.error());
  json reply = paired_reply(reread->has_value() ? **reread : *identity);
  // Stored, but not made private: the next write of the identity tries again.
  went_on.put(reply);
  put_write_error(reply, kAccountDisplayError, display_written);
  put_write_error(reply, kGpuUuidError, synced);
  return reply;
}

Result<json> pickup_pairing(const fs::path& data_dir, const json& record, const PairingEdges& edges) {
  const json offline{{"status", "pairing_offline"},
                     {"pairing_code", json_member_or_null(record, "pairing_code")},
                     {"reason", kOfflinePickup}};
  const json request_body{{"pairing_code", json_member_or_null(record, "pairing_code")},
                          {"pairing_session_id", json_member_or_null(record, "pairing_session_id")}};
  // The pickup's answer consumes the code at the service: it is asked for only once
  // the identity's write has its room. The pending record stays for the next step.
  auto reserved = reserve_identity_write(worker_identity_path(data_dir));
  if (!reserved) {
    return json{{"status", "pairing_failed"},
                {"pairing_code", json_member_or_null(record, "pairing_code")},
                {"reason", reserved.error() == kInsufficientDisk ? kNoRoomReason : kNotSavedReason},
                {"error", reserved.error()}};
  }
  auto response = send_pairing_request(pairing_request(kPairPickupPath, request_body));
  if (!response && response.error() == kReplyTooLarge) {
    return json{{"status", "pairing_failed"},
                {"pairing_code", json_member_or_null(record, "pairing_code")},
                {"reason", "Pairing pickup did not return a credential."},
                {"error", response.error()}};
  }
  if (!response) return offline_reply(offline, response);

  const std::uint16_t status = response->status;
  const json body = json_value_or(parse_body(response->body), json::object());
  const auto pending = body.is_object() ? body.find("pending") : body.end();
  if (status == 202 || (body.is_object() && pending != body.end() && *pending == json(true)))
    return pending_reply_from(record);
  if (status == 200) return complete_pickup(data_dir, record, body, edges, *reserved);

  const auto error_it = body.is_object() ? body.find("error") : body.end();
  std::string error =
      body.is_object() && error_it != body.end() && error_it->is_string() ? error_it->get<std::string>() : "";
  // A service text that carries credential material is echoed nowhere: it counts as none.
  if (text_carries_secret(error, "")) error.clear();
  if (contains(ascii_lower(error), "expir")) {
    remove_quietly(pending_path(data_dir));
    return json{{"status", "pairing_expired"}, {"reason", kCodeExpired}, {"action", "get_new_code"}};
  }
  if (status >= 400 && !error.empty()) {
    return json{{"status", "pairing_failed"},
                {"pairing_code", json_member_or_null(record, "pairing_code")},
                {"reason", error},
                {"error", error}};
  }
  return pending_reply_from(record);
}

// The reply before `ui` and `ok`, or an error text.
Result<json> tick_reply(const fs::path& data_dir, const PairingEdges& edges) {
  // A pickup stopped between its write and the rename left the credential staged:
  // finished first, it is the identity read below, and its spent code is not asked
  // again. One that cannot be finished stays; the pickup's reservation then refuses.
  (void)promote_staged_identity(worker_identity_path(data_dir));
  auto identity = read_json_file(worker_identity_path(data_dir));
  if (!identity) return fail(identity.error());
  if (identity->has_value() && identity_has_token(**identity)) {
    // A pickup ended before its record went: the stored identity has ended that session.
    remove_quietly(pending_path(data_dir));
    return paired_reply(**identity);
  }
  // A file without a usable credential would block the store of the new one: it goes aside.
  if (identity->has_value()) {
    if (auto aside = set_aside_unusable_identity(worker_identity_path(data_dir)); !aside)
      return fail(aside.error());
  }

  const std::string now = edges.now_utc_text ? edges.now_utc_text() : now_utc_text();

  auto record = read_json_file(pending_path(data_dir));
  if (!record) return fail(record.error());
  if (!record->has_value()) return start_pairing(data_dir);

  if (expired_by_clock(**record, now)) {
    remove_quietly(pending_path(data_dir));
    return json{{"status", "pairing_expired"},
                {"pairing_code", nullptr},
                {"reason", kCodeExpired},
                {"action", "get_new_code"}};
  }
  return pickup_pairing(data_dir, **record, edges);
}

// Clears a flag on every way out.
struct FlagRelease {
  std::atomic<bool>& flag;
  ~FlagRelease() { flag.exchange(false); }
};

}  // namespace

json paired_reply(const json& identity) {
  const json record = account_display_record(identity_display_text(identity));
  return json{{"status", "paired"},
              {"worker_id", json_member_or_null(identity, "worker_id")},
              {"node_id", json_member_or_null(identity, "node_id")},
              {"credential_id", json_member_or_null(identity, "credential_id")},
              {"account_display", record["display"]},
              {"account_display_status", record["status"]}};
}

json pairing_ui_state(const std::string& status, json reply, bool identity_present, bool token_nonempty) {
  std::string ui = "failed";
  if (status == "pending")
    ui = "waiting";
  else if (status == "paired" && identity_present && token_nonempty)
    ui = "connected";
  // A credential that did not reach the disk is never reported as paired.
  if (status == "paired" && ui == "failed")
    reply = json{{"status", "pairing_failed"}, {"reason", "Credential was not saved."}};
  if (!reply.is_object()) reply = json::object();
  reply["ui"] = ui;
  reply["ok"] = ui != "failed";
  return reply;
}

json finish_pairing_reply(const fs::path& data_dir, json reply) {
  std::string status;
  if (reply.is_object()) {
    const auto it = reply.find("status");
    if (it != reply.end() && it->is_string()) status = it->get<std::string>();
  }
  auto identity = read_json_file(worker_identity_path(data_dir));
  const bool present = identity && identity->has_value();
  const bool token = present && identity_has_token(**identity);
  return pairing_ui_state(status, std::move(reply), present, token);
}

Result<json> pairing_tick(const fs::path& data_dir, const PairingEdges& edges) {
  auto reply = tick_reply(data_dir, edges);
  if (!reply) return reply;
  return finish_pairing_reply(data_dir, std::move(*reply));
}

json pairing_status(const fs::path& data_dir) {
  auto identity = read_json_file(worker_identity_path(data_dir));
  if (identity && identity->has_value() && identity_has_token(**identity))
    return finish_pairing_reply(data_dir, paired_reply(**identity));
  auto record = read_json_file(pending_path(data_dir));
  if (record && record->has_value()) return finish_pairing_reply(data_dir, pending_reply_from(**record));
  return finish_pairing_reply(data_dir, json{{"status", "pending"}, {"reason", "Connecting\u2026"}});
}

Result<json> pair_tick_blocking(const AppDataDirFn& shell_app_data_dir, const PairingEdges& edges) {
  auto dir = resolve_data_dir(shell_app_data_dir);
  if (!dir) return fail(dir.error());
  if (PAIRING_BUSY.load()) return pairing_status(*dir);
  return pairing_tick(*dir, edges);
}

Result<json> new_pairing_code_blocking(const AppDataDirFn& shell_app_data_dir, const PairingEdges& edges) {
  auto dir = resolve_data_dir(shell_app_data_dir);
  if (!dir) return fail(dir.error());
  if (has_worker_identity(*dir)) {
    if (auto aside = set_aside_unusable_identity(worker_identity_path(*dir)); !aside) return fail(aside.error());
    if (has_worker_identity(*dir)) return fail("already_paired");
  }
  remove_quietly(pending_path(*dir));
  return pairing_tick(*dir, edges);
}

Result<json> reconnect_pairing(const fs::path& data_dir, const PairingEdges& edges) {
  bool expected = false;
  if (!PAIRING_BUSY.compare_exchange_strong(expected, true)) return pairing_status(data_dir);
  FlagRelease release{PAIRING_BUSY};

  if (has_worker_identity(data_dir)) {
    if (auto aside = set_aside_unusable_identity(worker_identity_path(data_dir)); !aside)
      return fail(aside.error());
  }
  const bool present = has_worker_identity(data_dir);
  const bool usable = credential_usable(data_dir);
  if (present && usable) return pairing_status(data_dir);
  if (present) {
    auto identity = read_json_file(worker_identity_path(data_dir));
    if (identity && identity->has_value())
      (void)revoke_credential_remote(**identity, kReconnectRevokeTimeoutSecs);
    if (auto cleared = clear_local_identity(data_dir); !cleared) return fail(cleared.error());
  }
  auto reply = pairing_tick(data_dir, edges);
  if (!reply) return reply;
  const auto status = reply->find("status");
  if (status != reply->end() && *status == "pairing_expired") return pairing_tick(data_dir, edges);
  return reply;
}

Result<json> pair_tick_cli(const fs::path& data_dir) {
  return pairing_tick(data_dir);
}

}  // namespace qfh
