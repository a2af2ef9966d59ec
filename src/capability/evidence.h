#pragma once
// Device evidence: per render job, the compute device Blender used next to the
// host GPU, the artifact's digest and the head of the Blender log, written into
// "device-evidence/<job id>.json" of the data directory and never read back.

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"
#include "capability/device_selection.h"
#include "core/data_dir_table.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kDeviceEvidenceSchema = "quibb.framehopper-device-evidence.v1";
// Unicode characters of the Blender log kept in the record.
inline constexpr std::size_t kDeviceEvidenceLogChars = 8'000;

// The record for a validated job id. Pure.
json build_device_evidence(std::string_view job_id, std::string_view output_sha256,
                           std::string_view blender_log, const DeviceSelection& selection,
                           std::string_view host_gpu_uuid, std::string_view host_gpu_model);

// Writes the record of one job; a refused job id, a "device-evidence" entry that is a
// link or not a folder, or a failed write leaves no file and gives its error.
Status write_device_evidence(const std::filesystem::path& data_dir, std::string_view job_id,
                           std::string_view output_sha256, std::string_view blender_log,
                           const DeviceSelection& selection, std::string_view host_gpu_uuid,
                           std::string_view host_gpu_model);

}  // namespace qfh
