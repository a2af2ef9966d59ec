#pragma once
// The release manifest: validation of the served (hostile) document into a
// ReleaseManifest, its slot copy, and the version gate.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kManifestSchema = "quibb.framehopper-update.v1";
inline constexpr std::string_view kPackageKind = "nsis_installer";
inline constexpr std::string_view kArchitecture = "x64";
// The codes of the manifest's checks and of the version gate that other steps answer or read.
inline constexpr std::string_view kUpdateDowngradeBlocked = "UPDATE_DOWNGRADE_BLOCKED";
inline constexpr std::string_view kUpdateSameVersion = "UPDATE_SAME_VERSION";
inline constexpr std::string_view kUpdateCommandInjection = "UPDATE_COMMAND_INJECTION";
inline constexpr std::string_view kSignatureInvalid = "UPDATE_SIGNATURE_INVALID";
// No stored manifest to apply or verify against.
inline constexpr std::string_view kManifestMissing = "manifest_missing";
// The version of this program.
inline constexpr std::string_view kRunningVersion = "0.1.14";

// The maker's code-signing subject (a build setting).
std::string_view expected_signer_subject();

struct ReleaseManifest {
  std::string version;
  std::string architecture = std::string(kArchitecture);
  std::string package_url;
  std::string sha256;  // 64 lower-case hex characters
  bool authenticode_required = true;
  std::string publisher;
  std::string published_at;
  std::string minimum_supported_version;
  std::uint32_t rollout_percentage = 100;
  std::string rollout_id;
  bool mandatory = false;
  bool rollback_allowed = true;
  std::string release_notes;
  std::string release_notes_url;
  std::string package_kind = std::string(kPackageKind);
};

struct UpdateSettings {
  std::string current_version = std::string(kRunningVersion);
  bool authenticode_required = true;
  bool allow_downgrade = false;
};

// The 19 keys that may stand nowhere in a manifest.
const std::vector<std::string_view>& manifest_denied_keys();

// Every object key at any depth, ASCII lower-cased; a key before the keys of its value.
void collect_json_keys(const json& value, std::vector<std::string>& keys);

// The record, or "manifest_schema_invalid", "UPDATE_COMMAND_INJECTION",
// "UPDATE_SECRETS_IN_STAGING", "sha256_required", "UPDATE_SIGNATURE_INVALID",
// "UPDATE_ARCH_INVALID", "package_kind_invalid", "release_notes_required",
// "package_url_required", checked in that order.
Result<ReleaseManifest> validate_release_manifest(const json& value);

// The 16-member slot copy; validating it again yields the same record.
json release_manifest_to_json(const ReleaseManifest& manifest);

// Ok, "UPDATE_SAME_VERSION" or "UPDATE_DOWNGRADE_BLOCKED".
Status version_gate(std::string_view target_version, const UpdateSettings& settings, bool repair);

}  // namespace qfh
