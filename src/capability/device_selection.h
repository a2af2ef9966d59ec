#pragma once
// The verdict of a render job's compute-device check over the Blender log.

#include <cstdint>
#include <optional>
#include <string>

namespace qfh {

struct DeviceSelection {
  bool proven = false;  // GPU use is proven
  // Empty when proven; else "cpu_fallback", "gpu_uuid_mismatch", "gpu_name_mismatch"
  // or "blender_device_unreported".
  std::string reason;
  std::string backend;                     // "CUDA", else the reported device type's name
  std::string gpu_uuid;                    // the chosen device's "GPU-..." id, or the host's
  std::optional<std::uint64_t> gpu_index;  // the chosen CUDA device's index, when known
  std::string gpu_name;                    // the chosen CUDA device's name
  bool cpu_fallback = false;

  bool operator==(const DeviceSelection&) const = default;
};

}  // namespace qfh
