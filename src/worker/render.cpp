#include "worker/render.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/text.h"
#include "base/time_text.h"
#include "capability/evidence.h"
#include "core/child_process.h"
#include "core/dependency_record.h"
#include "core/gpu.h"
#include "core/job_env.h"
#include "core/secret_guard.h"
#include "core/state_files.h"
#include "core/worker_api.h"
#include "core/wsl_bridge.h"
#include "identity/record.h"
#include "job_runtime/runtime.h"
#include "platform/platform.h"
#include "worker/artifact.h"
#include "worker/claimed_job.h"
#include "worker/device_check.h"
#include "worker/job_dirs.h"
#include "worker/job_lease.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

// A new file: whatever stood at the name (a link, a FIFO, an old input) is removed
// first and never followed or opened.
Status write_bytes(const fs::path& path, std::string_view bytes) {
  auto fd = platform::create_fresh_file(path, false);
  if (!fd) return fail(fd.error());
  return write_all_and_close(*fd, bytes);
}

// The stored identity's token, whose every form the texts of the render's output are masked of.
std::string render_token(const fs::path& data_dir, const RenderEdges& edges) {
  if (edges.token) return *edges.token;
  auto identity = read_json_file(worker_identity_path(data_dir));
  return identity && identity->has_value() ? worker_auth_from_identity(**identity).token : "";
}

// The head of the log that the evidence and the artifact keep, the token masked.
std::string guarded_log_head(std::string_view log, const std::string& token) {
  static_assert(kArtifactLogChars >= kDeviceEvidenceLogChars);
  return mask_secret_head(log, token, kArtifactLogChars);
}

// The device the evidence names, as Blender's check line gave it, the token masked.
DeviceSelection guarded_selection(DeviceSelection selection, const std::string& token) {
  for (std::string* text : {&selection.gpu_name, &selection.gpu_uuid})
    *text = mask_secret_head(*text, token, text->size());
  return selection;
}

// The entries a render adds to its environment for `env_mark` ("NAME=value"): the
// mark, and WSLENV naming it besides what it named, so that it crosses into the
// distribution. None for an empty mark.
std::vector<std::string> render_env(std::string_view env_mark) {
  if (env_mark.empty()) return {};
  const std::string name(env_mark.substr(0, env_mark.find('=')));
  const auto listed = platform::env_utf8("WSLENV");
  return {std::string(env_mark), "WSLENV=" + (listed && !listed->empty() ? *listed + ":" + name : name)};
}

}  // namespace

std::vector<std::string> blender_job_args(const std::string& distro, const std::string& blender,
                                          const std::string& lib_dir, const std::string& blend_file,
                                          const std::string& output_pattern, std::string_view script) {
  std::vector<std::string> args = blender_env_prefix(distro, lib_dir);
  args.insert(args.end(), {blender, "--background", "--disable-autoexec", blend_file, "--python-expr",
                           std::string(script), "-o", output_pattern, "-f", "1"});
  return args;
}

std::string ere_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> blender_pkill_args(const std::string& distro, const std::string& blend_file) {
  return wsl_exec_args(distro, {"pkill", "-f", "(^| )" + ere_escape(blend_file) + "( |$)"});
}

std::string blender_log(std::string out, std::string_view err) {
  if (!is_valid_utf8(out)) out.clear();
  if (err.empty() || !is_valid_utf8(err)) return out;
  const std::size_t size = out.size() + 1 + err.size();
  if (size > out.capacity()) {
    // One fresh buffer for both, hinted before it is touched.
    std::string log;
    log.reserve(size);
    platform::prefer_huge_pages(log.data(), log.capacity());
    log.append(out);
    out = std::move(log);
  }
  out.push_back('\n');
  out.append(err);
  return out;
}

