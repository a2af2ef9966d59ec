#include "worker/job_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <optional>
#include <system_error>

#include "capability/onboarding.h"
#include "capability/selfproof.h"
#include "base/files.h"
#include "core/flags.h"
#include "core/job_env.h"
#include "core/job_ids.h"
#include "core/job_phase.h"
#include "base/text.h"
#include "base/time_text.h"
#include "core/worker_api.h"
#include "job_runtime/runtime.h"
#include "platform/platform.h"
#include "worker/claimed_job.h"
#include "worker/completion.h"
#include "worker/job_api.h"
#include "worker/job_dirs.h"
#include "worker/job_input.h"
#include "worker/job_lease.h"
#include "worker/job_opening.h"
#include "worker/job_outcome.h"

namespace qfh {

namespace fs = std::filesystem;
using namespace job_opening;

namespace {

constexpr std::string_view kGpuProofPrefix = "gpu_proof_";
constexpr std::string_view kBlenderJobFailed = "BLENDER_JOB_FAILED";

// Clears JOB_IN_PROGRESS when the UI job run ends, whichever way it ends.
class JobFlagGuard {
 public:
  JobFlagGuard() { JOB_IN_PROGRESS.exchange(true); }
  ~JobFlagGuard() { clear(); }
  JobFlagGuard(const JobFlagGuard&) = delete;
  JobFlagGuard& operator=(const JobFlagGuard&) = delete;
  void clear() { JOB_IN_PROGRESS.exchange(false); }
};

json blender_text_or_null(const fs::path& data_dir) {
  auto path = blender_executable_path(data_dir);
  return path ? json(*path) : json(nullptr);
}

std::string render_failure_code(const std::string& error) {
  if (error == kJobExecutionTimeout) return std::string(kJobExecutionTimeout);
  return error.starts_with(kGpuProofPrefix) ? "gpu_proof_failed" : std::string(kWorkloadFailed);
}

// The JobProofRecord of the UI driver.
json proof_record(std::string_view status, const fs::path& data_dir, const json& identity,
                  std::chrono::steady_clock::time_point start, std::optional<std::uint64_t> rendered) {
  json record{{"backend", "CUDA"},
              {"blender", blender_text_or_null(data_dir)},
              {"gpu_uuid", job_member_or_null(identity, "gpu_uuid")},
              {"status", std::string(status)}};
  if (rendered) record["rendered_file_count"] = *rendered;
  record["runtime_ms"] = elapsed_ms(start);
  return record;
}

// The Windows GPU as the job's device check is told it, for its self-proof record.
GpuQueryFn job_gpu(const JobEdges& edges) {
  if (!edges.render.gpu_identity) return {};
  return [&edges] {
    auto [uuid, name] = edges.render.gpu_identity();
    return GpuInfo{std::move(uuid), std::move(name), "", ""};
  };
}

// Records the render as self-proof when the identity can be read; silent otherwise.
// A failed write is noted in `records`.
void record_ui_proof(const AppDataDirFn& app, const fs::path& data_dir, std::string_view status,
                     std::chrono::steady_clock::time_point start, std::optional<std::uint64_t> rendered,
                     const JobEdges& edges, JobRecordErrors& records) {
  auto path = identity_file_path(app);
  if (!path) return;
  auto identity = read_json_file(*path);
  if (!identity || !identity->has_value()) return;
  records.note(kSelfProofEvidenceFile,
               record_job_self_proof(data_dir, **identity,
                                     proof_record(status, data_dir, **identity, start, rendered), job_gpu(edges)));
}

// While the render runs this node is the subreaper of what it starts. Whichever way
// it ended, the processes it left are ended (by what this run holds of them, whatever
// became of their record), the orphans adopted meanwhile reaped, and the flag given
// up, so that no later orphan is adopted and left a zombie here.
class RenderProcesses {
 public:
  explicit RenderProcesses(const JobProcesses& held) : held_(held) { (void)platform::set_child_subreaper(true); }
  ~RenderProcesses() {
    try {
      (void)end_job_processes(held_);
      platform::reap_adopted_children(since_);
    } catch (...) {
      // Nothing leaves a destructor; the flag goes all the same.
    }
    (void)platform::set_child_subreaper(false);
  }
  RenderProcesses(const RenderProcesses&) = delete;
  RenderProcesses& operator=(const RenderProcesses&) = delete;

