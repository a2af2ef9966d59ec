/*
 * Detects credential material in JSON values and texts, removes it from values meant to be echoed,
 * and restricts the files that hold it. A lone text is scanned directly; a compound value is first
 * copied without the texts and keys that carry something, then the surviving texts are tested
 * again for material spread over several of them. The scans share the secret markers and the forms
 * that token_forms builds for a token. The file hardening tests its grant list against a policy
 * before it touches the file's mode.
 */
#include "core/secret_guard.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "base/json_text.h"
#include "base/text.h"
#include "build_settings.h"
#include "core/data_dir_table.h"
#include "core/secret/scan.h"
#include "core/state_files.h"
#include "platform/platform.h"

namespace qfh {

namespace {

// Matched against lower-cased text, so each entry must be lower case. "*s-1-1-0" is the SID of
// Everyone, which would grant the same access without the name.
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
  // The quotes are part of the test: {"token":1} matches, {"tokens":1} does not.
  return contains(lowered, "\"token\"") || contains(lowered, "authorization") ||
         contains(lowered, "bearer ") || contains(lowered, worker_token_prefix());
}

namespace {

json redact_each_text(const json& value, const TokenForms& forms) {
  if (value.is_string()) {
    if (text_carries(value.get_ref<const std::string&>(), forms, secret_markers())) return nullptr;
    return value;
  }
  if (value.is_array()) {
    json out = json::array();
    auto& elements = out.get_ref<json::array_t&>();
    elements.reserve(value.size());
    for (const json& element : value) elements.push_back(redact_each_text(element, forms));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (text_carries(it.key(), forms, secret_markers())) continue;
      // Members are visited in key order, so the end is the right hint and each insertion avoids a
      // search.
      members.emplace_hint(members.end(), it.key(), redact_each_text(it.value(), forms));
    }
    return out;
  }
  return value;
}

// The text values in order (keys aside), and every text, keys too.
void collect_texts(const json& value, std::vector<std::string_view>& values, std::vector<std::string_view>& texts) {
  // The views point into the strings of `value`, which must stay alive and unchanged while either
  // list is used.
  if (value.is_string()) {
    values.emplace_back(value.get_ref<const std::string&>());
    texts.push_back(values.back());
  } else if (value.is_array()) {
    for (const json& element : value) collect_texts(element, values, texts);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      texts.emplace_back(it.key());
      collect_texts(it.value(), values, texts);
    }
  }
}

}  // namespace

bool text_carries_secret(std::string_view text, std::string_view token) {
  return text_carries(text, *token_forms(token), secret_markers());
}

std::string mask_secret_head(std::string_view text, std::string_view token, std::size_t max_chars) {
  const std::size_t keep = first_chars(text, max_chars).size();
  // No encoded form is longer than six bytes a token byte (a \u escape), so every form that
  // begins within the head ends within this window.
  const std::string_view window = text.substr(0, std::min(text.size(), keep + 6 * token.size()));
  // The window starts where the text does, so its spans are valid offsets into the whole text.
  // With `keep` 100 and a 40-byte token it covers at most 340 bytes.
  return masked_head(text, keep, token_form_spans(window, *token_forms(token)), kSecretMark);
}

json redact_secret_texts(const json& value, std::string_view token) {
  // Holding the pointer keeps the forms alive if another call replaces the cached token meanwhile.
  const std::shared_ptr<const TokenForms> forms = token_forms(token);
  json out = redact_each_text(value, *forms);
  std::vector<std::string_view> values, texts;
  collect_texts(out, values, texts);
  // Runs on the redacted copy because joined_texts_carry expects texts that carry nothing alone.
  // For a 40-character token a run is 20: two adjacent values with 10 characters each pass singly
  // but are caught here.
  if (!joined_texts_carry(values, *forms, secret_markers()) && !token_split_across(texts, *forms)) return out;
  if (out.is_object()) return json::object();
  if (out.is_array()) return json::array();
  return nullptr;
}

bool value_carries_secret(const json& value, std::string_view token) {
  // Comparing is enough, as every redaction leaves a difference: a text turns null, a member
  // disappears, or a container that held texts comes back empty.
  return value.is_string() ? text_carries_secret(value.get_ref<const std::string&>(), token)
                           : redact_secret_texts(value, token) != value;
}

bool is_secret_state_file_name(std::string_view name) {
  return equals_ascii_ci(name, kTokenFileName) || name == kWorkerIdentityFile || name == kPairingPendingFile ||
         contains(name, kWorkerIdentityStem);
}

std::vector<std::string> icacls_grant_args(const std::string& path, const std::string& user) {
  // /inheritance:r drops inherited entries and /grant:r replaces earlier explicit grants, leaving
  // full access to the user and SYSTEM.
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
  // A user named "Everyone" yields "everyone:(f)" here and is refused.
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
  // Tested first, so a refused policy leaves the file's mode as it was.
  if (!icacls_grant_policy_ok(icacls_grant_args(path.string(), acl_user_name())))
    return fail("acl_policy_invalid");
  // The POSIX form of the grant: owner read/write only. The removal of group
  // grants has no separate step here, the mode already excludes them.
  if (!platform::restrict_to_owner(path)) return fail("acl_apply_failed");
  return {};
}

}  // namespace qfh
