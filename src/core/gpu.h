#pragma once
// The NVIDIA GPU as nvidia-smi reports it: once in Windows (the GPU the PC owns)
// and once inside the WSL distribution (the GPU Linux programs can see).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/child_process.h"
#include "platform/platform.h"

namespace qfh {

using json = nlohmann::json;

// One GPU of the Windows query. All four texts are empty when none could be read.
struct GpuInfo {
  std::string uuid;  // "GPU-..."
  std::string name;
  std::string memory_total;  // as printed, unit included
  std::string driver_version;

  bool operator==(const GpuInfo&) const = default;
};

inline constexpr std::string_view kGpuPassthroughAbsent = "gpu_passthrough_absent";
inline constexpr std::string_view kUnsupportedGpu = "unsupported_gpu";

// "--query-gpu=uuid,name,memory.total,driver_version", "--format=csv,noheader".
std::vector<std::string> windows_gpu_query_args();
// nvidia-smi (looked up on PATH) with the query arguments, no console.
platform::SpawnOptions windows_nvidia_smi_command();
// wsl.exe running nvidia-smi inside the distribution ("--query-gpu=uuid,name").
platform::SpawnOptions wsl_nvidia_smi_command(const std::string& distro);

// ---- pure readers of nvidia-smi's header-less CSV ---------------------------------

// A line split at every comma, each field trimmed of white space.
std::vector<std::string> csv_fields(std::string_view line);

// The GPU of the first output line only; empty when that line is no GPU line.
GpuInfo gpu_info_from_output(std::string_view stdout_text);
// As above for a finished (or unstartable) run: empty unless it exited with 0.
GpuInfo gpu_info_from_run(const Result<ProcessOutput>& run);

// Every GPU line, in order, as {uuid, model, vram, driver, detected: true, qualified: false}.
json parse_nvidia_smi_gpus(std::string_view text);
// The uuid of the first entry parse_nvidia_smi_gpus yields.
std::optional<std::string> gpu_uuid_from_record(std::string_view text);

// The WSL query's decision over its run: the uuid, or "gpu_passthrough_absent" /
// "unsupported_gpu" (Windows' basic display adapter anywhere in the output).
Result<std::string> wsl_gpu_from_run(const Result<ProcessOutput>& run);

// The gpu_public reply for a detected (or empty) GPU.
json gpu_public_reply(const GpuInfo& gpu);

// ---- queries (one child process each, no time limit, no retry) ------------------

GpuInfo query_windows_gpu();
// uuid and name of query_windows_gpu.
std::pair<std::string, std::string> query_windows_gpu_identity();
Result<std::string> query_wsl_gpu(const std::string& distro);

// Bodies of the UI commands gpu_public and gpus_public.
json gpu_public_blocking();
json gpus_public_blocking();

}  // namespace qfh