 private:
  const JobProcesses& held_;
  const std::uint64_t since_ = platform::boot_clock_ticks();
};

template <class Render>
auto render_in_group(const JobProcesses& held, Render&& render) {
  RenderProcesses processes(held);
  return render();
}

// The mark the job's render will run under, kept in its folder before anything of the
// render can start: a node that ends at any later instant leaves what carries it to
// the next tick. A mark that cannot be kept is in the result; the run goes on, and
// its end ends what carries the mark all the same.
JobProcesses mark_render(const fs::path& folder, const std::string& job_id, JobRecordErrors& records) {
  JobProcesses processes = new_job_processes(job_id);
  records.note(kJobGroupFile, keep_job_processes(folder, processes));
  return processes;
}

// Runs `fn`, swallowing what it throws: the clean-up of an abnormal end goes on.
template <class Fn>
void quietly(Fn&& fn) noexcept {
  try {
    fn();
  } catch (...) {
  }
}

void at_step(const JobEdges& edges, std::string_view step) {
  if (edges.render.at_step) edges.render.at_step(step);
}

json aborted_result() { return json{{"reason", std::string(kJobRunAborted)}, {"status", "failed"}}; }

}  // namespace

Result<fs::path> identity_file_path(const AppDataDirFn& shell_app_data_dir) {
  auto dir = resolve_data_dir(shell_app_data_dir);
  if (!dir) return fail(dir.error());
  return worker_identity_path(*dir);
}

Result<std::string> blender_executable_path(const fs::path& data_dir) {
  auto binary = check_blender_runtime(data_dir);
  if (!binary) return fail(binary.error());
  return path_to_text(*binary);
}

Result<std::string> read_input_back(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(os_message(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_message(errno));
  if (!S_ISREG(st.st_mode)) return fail("input_not_a_file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kJobInputLimitBytes) return fail(std::string(kJobInputTooLarge));
  std::string bytes;
  size_input_buffer(bytes, static_cast<std::size_t>(size));
  std::size_t done = 0;
  int read_error = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) read_error = errno;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  if (read_error != 0) return fail(os_message(read_error));
  if (bytes.size() != size) return fail("input_changed_while_read");
  return bytes;
}

std::string path_to_text(const fs::path& path) { return utf8_lossy(path.native()); }

namespace {

json run_ui_job(const AppDataDirFn& app, const json& job, const JobEdges& edges, RunTrace& trace) {
  // Every report marks the job's folder as soon as it went out; the folder goes after it.
  const auto report = [&](std::string_view reason, std::string_view code) {
    report_job_failure(app, job, reason, code, [&] { trace.mark_reported(); });
  };
  auto job_id = open_run(job, trace, report);
  if (!job_id) return std::move(job_id.error());
  // The window's run finds the folder, and its requests and proof record find the
  // identity, through the application handle rather than take the tick's, as every
  // command of the window does: each request reads the identity file when it goes, so
  // it carries the credential stored by then (a renewal elsewhere during a long render).
  auto data_dir = resolve_data_dir(app);
  if (!data_dir) return trace.refused("workdir_failed");
  // The worker whose job this is: its record is kept only while that identity is.
  const std::string worker_id = stored_worker_id(*data_dir);
  (void)sweep_job_dirs(*data_dir, kJobSweepAge);
  if (auto ended = refused_for_space(edges, *data_dir, trace, report)) return std::move(*ended);
  auto folder = job_dir(*data_dir, *job_id);
  if (!folder) return trace.refused(kInvalidJobId);
  if (auto ended = take_job_folder(trace, *data_dir, job, report)) return std::move(*ended);
  JobProcesses processes = mark_render(*folder, *job_id, trace.records);
  const fs::path input_path = *folder / "job.blend";
  const HeaderList lease = lease_headers(job);

  JobFlagGuard flag;
  job_phase_set(kJobPhaseReceiving);
  // An input failure: flag and phase first, then the report, then the folder (which
  // keeps the lease until the report went out).
  const auto input_failed = [&](std::string_view code) {
    flag.clear();
    job_phase_set(kJobPhaseFailed);
    const bool too_large = code == kJobInputTooLarge;
    if (too_large)
      report(kJobInputTooLarge, kJobInputTooLarge);
    else
      report("input_failed", code);
    (void)remove_job_dir(*data_dir, *job_id);
    return status_only(too_large ? kJobInputTooLarge : "input_failed");
  };

  at_step(edges, "input");
  if (auto downloaded = download_job_input(app, *job_id, lease, input_path, edges.input_timeout_secs);
      !downloaded)
    return input_failed(downloaded.error());
  auto input = read_input_back(input_path);
  if (!input) return input_failed(input.error() == kJobInputTooLarge ? kJobInputTooLarge : "input_read_failed");

  const auto start = std::chrono::steady_clock::now();
  job_phase_set(kJobPhaseRendering);
  at_step(edges, "render");
  auto rendered = render_in_group(processes, [&] {
    return render_job(job, *input, *folder, *data_dir, edges.render, &trace.records, &processes);
  });
  input->clear();
  input->shrink_to_fit();
  if (!rendered) {
    flag.clear();
    job_phase_set(kJobPhaseFailed);
    const std::string& error = rendered.error();
    if (error == kJobExecutionTimeout) {
      report(error, error);
      (void)remove_job_dir(*data_dir, *job_id);
      return status_only(kJobExecutionTimeout);
    }
    if (error.starts_with(kBlenderJobFailed))
      record_ui_proof(app, *data_dir, "failed", start, std::nullopt, edges, trace.records);
    report(error, render_failure_code(error));
    (void)remove_job_dir(*data_dir, *job_id);
    return json{{"reason", error}, {"status", "failed"}};
  }
  record_ui_proof(app, *data_dir, "complete", start, rendered->rendered_file_count, edges, trace.records);

  job_phase_set(kJobPhaseUploading);
  at_step(edges, "upload");
  json completion = complete_job(app, job, std::move(rendered->artifact), rendered->rendered_file_count,
                                 edges.completion_timeout_secs, [&] { trace.mark_reported(); });
  trace.records.note(kLastJobFile, write_last_completed_job(*data_dir, *job_id, completion, worker_id));
  (void)remove_job_dir(*data_dir, *job_id);
  flag.clear();
  job_phase_set(job_text(completion, "status") == "complete" ? kJobPhaseCompleted : kJobPhaseFailed);
  return completion;
}

}  // namespace

json run_claimed_job(const AppDataDirFn& app, const json& job, const JobEdges& edges, Result<KeptJobFolder> kept) {
  RunTrace trace;
  trace.adopt(std::move(kept));
  try {
    return trace.with_records(run_ui_job(app, job, edges, trace));
  } catch (...) {
    // An abnormal end takes the road of a failed job; its lock goes with `trace`.
    JOB_IN_PROGRESS.exchange(false);
    quietly([] { job_phase_set(kJobPhaseFailed); });
    quietly([&] {
      if (!trace.marked)
        report_job_failure(app, job, kJobRunAborted, kWorkloadFailed, [&] { trace.mark_reported(); });
    });
    quietly([&] { trace.drop_folder(); });
    return trace.with_records(aborted_result());
  }
}

namespace {

json run_cli_job(const json& identity, const json& job, const fs::path& job_folder, const fs::path& data_dir,
                 const JobEdges& edges, RunTrace& trace) {
  // Every report marks the job's folder as soon as it went out; the folder goes after it.
  const auto report = [&](std::string_view reason, std::string_view code) {
    report_job_failure_cli(identity, job, reason, code, [&] { trace.mark_reported(); });
  };
  auto job_id = open_run(job, trace, report);
  if (!job_id) return std::move(job_id.error());
  if (auto ended = refused_for_space(edges, data_dir, trace, report)) return std::move(*ended);
  if (auto ended = take_job_folder(trace, data_dir, job, report)) return std::move(*ended);
  JobProcesses processes = mark_render(job_folder, *job_id, trace.records);
  const fs::path input_path = job_folder / "job.blend";
  const HeaderList lease = lease_headers(job);

  at_step(edges, "input");
  auto input = fetch_job_input(identity, *job_id, lease, edges.input_timeout_secs);
  if (!input) {
    json result;
    std::error_code ec;
    if (input.error().error == kJobInputTooLarge) {
      fs::remove(input_path, ec);
      report(kJobInputTooLarge, kJobInputTooLarge);
      result = status_only(kJobInputTooLarge);
    } else {
      report("input_failed", input.error().error);
      result = status_only("input_failed");
      if (input.error().http) {
        result["http"] = *input.error().http;
        result["body"] = input.error().body;
      }
    }
    // A leftover folder would hold every update back, and no UI job may come to sweep it.
    (void)remove_job_dir(data_dir, *job_id);
    return result;
  }

  const json gpu_uuid = job_member_or_null(identity, "gpu_uuid");
  const auto start = std::chrono::steady_clock::now();
  at_step(edges, "render");
  // The render's log is guarded against the token of the identity this run was given.
  RenderEdges render = edges.render;
  if (!render.token) render.token = worker_auth_from_identity(identity).token;
  auto rendered = render_in_group(processes, [&] {
    return render_job(job, *input, job_folder, data_dir, render, &trace.records, &processes);
  });
  input->clear();
  input->shrink_to_fit();
  if (!rendered) {
    const std::string& error = rendered.error();
    report(error, render_failure_code(error));
    (void)remove_job_dir(data_dir, *job_id);
    return json{{"backend", "CUDA"},
                {"blender", blender_text_or_null(data_dir)},
                {"gpu_uuid", gpu_uuid},
                {"reason", error},
                {"runtime_ms", elapsed_ms(start)},
                {"status", error == kJobExecutionTimeout ? std::string(kJobExecutionTimeout) : "failed"}};
  }

  const std::string artifact_sha256 = rendered->artifact_sha256;
  const std::uint64_t artifact_bytes = rendered->artifact.size();
  const std::uint64_t count = rendered->rendered_file_count;
  at_step(edges, "upload");
  json completion =
      complete_job_cli(identity, job, std::move(rendered->artifact), count, edges.completion_timeout_secs,
                       [&] { trace.mark_reported(); });
  trace.records.note(kLastJobFile,
                     write_last_completed_job(data_dir, *job_id, completion, job_text(identity, "worker_id")));
  (void)remove_job_dir(data_dir, *job_id);
  return json{{"artifact_bytes", artifact_bytes},
              {"artifact_sha256", artifact_sha256},
              {"attempt_id", job_member_or_null(job, "attempt_id")},
              {"backend", "CUDA"},
              {"blender", blender_text_or_null(data_dir)},
              {"body", job_member_or_null(completion, "body")},
              {"gpu_uuid", gpu_uuid},
              {"http", job_member_or_null(completion, "http")},
              {"implementation_version", std::string(kWorkerVersion)},
              {"job_id", *job_id},
              {"rendered_file_count", count},
              {"runtime_ms", elapsed_ms(start)},
              {"status", job_member_or_null(completion, "status")}};
}

}  // namespace

json run_claimed_job_cli(const json& identity, const json& job, const fs::path& job_folder,
                         const fs::path& data_dir, const JobEdges& edges, Result<KeptJobFolder> kept) {
  RunTrace trace;
  trace.adopt(std::move(kept));
  try {
    return trace.with_records(run_cli_job(identity, job, job_folder, data_dir, edges, trace));
  } catch (...) {
    // An abnormal end takes the road of a failed job; its lock goes with `trace`.
    quietly([&] {
      if (!trace.marked)
        report_job_failure_cli(identity, job, kJobRunAborted, kWorkloadFailed, [&] { trace.mark_reported(); });
    });
    quietly([&] { trace.drop_folder(); });
    return trace.with_records(aborted_result());
  }
}

}  // namespace qfh
