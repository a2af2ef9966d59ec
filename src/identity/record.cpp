#include "identity/record.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/files.h"
#include "base/json_members.h"
#include "base/text.h"
#include "base/time_text.h"
#include "core/secret_guard.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPickupPersistFailed = "pickup_persist_failed";

constexpr std::array<std::string_view, 3> kDisplayKeys = {"account_display_name", "owner_display_name",
                                                          "quibb_account_display"};

// A display text that looks like credential material: the word bearer, the token
// prefix, or any other secret marker. Applied at every level a display is read from.
bool looks_like_credential(const std::string& text) {
  const std::string lowered = ascii_lower(text);
  if (contains(lowered, "bearer")) return true;
  const std::string_view prefix = worker_token_prefix();
  if (!prefix.empty() && contains(lowered, prefix)) return true;
  return json_contains_secret_material(json(text));
}

bool sendable_text_value(const json& value) {
  return value.is_string() && header_text_sendable(value.get_ref<const std::string&>());
}

// "20301231T235959Z": the clock as a file-name part.
std::string file_stamp_now() {
  std::string stamp;
  for (char c : now_utc_text().substr(0, 19))
    if (c != '-' && c != ':') stamp += c;
  return stamp + "Z";
}

}  // namespace

bool header_text_sendable(std::string_view text) {
  if (text.empty() || text.size() > kMaxHeaderTextBytes) return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

std::optional<std::string> unstorable_identity_key(const json& record) {
  for (const std::string_view key : {"token", "worker_id", "node_id", "fqual_ref"}) {
    const json* value = json_member(record, key);
    if (value && !sendable_text_value(*value)) return std::string(key);
  }
  if (const json* id = json_member(record, "credential_id");
      id && !id->is_null() && !id->is_number() && !sendable_text_value(*id))
    return "credential_id";
  if (const json* expires = json_member(record, "expires_at"); expires && !expires->is_null()) {
    // The node reads the expiry back (parse_utc_timestamp): it must be a time it can read.
    if (!expires->is_string() || !rfc3339_time_text(expires->get_ref<const std::string&>()) ||
        !parse_utc_timestamp(expires->get_ref<const std::string&>()))
      return "expires_at";
  }
  return std::nullopt;
}

fs::path identity_staging_path(const fs::path& identity_path) {
  fs::path staging = identity_path;
  staging += ".new";
  return staging;
}

bool identity_has_token(const json& identity) {
  const json* token = json_member(identity, "token");
  return token && token->is_string() && !token->get_ref<const std::string&>().empty();
}

Status write_identity_staged(const fs::path& identity_path, const json& identity, WriteErrors& went_on,
                             ReservedWrite* reserved) {
  auto text = state_file_text(identity);
  if (!text) return fail(text.error());
  // The rename may land on a file whose access was widened meanwhile: tighten the final file.
  if (reserved && reserved->held()) {
    Status committed = reserved->commit(identity_path, *text, went_on);
    if (committed || committed.error() != kReservationLost) return committed;
  }
  AtomicWrite how;
  how.temp = identity_staging_path(identity_path);
  // A request in flight holds ".new" for its answer: this write goes round it.
  if (reservation_held_at(how.temp)) how.temp = identity_path.string() + ".tmp";
  how.owner_only = true;
  how.flush_to_disk = true;
  return write_secret_text_atomic(identity_path, *text, how, went_on);
}

namespace {

// The staged file at the name holds a credential (a non-empty text token).
bool staged_credential_at(const fs::path& staging) {
  auto read = read_json_file(staging);
  return read && read->has_value() && identity_has_token(**read);
}

}  // namespace

Result<ReservedWrite> reserve_identity_write(const fs::path& identity_path) {
  const fs::path staging = identity_staging_path(identity_path);
  return with_identity_lock(state_folder_of(identity_path), [&]() -> Result<ReservedWrite> {
    // The reservation takes the staging name: an earlier write staged there is
    // finished first. One whose credential cannot be moved into place stays, and
    // nothing is reserved (so no request is sent whose answer would need the name).
    auto finished = promote_staged_identity(identity_path);
    if (!finished && staged_credential_at(staging)) return fail(finished.error());
    std::error_code ec;
    const auto size = fs::file_size(identity_path, ec);
    const std::size_t current =
        ec ? 0 : static_cast<std::size_t>(std::min<std::uintmax_t>(size, kMaxStateFileBytes));
    return reserve_write(staging, current + kIdentityReserveSlack);
  });
}

Result<std::optional<std::string>> promote_staged_identity(const fs::path& identity_path) {
  const fs::path staging = identity_staging_path(identity_path);
  return with_identity_lock(state_folder_of(identity_path), [&]() -> Result<std::optional<std::string>> {
    std::error_code ec;
    const fs::file_status entry = fs::symlink_status(staging, ec);
    if (ec || entry.type() == fs::file_type::not_found) return std::optional<std::string>();
    // Held for the answer of a request in flight: not a leftover.
    if (reservation_held_at(staging)) return std::optional<std::string>();
    // Only a regular file is a staged identity: a link, a FIFO or a folder at the name
    // is removed (a link's target stays as it is) and never read or promoted.
    if (!fs::is_regular_file(entry)) {
      fs::remove(staging, ec);
      return std::optional<std::string>("discarded_invalid_new");
    }

    auto read = read_json_file(staging);
    if (!read) return fail(read.error());  // left in place
    if (!read->has_value()) return std::optional<std::string>();
    if (identity_has_token(**read)) {
      fs::rename(staging, identity_path, ec);
      if (ec) return fail(io_error_text(ec));
      // The renamed file keeps the staging file's access; tighten the final file.
      (void)harden_secret_file_acl(identity_path);
      return std::optional<std::string>("promoted_new");
    }
    fs::remove(staging, ec);
    return std::optional<std::string>("discarded_invalid_new");
  });
}

Result<std::optional<json>> update_worker_identity(const fs::path& identity_path, const IdentityEdit& edit,
                                                   WriteErrors& went_on, ReservedWrite* reserved) {
  return with_identity_lock(state_folder_of(identity_path), [&]() -> Result<std::optional<json>> {
    // A renewal whose final rename failed left its token in ".new": it goes first,
    // so the rewrite below neither drops it nor starts from the older file.
    (void)promote_staged_identity(identity_path);
    auto stored = read_json_file(identity_path);
    if (!stored) return fail(stored.error());
    if (!stored->has_value()) return std::optional<json>();
    json identity = std::move(**stored);
    auto changed = edit(identity);
    if (!changed) return fail(changed.error());
    if (*changed) {
      if (auto written = write_identity_staged(identity_path, identity, went_on, reserved); !written)
        return fail(written.error());
    }
    return std::optional<json>(std::move(identity));
  });
}

namespace {

// The last job's record of the folder goes (none there is no failure).
Status remove_last_job_record(const fs::path& folder) {
  std::error_code removed;
  fs::remove(folder / kLastJobFile, removed);
  if (removed) return fail(io_error_text(removed));
  return {};
}

}  // namespace

Result<std::optional<fs::path>> set_aside_unusable_identity(const fs::path& identity_path) {
  return with_identity_lock(state_folder_of(identity_path), [&]() -> Result<std::optional<fs::path>> {
    auto stored = read_json_file(identity_path);
    if (!stored || !stored->has_value() || identity_has_token(**stored)) return std::optional<fs::path>();
    // The last job's record goes first, with the identity whose job it was.
    if (Status removed = remove_last_job_record(state_folder_of(identity_path)); !removed)
      return fail(removed.error());
    const std::string stamp = file_stamp_now();
    for (int n = 0; n < 100; ++n) {
      fs::path aside = identity_path;
      aside += ".unusable-" + stamp + (n == 0 ? "" : "-" + std::to_string(n));
      std::error_code ec;
      if (fs::symlink_status(aside, ec).type() != fs::file_type::not_found) continue;
      // A rename keeps the file's mode and owner.
      fs::rename(identity_path, aside, ec);
      if (ec) return fail(io_error_text(ec));
      return std::optional<fs::path>(std::move(aside));
    }
    return fail("identity_set_aside_failed");
  });
}

std::vector<std::string> set_aside_identity_names(const fs::path& data_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(kUnusableIdentityPrefix)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- pickup -------------------------------------------------------------------------

Result<json> identity_from_pickup(const json& pickup) {
  const json* credential_key = json_member(pickup, "credential");
  const json& credential = credential_key ? *credential_key : pickup;

  auto token = json_member_nonblank(credential, "token");
  if (!token) return fail("pickup_credential_missing");

  auto worker_id = json_member_nonblank(pickup, "worker_id");
  if (!worker_id) worker_id = json_member_nonblank(credential, "worker_id");
  if (!worker_id) return fail("pickup_worker_missing");

  auto node_id = json_member_nonblank(pickup, "node_id");
  if (!node_id) node_id = json_member_nonblank(credential, "node_id");
  if (!node_id) node_id = worker_id;

  json identity = json::object();
  identity["worker_id"] = *worker_id;
  identity["node_id"] = *node_id;
  identity["credential_id"] = json_member_or_null(credential, "credential_id");
  identity["token"] = *token;
  identity["scopes"] = json_member_or_null(credential, "scopes");
  identity["issued_at"] = json_member_or_null(credential, "issued_at");
  identity["expires_at"] = json_member_or_null(credential, "expires_at");

  if (auto bad = unstorable_identity_key(identity)) {
    const bool worker_key = *bad == "worker_id" || *bad == "node_id";
    return fail(worker_key ? "pickup_worker_invalid" : "pickup_credential_invalid");
  }
  // The ids are sent in headers and echoed in replies: none may carry the credential.
  for (const std::string* id : {&*worker_id, &*node_id})
    if (text_carries_secret(*id, *token)) return fail(std::string(kPickupWorkerIdSecret));
  // The credential id and the display are echoed and stored beside them: the same test.
  if (value_carries_secret(identity["credential_id"], *token)) return fail(std::string(kPickupWorkerIdSecret));

  auto display = account_display_from_identity(pickup);
  if (!display) display = account_display_from_identity(credential);
  if (display && text_carries_secret(*display, *token)) return fail(std::string(kPickupWorkerIdSecret));
  if (display) identity["account_display"] = *display;
  return identity;
}

Status persist_picked_up_identity(const fs::path& data_dir, const json& identity, WriteErrors& went_on,
                                  ReservedWrite* reserved) {
  const fs::path path = worker_identity_path(data_dir);
  // The folder first, so that its lock can be taken (it exists whenever an identity does).
  if (const fs::path folder = path.parent_path(); !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(io_error_text(ec));
  }
  return with_identity_lock(state_folder_of(path), [&]() -> Status {
    if (has_worker_identity(data_dir)) return fail("duplicate_identity_forbidden");
    if (!identity_has_token(identity)) return fail(std::string(kPickupPersistFailed));
    // A last job's record without an identity is an earlier worker's (a wipe stopped
    // between the two): it goes before the new identity is stored.
    if (Status removed = remove_last_job_record(state_folder_of(path)); !removed) return fail(removed.error());
    if (!write_identity_staged(path, identity, went_on, reserved))
      return fail(std::string(kPickupPersistFailed));

    auto stored = read_json_file(path);
    if (!stored || !stored->has_value()) return fail(std::string(kPickupPersistFailed));
    if (identity_has_token(**stored)) return {};
    remove_quietly(path);
    return fail(std::string(kPickupPersistFailed));
  });
}

// ---- account display and identity view ------------------------------------------

std::optional<std::string> account_display_from_identity(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const json* account = json_member(value, "account");
  for (const std::string_view key : kDisplayKeys) {
    if (const json* top = json_member(value, key); top && top->is_string()) {
      std::string text = trim_unicode(top->get_ref<const std::string&>());
      if (!text.empty() && !contains(text, "@") && !looks_like_credential(text)) return text;
    }
    if (account && account->is_object()) {
      if (const json* nested = json_member(*account, key); nested && nested->is_string()) {
        std::string text = trim_unicode(nested->get_ref<const std::string&>());
        if (!text.empty() && !contains(text, "@") && !looks_like_credential(text)) return text;
      }
    }
  }
  return std::nullopt;
}

json account_display_record(const std::optional<std::string>& display) {
  const std::string trimmed = display ? trim_unicode(*display) : std::string();
  if (trimmed.empty())
    return json{{"available", false}, {"display", ""}, {"status", std::string(kAccountDisplayUnavailable)}};
  return json{{"available", true}, {"display", trimmed}, {"status", "ok"}};
}

std::optional<std::string> identity_display_text(const json& identity) {
  if (auto chosen = account_display_from_identity(identity)) return chosen;
  const json* stored = json_member(identity, "account_display");
  // A display stored before it was guarded is shown only when it passes the same test.
  if (stored && stored->is_string() && !looks_like_credential(stored->get<std::string>()))
    return stored->get<std::string>();
  return std::nullopt;
}

json account_display_public_view_at(const fs::path& data_dir) {
  auto stored = read_json_file(data_dir / kAccountDisplayFile);
  if (stored && stored->has_value() && !json_contains_secret_material(**stored)) return **stored;
  auto identity = read_json_file(worker_identity_path(data_dir));
  if (identity && identity->has_value()) return account_display_record(identity_display_text(**identity));
  return account_display_record(std::nullopt);
}

Result<json> account_display_public_view(const AppDataDirFn& shell_app_data_dir) {
  auto dir = resolve_data_dir(shell_app_data_dir);
  if (!dir) return fail(dir.error());
  return account_display_public_view_at(*dir);
}

Result<json> identity_public_view_at(const fs::path& data_dir) {
  auto stored = read_json_file(worker_identity_path(data_dir));
  if (!stored) return fail(stored.error());
  if (!stored->has_value()) {
    return json{{"paired", false},     {"account_display_status", std::string(kAccountDisplayUnavailable)},
                {"worker_id", ""},     {"node_id", ""},
                {"credential_id", ""}, {"account_display", ""}};
  }
  const json& identity = **stored;
  const json record = account_display_record(identity_display_text(identity));
  json view{
      {"paired", true}, {"account_display", record["display"]}, {"account_display_status", record["status"]}};
  for (const std::string_view key : {"worker_id", "node_id", "credential_id", "issued_at", "expires_at"})
    view[std::string(key)] = json_member_text(identity, key);
  return view;
}

Result<json> identity_public_view(const AppDataDirFn& shell_app_data_dir) {
  auto dir = resolve_data_dir(shell_app_data_dir);
  if (!dir) return fail(dir.error());
  return identity_public_view_at(*dir);
}

}  // namespace qfh
