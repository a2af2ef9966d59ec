#pragma once
// Running a claimed job to its end: checks, free space, input, render, evidence,
// completion or failure report, clean-up. Two drivers with one behaviour: the UI
// tick's (process-wide job flag and phase) and the headless tick's.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/state_files.h"
#include "worker/job_lease.h"
#include "worker/render.h"

namespace qfh {

using json = nlohmann::json;

// Free bytes a job needs on the data directory's volume: 1.5 GiB.
inline constexpr std::uint64_t kJobMinFreeBytes = 0x60000000;

// What a job run reaches outside; empty members mean the production forms.
struct JobEdges {
  RenderEdges render;
  int input_timeout_secs = 600;
  int completion_timeout_secs = 600;
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> free_bytes;  // disk_free_bytes
};

// <data dir>/worker-identity.json, or the data directory's error text.
Result<std::filesystem::path> identity_file_path(const AppDataDirFn& shell_app_data_dir);

// The verified Blender executable's path as text, or the runtime check's code.
Result<std::string> blender_executable_path(const std::filesystem::path& data_dir);

// The stored job input read back, held once (a buffer sized from the file, read
// straight into). "JOB_INPUT_TOO_LARGE" for a file over 512 MiB (not read), else
// the text of the failing step.
Result<std::string> read_input_back(const std::filesystem::path& path);

// The path's text, invalid sequences replaced by U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// UI driver: the JobRunResult. Keeps JOB_IN_PROGRESS and JOB_PHASE. `kept` is the
// job's folder when the tick kept its lease already (keep_claimed_job); the run then
// goes on in it and removes it whichever way it ends. When the tick could not keep it
// (`kept`'s error), or the run cannot keep it itself, the job is not run: it is
// reported failed at once ({"status": "failed", "reason": the error}). A record of the
// job that could not be written (JobRecordErrors) is in the result's `record_errors`.
json run_claimed_job(const AppDataDirFn& shell_app_data_dir, const json& job, const JobEdges& edges = {},
                     Result<KeptJobFolder> kept = {});

// Headless driver: the identity, the job folder and the data directory are given;
// no process-wide state is touched. The richer JobRunResult; `kept` as above.
json run_claimed_job_cli(const json& identity, const json& job, const std::filesystem::path& job_folder,
                         const std::filesystem::path& data_dir, const JobEdges& edges = {},
                         Result<KeptJobFolder> kept = {});

}  // namespace qfh
