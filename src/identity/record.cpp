#include "identity/record.h"

#include <array>
#include <system_error>

#include "core/files.h"
#include "core/json_members.h"
#include "core/secret_guard.h"
#include "core/text.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kDisplayKeys = {"account_display_name", "owner_display_name",
                                                          "quibb_account_display"};

bool looks_like_credential(const std::string& text) {
  const std::string lowered = ascii_lower(text);
  if (contains(lowered, "bearer")) return true;
  const std::string_view prefix = worker_token_prefix();
  return !prefix.empty() && contains(lowered, prefix);
}


}  // namespace

fs::path worker_identity_path(const fs::path& data_dir) {
  return data_dir / kWorkerIdentityFile;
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

Status write_identity_staged(const fs::path& identity_path, const json& identity) {
  auto text = state_file_text(identity);
  if (!text) return fail(text.error());
  AtomicWrite how;
  how.temp = identity_staging_path(identity_path);
  how.owner_only = true;
  // The rename may land on a file whose access was widened meanwhile: tighten the final file.
  how.harden = true;
  how.flush_to_disk = true;
  return write_text_atomic(identity_path, *text, how);
}

Result<std::optional<std::string>> promote_staged_identity(const fs::path& identity_path) {
  const fs::path staging = identity_staging_path(identity_path);
  return with_identity_lock(state_folder_of(identity_path), [&]() -> Result<std::optional<std::string>> {
    std::error_code ec;
    const fs::file_status entry = fs::symlink_status(staging, ec);
    if (ec || entry.type() == fs::file_type::not_found) return std::optional<std::string>();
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
      if (ec) return fail(ec.message());
      // The renamed file keeps the staging file's access; tighten the final file.
      (void)harden_secret_file_acl(identity_path);
      return std::optional<std::string>("promoted_new");
    }
    fs::remove(staging, ec);
    return std::optional<std::string>("discarded_invalid_new");
  });
}

Result<std::optional<json>> update_worker_identity(const fs::path& identity_path, const IdentityEdit& edit) {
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
      if (auto written = write_identity_staged(identity_path, identity); !written) return fail(written.error());
    }
    return std::optional<json>(std::move(identity));
  });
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

  auto display = account_display_from_identity(pickup);
  if (!display) display = account_display_from_identity(credential);
  if (display) identity["account_display"] = *display;
  return identity;
}

Status persist_picked_up_identity(const fs::path& data_dir, const json& identity) {
  const fs::path path = worker_identity_path(data_dir);
  // The folder first, so that its lock can be taken (it exists whenever an identity does).
  if (const fs::path folder = path.parent_path(); !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
  }
  return with_identity_lock(state_folder_of(path), [&]() -> Status {
    if (has_worker_identity(data_dir)) return fail("duplicate_identity_forbidden");
    if (!identity_has_token(identity)) return fail("pickup_persist_failed");
    if (!write_identity_staged(path, identity)) return fail("pickup_persist_failed");

    auto stored = read_json_file(path);
    if (!stored || !stored->has_value()) return fail("pickup_persist_failed");
    if (identity_has_token(**stored)) return {};
    remove_quietly(path);
    return fail("pickup_persist_failed");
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
        if (!text.empty() && !contains(text, "@")) return text;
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
  if (stored && stored->is_string()) return stored->get<std::string>();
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
