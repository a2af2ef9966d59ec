/*
 * Runs nvidia-smi and turns its CSV text into values, JSON replies or error codes. Building a
 * command, running it and reading its output are separate steps, so the readers work on any text
 * without a child process. A query passes the whole outcome of its run to a reader, or checks it
 * itself, before the text is used. On the Windows side an unusable run becomes empty texts or an
 * empty list, while the WSL side returns a named error.
 */
#include "core/gpu.h"

#include "base/text.h"
#include "core/wsl_bridge.h"

namespace qfh {

namespace {

constexpr std::string_view kUuidPrefix = "GPU-";

// Two fields are enough because the WSL query asks for no more. The prefix keeps out messages that
// happen to contain a comma.
bool is_gpu_line(const std::vector<std::string>& fields) {
  return fields.size() >= 2 && starts_with(fields[0], kUuidPrefix);
}

// Memory and driver are missing from a two-column row, and then read as empty instead of past the
// end.
std::string field_or_empty(const std::vector<std::string>& fields, std::size_t index) {
  return index < fields.size() ? fields[index] : std::string();
}

}  // namespace

std::vector<std::string> windows_gpu_query_args() {
  return {"--query-gpu=uuid,name,memory.total,driver_version", "--format=csv,noheader"};
}

platform::SpawnOptions windows_nvidia_smi_command() {
  platform::SpawnOptions options;
  options.program = "nvidia-smi";
  options.args = windows_gpu_query_args();
  return options;
}

platform::SpawnOptions wsl_nvidia_smi_command(const std::string& distro) {
  platform::SpawnOptions options = wsl_command();
  options.args = wsl_exec_args(distro, {"nvidia-smi", "--query-gpu=uuid,name", "--format=csv,noheader"});
  return options;
}

// Commas number one less than the fields, and empty fields are kept so that later ones hold their
// positions: "GPU-1, X,,535" gives "GPU-1", "X", "" and "535". An empty line gives one empty
// field. Quotation marks have no special meaning.
std::vector<std::string> csv_fields(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = line.find(',', start);
    fields.push_back(
        trim_unicode(line.substr(start, comma == std::string_view::npos ? line.npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return fields;
}

GpuInfo gpu_info_from_output(std::string_view stdout_text) {
  const std::string text = utf8_lossy(stdout_text);
  const std::vector<std::string> lines = split_lines(text);
  if (lines.empty()) return {};
  const std::vector<std::string> fields = csv_fields(lines.front());
  if (!is_gpu_line(fields)) return {};
  return GpuInfo{fields[0], fields[1], field_or_empty(fields, 2), field_or_empty(fields, 3)};
}

GpuInfo gpu_info_from_run(const Result<ProcessOutput>& run) {
  // The run is tested before its exit code, which exists only when the run has a value.
  if (!run || run->code != 0) return {};
  return gpu_info_from_output(run->out);
}

json parse_nvidia_smi_gpus(std::string_view text) {
  json gpus = json::array();
  for (const std::string& line : split_lines(utf8_lossy(text))) {
    const std::vector<std::string> fields = csv_fields(line);
    if (!is_gpu_line(fields)) continue;
    gpus.push_back({{"uuid", fields[0]},
                    {"model", fields[1]},
                    {"vram", field_or_empty(fields, 2)},
                    {"driver", field_or_empty(fields, 3)},
                    {"detected", true},
                    {"qualified", false}});
  }
  return gpus;
}

std::optional<std::string> gpu_uuid_from_record(std::string_view text) {
  const json gpus = parse_nvidia_smi_gpus(text);
  if (gpus.empty()) return std::nullopt;
  return gpus.front().at("uuid").get<std::string>();
}

// The order of the tests decides the error: output that names the basic adapter but holds no
// "GPU-" is reported as absent passthrough, since the prefix is looked for first.
Result<std::string> wsl_gpu_from_run(const Result<ProcessOutput>& run) {
  if (!run) return fail(std::string(kGpuPassthroughAbsent));
  // Both streams are searched, as either may carry the telling line. The line break between them
  // keeps the last line of one from merging with the first of the other.
  const std::string text = utf8_lossy(run->out) + "\n" + utf8_lossy(run->err);
  if (run->code != 0) return fail(std::string(kGpuPassthroughAbsent));
  if (!contains(text, kUuidPrefix)) return fail(std::string(kGpuPassthroughAbsent));
  // Windows' basic display adapter seen instead of the NVIDIA GPU, on any line.
  const std::string lowered = ascii_lower(text);
  if (contains(lowered, "microsoft basic") || contains(lowered, "basic render")) {
    return fail(std::string(kUnsupportedGpu));
  }
  // The prefix found above may stand anywhere. Here it must begin a line of at least two fields,
  // so a text such as "no GPU-x found" gets this far and then fails.
  std::optional<std::string> uuid = gpu_uuid_from_record(text);
  if (!uuid) return fail(std::string(kGpuPassthroughAbsent));
  return *uuid;
}

// The trimmed copies serve only the choice of backend; the reply carries the texts as given.
// "CUDA" needs both the uuid prefix and a name that is not blank.
json gpu_public_reply(const GpuInfo& gpu) {
  const std::string uuid = trim_unicode(gpu.uuid);
  const bool cuda = starts_with(uuid, kUuidPrefix) && !trim_unicode(gpu.name).empty();
  return {{"gpu_uuid", gpu.uuid},
          {"model", gpu.name},
          {"vram", gpu.memory_total},
          {"driver", gpu.driver_version},
          {"execution_backend", cuda ? "CUDA" : ""}};
}

namespace {

// A query that overruns its bound or floods fails like one that cannot start.
Result<ProcessOutput> run_windows_gpu_query() {
  return run_with_timeout(windows_nvidia_smi_command(), child_policy(ChildStep::WindowsGpuQuery, "nvidia_smi_failed"));
}

}  // namespace

GpuInfo query_windows_gpu() {
  return gpu_info_from_run(run_windows_gpu_query());
}

std::pair<std::string, std::string> query_windows_gpu_identity() {
  GpuInfo gpu = query_windows_gpu();
  return {std::move(gpu.uuid), std::move(gpu.name)};
}

Result<std::string> query_wsl_gpu(const std::string& distro) {
  return wsl_gpu_from_run(
      run_with_timeout(wsl_nvidia_smi_command(distro), child_policy(ChildStep::WslGpuQuery, kGpuPassthroughAbsent)));
}

json gpu_public_blocking() {
  return gpu_public_reply(query_windows_gpu());
}

// Lists every GPU row, not just the first line. A failed run is read as empty text, so the reply
// is then {"gpus": []} and not an error.
json gpus_public_blocking() {
  const Result<ProcessOutput> run = run_windows_gpu_query();
  const std::string text = (run && run->code == 0) ? run->out : std::string();
  return {{"gpus", parse_nvidia_smi_gpus(text)}};
}

}  // namespace qfh
