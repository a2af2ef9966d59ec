#pragma once
// The update check: fetch and validate the release manifest, place this device in
// the staged rollout, record what was found and stage the offered manifest.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/data_dir_table.h"
#include "core/state_files.h"
#include "updater/manifest.h"
#include "updater/release.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kRolloutDeviceSchema = "quibb.framehopper-rollout-device.v1";

using BuildSignedFn = std::function<bool()>;

std::filesystem::path stage_dir(const std::filesystem::path& data_dir);

// sha256("quibb-rollout-v1|" rollout_id "|" device_id), first 4 bytes big-endian, mod 100.
std::uint32_t rollout_bucket(std::string_view rollout_id, std::string_view device_id);
// p >= 100: all; p == 0: none; else bucket < p.
bool rollout_eligible(std::uint32_t percentage, std::string_view rollout_id, std::string_view device_id);

// The trimmed worker_id; else the stored rollout device id; else a new one, saved
// (a save that fails goes to `went_on` as kRolloutDeviceError: the check replies with
// it, since the next check draws another id and rollout bucket).
std::string rollout_device_id(const std::filesystem::path& data_dir,
                              const std::optional<std::string>& worker_id, WriteErrors& went_on);

bool failure_retirable(const json& state, std::string_view running_version);
void retire_failed_update(json& state);

// The stage manifest written through "manifest.tmp" and a rename.
Status write_stage_manifest(const std::filesystem::path& data_dir, const ReleaseManifest& manifest);

Result<json> check_release_manifest(const std::filesystem::path& data_dir, const json& manifest,
                                    const UpdateSettings& settings, const std::optional<std::string>& worker_id);

// The check with its transport and signed-build test injected.
Result<json> update_check(const std::filesystem::path& data_dir, ReleaseTransport& transport,
                          const BuildSignedFn& build_signed);
// Production: the 20 s release transport and the PowerShell signature query.
Result<json> update_check(const std::filesystem::path& data_dir);

}  // namespace qfh
