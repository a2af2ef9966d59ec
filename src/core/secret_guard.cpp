#include "core/secret_guard.h"

#include <sys/stat.h>

#include <array>

#include "build_settings.h"
#include "core/helpers.h"
#include "core/text.h"
#include "platform/platform.h"

namespace qfh {

namespace {

constexpr std::array<std::string_view, 4> kForbiddenGrantFragments = {"everyone", "builtin\\users",
                                                                      "*s-1-1-0", "users:("};

}  // namespace

std::string_view worker_token_prefix() {
  return build::kWorkerTokenPrefix;
}

bool json_contains_secret_material(const json& value) {
  const std::optional<std::string> text = compact_json_text(value);
  if (!text) return true;
  const std::string lowered = lower_unicode(*text);
  return contains(lowered, "\"token\"") || contains(lowered, "authorization") ||
         contains(lowered, "bearer ") || contains(lowered, worker_token_prefix());
}

bool text_carries_secret(std::string_view text, std::string_view token) {
  if (!token.empty() && contains(text, token)) return true;
  return json_contains_secret_material(json(std::string(text)));
}

json redact_secret_texts(const json& value, std::string_view token) {
  if (value.is_string()) {
    if (text_carries_secret(value.get_ref<const std::string&>(), token)) return nullptr;
    return value;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const json& element : value) out.push_back(redact_secret_texts(element, token));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, member] : value.items()) {
      if (text_carries_secret(key, token)) continue;
      out[key] = redact_secret_texts(member, token);
    }
    return out;
  }
  return value;
}

bool is_secret_state_file_name(std::string_view name) {
  return equals_ascii_ci(name, "token") || name == "worker-identity.json" || name == "pairing-pending.json" ||
         contains(name, "worker-identity");
}

std::vector<std::string> icacls_grant_args(const std::string& path, const std::string& user) {
  return {path, "/inheritance:r", "/grant:r", user + ":(F)", "/grant:r", "SYSTEM:(F)"};
}

std::vector<std::string> icacls_remove_args(const std::string& path) {
  return {path, "/remove:g", "Users", "Everyone", "Authenticated Users"};
}

bool icacls_grant_policy_ok(const std::vector<std::string>& grant_args) {
  std::string joined;
  for (const std::string& arg : grant_args) {
    if (!joined.empty()) joined += ' ';
    joined += arg;
  }
  joined = ascii_lower(joined);
  for (std::string_view fragment : kForbiddenGrantFragments) {
    if (contains(joined, fragment)) return false;
  }
  return true;
}

std::string acl_user_name() {
  return platform::env_utf8("USERNAME").value_or("%USERNAME%");
}

Status harden_secret_file_acl(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (!icacls_grant_policy_ok(icacls_grant_args(path.string(), acl_user_name())))
    return fail("acl_policy_invalid");
  // The POSIX form of the grant: owner read/write only. The removal of group
  // grants has no separate step here, the mode already excludes them.
  if (!platform::restrict_to_owner(path)) return fail("acl_apply_failed");
  return {};
}

}  // namespace qfh