Result<BlenderRunOutput> run_blender_job_in_wsl(const std::string& distro, const fs::path& blender,
                                                const fs::path& blend_file, const fs::path& output_pattern,
                                                std::chrono::milliseconds limit, const RenderStarted& started,
                                                std::string_view env_mark) {
  auto blender_linux = to_wsl_path(distro, blender.string());
  if (!blender_linux) return fail(blender_linux.error());
  auto blend_linux = to_wsl_path(distro, blend_file.string());
  if (!blend_linux) return fail(blend_linux.error());
  auto pattern_linux = to_wsl_path(distro, output_pattern.string());
  if (!pattern_linux) return fail(pattern_linux.error());
  if (!blender.has_parent_path()) return fail(std::string(kBlenderRuntimeMissing));
  auto lib_linux = to_wsl_path(distro, (blender.parent_path() / "lib").string());
  if (!lib_linux) return fail(lib_linux.error());

  platform::SpawnOptions options = wsl_command();
  options.args = blender_job_args(distro, *blender_linux, *lib_linux, *blend_linux, *pattern_linux,
                                  CYCLES_DEVICE_PROBE);
  options.extra_env = render_env(env_mark);
  TimeoutPolicy policy = child_policy(ChildStep::BlenderRender, kJobExecutionTimeout);
  policy.limit = limit;
  RenderOutputScan scan;
  scan.watch(policy);
  // The Linux side may outlive wsl.exe: end this job's Blender there too.
  policy.after_kill = [&](pid_t) {
    platform::SpawnOptions pkill = wsl_command();
    pkill.args = blender_pkill_args(distro, *blend_linux);
    pkill.capture_output = false;
    (void)run_with_timeout(pkill, child_policy(ChildStep::BlenderPkill, kChildTimeoutCode));
  };
  if (started) policy.on_start = [&](pid_t group) { started(group, *blend_linux); };
  auto run = run_with_timeout(options, policy);
  if (!run) return fail(run.error());
  return BlenderRunOutput{run->code, blender_log(std::move(run->out), run->err), scan.finish()};
}

Result<RenderOutcome> render_job(const json& job, std::string_view input, const fs::path& job_folder,
                                 const fs::path& data_dir, const RenderEdges& edges, JobRecordErrors* records,
                                 JobProcesses* processes) {
  if (auto made = make_job_dir(job_folder); !made) return fail(made.error());
  const fs::path blend = job_folder / "job.blend";
  if (auto written = write_bytes(blend, input); !written) return fail(written.error());
  const fs::path out = job_folder / "out";
  if (auto made = ensure_state_folder(out); !made) return fail(made.error());
  const fs::path pattern = out / "frame_####";

  auto blender = check_blender_runtime(data_dir);
  if (!blender) return fail(blender.error());
  auto distro = edges.distro.empty() ? select_wsl_distro(data_dir)
                                     : select_wsl_distro_with([&] { return edges.distro; });
  if (!distro) return fail(std::string(kBlenderRuntimeMissing));

  auto valid_id = claimed_job_id(job);
  const std::string job_id = valid_id ? *valid_id : job_text(job, "job_id");
  // Every process of the render carries the mark; the job folder keeps it with the
  // render's group, so that the job's end, or a later tick, ends what outlived it.
  JobProcesses own = processes ? JobProcesses{} : new_job_processes(valid_id ? *valid_id : "job");
  JobProcesses& held = processes ? *processes : own;
  const auto start = std::chrono::steady_clock::now();
  auto run = run_blender_job_in_wsl(
      *distro, *blender, blend, pattern, edges.limit,
      [&](pid_t group, const std::string& marker) {
        // A group record that cannot be written is named in the job's result: the job's
        // end ends the group from `held` all the same, and a later tick by the mark
        // kept before the start. A leader gone already leaves no group to keep.
        const Status kept = keep_job_group(job_folder, held, group, marker);
        if (records && !kept && kept.error() != kProcessNotFound) records->note(kJobGroupFile, kept);
      },
      held.env_mark);
  const std::uint64_t runtime_ms = elapsed_ms(start);
  if (!run) return fail(run.error());

  const auto [gpu_uuid, gpu_name] = edges.gpu_identity ? edges.gpu_identity() : query_windows_gpu_identity();
  const DeviceSelection selection =
      select_compute_device(run->device_facts, gpu_uuid, gpu_name, job_text(job, "selected_gpu_uuid"));

  // What of the log and the device is stored (evidence) and packed (artifact) holds no form of the token.
  const std::string token = render_token(data_dir, edges);
  const std::string log = guarded_log_head(run->log, token);
  const DeviceSelection evidence_selection = guarded_selection(selection, token);
  const auto keep_evidence = [&](std::string_view output_sha256) {
    Status written =
        write_device_evidence(data_dir, job_id, output_sha256, log, evidence_selection, gpu_uuid, gpu_name);
    if (records) records->note(kDeviceEvidenceDir, written);
  };
  if (run->exit_code != 0) {
    keep_evidence("");
    return fail("BLENDER_JOB_FAILED runtime_ms=" + std::to_string(runtime_ms));
  }
  if (!selection.proven) {
    keep_evidence("");
    return fail("gpu_proof_" + selection.reason);
  }
  if (edges.at_step) edges.at_step("packing");
  auto packed = package_render_artifact(job, out, job_folder / "artifact.zip", log);
  if (!packed) return fail(packed.error());
  keep_evidence(packed->sha256);
  return RenderOutcome{std::move(packed->archive), std::move(packed->sha256), packed->frame_count};
}

}  // namespace qfh
