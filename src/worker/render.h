#pragma once
// Rendering frame 1 of a job with the pinned Blender runtime inside WSL: the
// wsl.exe command line with the device probe, the timed run that kills the whole
// tree on both sides at its limit, the device check, the evidence and the artifact.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/state_files.h"
#include "worker/artifact.h"
#include "worker/device_check.h"

namespace qfh {

using json = nlohmann::json;

// The Python expression run before the render: CUDA devices only, scene on the GPU,
// and one "QUIBB_CYCLES_DEVICE " line describing the devices.
inline constexpr std::string_view CYCLES_DEVICE_PROBE =
    "import bpy,json; p=bpy.context.preferences.addons['cycles'].preferences; p.compute_device_type='CUDA'; "
    "p.get_devices(); [setattr(d,'use', d.type=='CUDA') for d in p.devices]; sc=bpy.context.scene; "
    "sc.render.engine='CYCLES'; sc.cycles.device='GPU'; rows=[{'index':i,'type':str(d.type),'use':bool(d.use),"
    "'id':str(getattr(d,'id','')),'name':str(d.name)} for i,d in enumerate(p.devices)]; "
    "print('QUIBB_CYCLES_DEVICE '+json.dumps({'compute_device_type':str(p.compute_device_type),"
    "'scene_device':str(sc.cycles.device),'devices':rows}))";

inline constexpr std::string_view kJobExecutionTimeout = "JOB_EXECUTION_TIMEOUT";
inline constexpr std::chrono::seconds kRenderLimit{600};

// A Blender run that ended by itself.
struct BlenderRunOutput {
  int exit_code = 0;
  std::string log;  // stdout, then "\n" and stderr when stderr is not empty
  // What the device check reads, gathered from all of both streams (the log keeps
  // only each stream's head and the marker lines past it).
  DeviceLogFacts device_facts;
};

struct RenderOutcome {
  ArtifactBody artifact;        // artifact.zip, held open
  std::string artifact_sha256;  // digest of its bytes
  std::uint64_t rendered_file_count = 0;
};

// What a render reaches outside; an empty member means the production form.
struct RenderEdges {
  std::chrono::milliseconds limit = kRenderLimit;
  // uuid and name of the Windows GPU (query_windows_gpu_identity).
  std::function<std::pair<std::string, std::string>()> gpu_identity;
  // Told as each step of a job run begins: "input", "render", "packing", "upload".
  std::function<void(std::string_view step)> at_step;
  // The distribution the tick's dependency evaluation settled on; empty: the record's.
  std::string distro;
  // The token the kept log is guarded against; nullopt: the stored identity's.
  std::optional<std::string> token;
};

// The 15 wsl.exe arguments: the environment prefix, the executable, --background,
// --disable-autoexec, the blend file, --python-expr and the script, -o and the
// output pattern, -f 1.
std::vector<std::string> blender_job_args(const std::string& distro, const std::string& blender,
                                          const std::string& lib_dir, const std::string& blend_file,
                                          const std::string& output_pattern, std::string_view script);

// The text escaped for a POSIX extended regular expression.
std::string ere_escape(std::string_view text);

// wsl.exe arguments ending the Blender processes of this job only: pkill -f with
// the job's blend path as a whole command-line word.
std::vector<std::string> blender_pkill_args(const std::string& distro, const std::string& blend_file);

// The log of a run: a stream that is not valid UTF-8 counts as empty.
std::string blender_log(std::string out, std::string_view err);

// Told the render's process group once wsl.exe runs, with the blend file's Linux path
// that the job's processes carry on their command lines.
using RenderStarted = std::function<void(pid_t group, const std::string& blend_linux)>;

// Runs Blender in the distribution on the three Windows paths, `env_mark` (an
// environment entry) inherited by every process of the run. The run's output
// whatever its exit code, or a conversion's text, "blender_runtime_missing", the
// start error, or "JOB_EXECUTION_TIMEOUT" (the tree killed on both sides).
Result<BlenderRunOutput> run_blender_job_in_wsl(const std::string& distro, const std::filesystem::path& blender,
                                                const std::filesystem::path& blend_file,
                                                const std::filesystem::path& output_pattern,
                                                std::chrono::milliseconds limit = kRenderLimit,
                                                const RenderStarted& started = {}, std::string_view env_mark = {});

// The records of a job run whose write failed (the reported mark, the last-job record,
// the device evidence), each by its file name with the write's error; the run's result
// carries them as `record_errors`.
struct JobRecordErrors {
  json failed = json::object();
  void note(std::string_view record, const Status& written) {
    put_write_error(failed, record, written);
  }
};

struct JobProcesses;  // worker/job_lease.h

// Lays out the job folder, renders, checks the device, writes the device evidence
// (a failed write noted in `records`, when given) and packs the artifact. The render's
// processes carry the mark of `processes` (a new one when not given), which learns
// their group once it runs. The artifact, or the failure text the job run maps.
Result<RenderOutcome> render_job(const json& job, std::string_view input, const std::filesystem::path& job_folder,
                                 const std::filesystem::path& data_dir, const RenderEdges& edges = {},
                                 JobRecordErrors* records = nullptr, JobProcesses* processes = nullptr);

}  // namespace qfh
