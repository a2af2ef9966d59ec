#pragma once
// Whether Blender really rendered on the paired GPU through CUDA, read from the
// marker line the device probe prints into the render's log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capability/device_selection.h"

namespace qfh {

inline constexpr std::string_view kCyclesDeviceMarker = "QUIBB_CYCLES_DEVICE ";

// "CUDA", "OPTIX", "CPU", "HIP", "METAL", "ONEAPI" (the first the upper-cased text
// contains), else "OTHER".
std::string compute_device_name(std::string_view type);

// An unproven selection carrying the given texts.
DeviceSelection device_selection_result(std::string_view reason, std::string_view backend, bool cpu_fallback,
                                        std::string_view gpu_uuid, std::optional<std::uint64_t> gpu_index,
                                        std::string_view gpu_name);

// The verdict over the render log, the Windows GPU's uuid and name and the job's
// selected_gpu_uuid. Pure; never fails.
DeviceSelection select_compute_device(std::string_view log, std::string_view windows_gpu_uuid,
                                      std::string_view windows_gpu_name, std::string_view selected_gpu_uuid);

}  // namespace qfh
