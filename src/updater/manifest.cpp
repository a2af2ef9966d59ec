/*
 * Turns manifest JSON into a checked ReleaseManifest and back, and decides whether a version may
 * be installed over the running one. Validation stops at the first broken rule and scans the whole
 * document for denied keys and secret material before it reads single fields. The conversion back
 * writes the member names that validation reads, so a staged manifest goes through the same checks
 * when it is loaded. version_gate stands apart because its answer depends on the running version
 * and the settings.
 */
#include "updater/manifest.h"

#include <algorithm>

#include "base/json_members.h"
#include "base/text.h"
#include "build_settings.h"
#include "core/secret_guard.h"
#include "core/update_state.h"

namespace qfh {

std::string_view expected_signer_subject() {
  return build::kPublisherSubject;
}

// Entries must be in lower case, since the manifest's keys are lowered before they are compared:
// "Shell" is caught through "shell".
const std::vector<std::string_view>& manifest_denied_keys() {
  static const std::vector<std::string_view> keys = {
      "cmd",    "args",      "argv",   "exec",          "shell",      "command",    "powershell",
      "pre_install", "post_install", "installer_args", "script", "env", "cwd", "token",
      "authorization", "credential", "secret", "password", "identity"};
  return keys;
}

// Goes through objects and arrays at any depth and appends to the list without clearing it. For
// {"a": [{"Cmd": 1}]} it adds "a" and "cmd"; plain values add nothing.
void collect_json_keys(const json& value, std::vector<std::string>& keys) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      keys.push_back(ascii_lower(key));
      collect_json_keys(member, keys);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) collect_json_keys(element, keys);
  }
}

Result<ReleaseManifest> validate_release_manifest(const json& value) {
  if (!value.is_object()) return fail("manifest_schema_invalid");
  const auto schema = value.find("schema");
  if (schema == value.end() || !schema->is_string() || schema->get_ref<const std::string&>() != kManifestSchema)
    return fail("manifest_schema_invalid");

  std::vector<std::string> keys;
  collect_json_keys(value, keys);
  const auto& denied = manifest_denied_keys();
  for (const std::string& key : keys)
    if (std::find(denied.begin(), denied.end(), key) != denied.end())
      return fail(std::string(kUpdateCommandInjection));

  if (json_contains_secret_material(value)) return fail(std::string(kUpdateSecretsInStaging));

  ReleaseManifest m;
  const auto sha = value.find("sha256");
  if (sha == value.end() || !sha->is_string()) return fail("sha256_required");
  // Brought to one form here because the download compares it as text with the digest of the file.
  m.sha256 = ascii_lower(trim_unicode(sha->get_ref<const std::string&>()));
  if (m.sha256.size() != 64 || !std::all_of(m.sha256.begin(), m.sha256.end(), is_lower_hex_digit))
    return fail("sha256_required");

  // Only an explicit false is refused; a missing member passes, and the conversion back writes
  // true.
  if (const auto it = value.find("authenticode_required");
      it != value.end() && it->is_boolean() && !it->get<bool>())
    return fail(std::string(kSignatureInvalid));

  if (json_member_text(value, "architecture") != kArchitecture) return fail("UPDATE_ARCH_INVALID");

  // A missing or non-string kind keeps the struct's default, which then has to pass the same
  // comparison.
  if (const auto it = value.find("package_kind"); it != value.end() && it->is_string())
    m.package_kind = it->get<std::string>();
  if (m.package_kind != kPackageKind) return fail("package_kind_invalid");

  m.release_notes = json_member_text(value, "release_notes");
  m.release_notes_url = json_member_text(value, "release_notes_url");
  if (m.release_notes.empty() && m.release_notes_url.empty()) return fail("release_notes_required");

  m.version = json_member_text(value, "version");

  const auto url = value.find("package_url");
  if (url == value.end() || !url->is_string()) return fail("package_url_required");
  m.package_url = url->get<std::string>();

  // Without a publisher in the manifest, the subject set at build time is expected.
  if (const auto it = value.find("publisher"); it != value.end() && it->is_string())
    m.publisher = it->get<std::string>();
  else
    m.publisher = std::string(expected_signer_subject());
  m.published_at = json_member_text(value, "published_at");
  m.minimum_supported_version = json_member_text(value, "minimum_supported_version");
  // Values above 100 are capped, so 250 becomes 100. The second branch takes non-negative numbers
  // that the JSON value holds as signed. A negative number, a fraction or a string leaves the
  // struct's default.
  if (const auto it = value.find("rollout_percentage"); it != value.end() && it->is_number_unsigned())
    m.rollout_percentage = static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 100));
  else if (it != value.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
    m.rollout_percentage = static_cast<std::uint32_t>(std::min<std::int64_t>(it->get<std::int64_t>(), 100));
  m.rollout_id = json_member_text(value, "rollout_id");
  if (const auto it = value.find("mandatory"); it != value.end() && it->is_boolean()) m.mandatory = it->get<bool>();
  if (const auto it = value.find("rollback_allowed"); it != value.end() && it->is_boolean())
    m.rollback_allowed = it->get<bool>();
  return m;
}

json release_manifest_to_json(const ReleaseManifest& m) {
  return json{{"schema", kManifestSchema},
              {"version", m.version},
              {"architecture", m.architecture},
              {"package_url", m.package_url},
              {"sha256", m.sha256},
              {"authenticode_required", true},
              {"publisher", m.publisher},
              {"published_at", m.published_at},
              {"minimum_supported_version", m.minimum_supported_version},
              {"rollout_percentage", m.rollout_percentage},
              {"rollout_id", m.rollout_id},
              {"mandatory", m.mandatory},
              {"rollback_allowed", m.rollback_allowed},
              {"release_notes", m.release_notes},
              {"release_notes_url", m.release_notes_url},
              {"package_kind", m.package_kind}};
}

// With 1.4.0 running, 1.5.0 passes, 1.4.0 is the same version and 1.3.0 is a downgrade. A repair
// turns this round: only the running version passes, and it is compared as text and not by version
// order.
Status version_gate(std::string_view target_version, const UpdateSettings& settings, bool repair) {
  if (repair) {
    if (target_version == settings.current_version) return {};
    return fail(std::string(kUpdateSameVersion));
  }
  const auto order = compare_versions(target_version, settings.current_version);
  if (order == std::strong_ordering::greater) return {};
  if (order == std::strong_ordering::equal) return fail(std::string(kUpdateSameVersion));
  // An older version needs both settings at once, so allow_downgrade has no effect while
  // signatures are required.
  if (!settings.authenticode_required && settings.allow_downgrade) return {};
  return fail(std::string(kUpdateDowngradeBlocked));
}

}  // namespace qfh
