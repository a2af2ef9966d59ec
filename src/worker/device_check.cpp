#include "worker/device_check.h"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "availability/gpu_identity.h"
#include "core/helpers.h"
#include "core/text.h"
#include "worker/claimed_job.h"

namespace qfh {

namespace {

constexpr std::array<std::string_view, 3> kFallbackPhrases = {"falling back to cpu", "cpu fallback",
                                                              "rendering on cpu"};

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::uint64_t device_index(const json& device) {
  const auto it = device.find("index");
  if (it == device.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : value;
  }
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
  }
  return 0;
}

}  // namespace

std::string compute_device_name(std::string_view type) {
  const std::string upper = ascii_upper(type);
  for (std::string_view name : {"CUDA", "OPTIX", "CPU", "HIP", "METAL", "ONEAPI"})
    if (contains(upper, name)) return std::string(name);
  return "OTHER";
}

DeviceSelection device_selection_result(std::string_view reason, std::string_view backend, bool cpu_fallback,
                                        std::string_view gpu_uuid, std::optional<std::uint64_t> gpu_index,
                                        std::string_view gpu_name) {
  DeviceSelection selection;
  selection.proven = false;
  selection.reason = std::string(reason);
  selection.backend = std::string(backend);
  selection.cpu_fallback = cpu_fallback;
  selection.gpu_uuid = std::string(gpu_uuid);
  selection.gpu_index = gpu_index;
  selection.gpu_name = std::string(gpu_name);
  return selection;
}

DeviceSelection select_compute_device(std::string_view log, std::string_view windows_gpu_uuid,
                                      std::string_view windows_gpu_name, std::string_view selected_gpu_uuid) {
  // The probe runs before the render, so its line is the first marker line; a later
  // one (printed by the job) that says something else leaves the devices unproven.
  std::optional<std::string> first_rest;
  bool disagreeing = false;
  for (const std::string& raw : split_lines(log)) {
    const std::string line = trim_unicode(raw);
    if (line.size() >= kCyclesDeviceMarker.size() && line.starts_with(kCyclesDeviceMarker)) {
      std::string rest = line.substr(kCyclesDeviceMarker.size());
      if (!first_rest)
        first_rest = std::move(rest);
      else if (rest != *first_rest)
        disagreeing = true;
    }
  }
  const std::optional<std::string> payload =
      first_rest && !first_rest->empty() ? first_rest : std::optional<std::string>();
  const std::string lowered = ascii_lower(log);
  bool phrase = false;
  for (std::string_view p : kFallbackPhrases)
    if (contains(lowered, p)) {
      phrase = true;
      break;
    }

  if (disagreeing) return device_selection_result("blender_device_unreported", "", true, "", std::nullopt, "");
  if (!payload) return device_selection_result("blender_device_unreported", "", phrase, "", std::nullopt, "");
  auto parsed = parse_json_text(*payload);
  if (!parsed) return device_selection_result("blender_device_unreported", "", true, "", std::nullopt, "");
  const json& probe = *parsed;

  const std::string type_name = compute_device_name(job_text(probe, "compute_device_type"));
  const std::string scene = ascii_upper(job_text(probe, "scene_device"));
  const auto devices = probe.is_object() ? probe.find("devices") : probe.end();
  if (!probe.is_object() || devices == probe.end() || !devices->is_array())
    return device_selection_result("blender_device_unreported", type_name, true, "", std::nullopt, "");

  bool chosen = false;
  bool cpu_enabled = false;
  std::uint64_t index = 0;
  std::string id, name;
  for (const json& device : *devices) {
    if (!device.is_object()) continue;
    const auto use = device.find("use");
    if (use == device.end() || !use->is_boolean() || !use->get<bool>()) continue;
    const std::string kind = compute_device_name(job_text(device, "type"));
    if (kind == "CUDA" && !chosen) {
      chosen = true;
      index = device_index(device);
      id = job_text(device, "id");
      name = job_text(device, "name");
    } else if (kind == "CPU") {
      cpu_enabled = true;
    }
  }

  const bool fallback = !(scene == "GPU" && !phrase && !cpu_enabled && type_name == "CUDA" && chosen);
  const std::string device_uuid = contains(id, "GPU-") ? id : std::string();
  if (fallback)
    return device_selection_result("cpu_fallback", chosen ? "CUDA" : type_name, true, device_uuid, index, name);

  const std::string host_uuid = trim_unicode(windows_gpu_uuid);
  const std::string selected = trim_unicode(selected_gpu_uuid);
  if (!selected.empty() && !host_uuid.empty() && selected != host_uuid)
    return device_selection_result("gpu_uuid_mismatch", "CUDA", false, device_uuid, index, name);
  if (!device_uuid.empty() && !host_uuid.empty() && device_uuid != host_uuid)
    return device_selection_result("gpu_uuid_mismatch", "CUDA", false, device_uuid, index, name);
  const std::string host_name = normalize_gpu_name(windows_gpu_name);
  const std::string device_name = normalize_gpu_name(name);
  if (!host_name.empty() && !device_name.empty() &&
      (contains(host_name, device_name) || contains(device_name, host_name))) {
    DeviceSelection proven;
    proven.proven = true;
    proven.backend = "CUDA";
    proven.gpu_uuid = device_uuid.empty() ? host_uuid : device_uuid;
    proven.gpu_name = name;
    proven.gpu_index = index;
    proven.cpu_fallback = false;
    return proven;
  }
  return device_selection_result("gpu_name_mismatch", "CUDA", false, device_uuid, index, name);
}

}  // namespace qfh
