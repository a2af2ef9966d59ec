/*
 * Decides whether a benchmark may start and gathers what the run needs. prepare_bench_run passes
 * its gates in a fixed order, filling one context as it goes; later gates use the distribution,
 * paths and UUIDs found by earlier ones, and the first failure ends it with a BenchEnd.
 * bench_end_result turns that end into the command's answer. bench_preflight_cli takes a shorter
 * route through the same helpers, without the identity, the dependency plan or the digest
 * comparisons.
 */
#include "gpu_bench/gates.h"

#include "availability/readiness.h"
#include "base/text.h"
#include "core/dependency_record.h"
#include "core/gpu.h"
#include "core/state_files.h"
#include "core/wsl_bridge.h"
#include "deps/plan.h"
#include "deps/probe.h"
#include "gpu_bench/bootstrap.h"
#include "gpu_bench/failures.h"
#include "gpu_bench/payload.h"
#include "identity/binding.h"
#include "job_runtime/runtime.h"
#include "payload_pins.h"

namespace qfh {

namespace fs = std::filesystem;

// The failure travels as a reply, so bench_end_result hands it on as a value whose "ok" is false,
// not as an error.
BenchEnd bench_stop(std::string_view code) {
  return BenchEnd::with_reply(bench_error_result(code));
}

namespace {

// For a script that ran and exited with a failure: the code is read from its output, and the start
// of that output goes along in the reply.
BenchEnd stop_with_output(const ProcessOutput& output) {
  json reply = bench_error_result(classify_bench_failure(output));
  reply["output"] = command_output_head(output);
  return BenchEnd::with_reply(std::move(reply));
}

// The three Linux paths the script needs, in order: payload folder, archive, script.
struct LinuxPaths {
  std::string payload, archive, script;
};
Result<LinuxPaths> linux_paths(const std::string& distro, const fs::path& payload_dir, const fs::path& archive) {
  LinuxPaths paths;
  auto payload = to_wsl_path(distro, payload_dir.string());
  if (!payload) return fail(payload.error());
  auto archive_linux = to_wsl_path(distro, archive.string());
  if (!archive_linux) return fail(archive_linux.error());
  // The script lies inside the payload folder, but its full path is converted on its own, not
  // joined to the converted folder.
  auto script = to_wsl_path(distro, (payload_dir / kBenchScriptFile).string());
  if (!script) return fail(script.error());
  return LinuxPaths{*payload, *archive_linux, *script};
}

// Payloads and archive (gates 7 and 8): the payload folder and the archive path.
Result<std::pair<fs::path, fs::path>> payloads_and_archive(const fs::path& data_dir) {
  auto payload = materialize_bench_payload(data_dir);
  if (!payload) return fail(payload.error());
  auto archive = runtime_archive_cache_path();
  if (!archive) return fail(archive.error());
  // The path alone does not mean the archive is there, so it is handed out only after this step
  // has succeeded.
  if (auto ensured = ensure_runtime_archive(*archive); !ensured) return fail(ensured.error());
  return std::pair{*payload, *archive};
}

}  // namespace

Result<json> bench_end_result(const BenchEnd& end) {
  // A reply takes precedence; the error is used only when there is none.
  if (end.reply) return *end.reply;
  return fail(end.error);
}

std::string bench_code_for_plan_reason(std::string_view reason, bool nvidia_wsl_visible, bool gpu_uuid_match) {
  if (reason == "python_missing") return std::string(kBenchPython3Missing);
  // One plan reason covers two cases: a GPU that WSL sees but whose UUID differs is a mismatch,
  // while one that WSL does not see is absent passthrough.
  if (reason == "nvidia_wsl_missing")
    return std::string(nvidia_wsl_visible && !gpu_uuid_match ? kBenchWslGpuMismatch : kBenchGpuPassthroughAbsent);
  if (reason == "nvidia_windows_missing") return std::string(kBenchUnsupportedGpu);
  // Each reason not named above ends up as "wsl_absent".
  return std::string(kWslAbsent);
}

std::string first_word(std::string_view text) {
  // The six ASCII blanks are listed here, so the result does not depend on the locale.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  std::size_t end = start;
  while (end < text.size() && !blank(text[end])) ++end;
  // "abc123  file" gives "abc123". For empty or all-blank text both positions equal the size, and
  // the result is an empty string.
  return std::string(text.substr(start, end - start));
}

BenchStep<BenchContext> prepare_bench_run(const fs::path& identity_path, WriteErrors& went_on) {
  // 1. No benchmark while the runtime is being installed.
  if (RUNTIME_SETUP_IN_PROGRESS.load()) return std::unexpected(bench_stop(kReadyRuntimeInvalid));
  // 2., 3. The identity, its GPU kept in step with Windows while unqualified.
  went_on.add(kGpuUuidError, identity_sync_gpu_uuid(identity_path));
  // Read after the GPU sync, so the context holds the identity as that step left it. A failed sync
  // is noted in went_on and does not stop the run.
  auto identity = read_json_file(identity_path);
  // A failed read ends with an error, while a read that finds no identity ends with the
  // "not_paired" reply.
  if (!identity) return std::unexpected(BenchEnd::with_error(identity.error()));
  if (!*identity) return std::unexpected(bench_stop(kBenchNotPaired));

  BenchContext context;
  context.identity_path = identity_path;
  context.data_dir = identity_path.has_parent_path() ? identity_path.parent_path() : identity_path;
  context.identity = **identity;

  // 4. The render environment.
  const DependencySetupPlan plan = plan_dependency_setup(evaluate_dependency_state(context.data_dir));
  if (!plan.ready) {
    json reply =
        bench_error_result(bench_code_for_plan_reason(plan.reason, plan.nvidia_wsl_visible, plan.gpu_uuid_match));
    // The reply keeps the plan's own reason beside the benchmark code, because several reasons
    // share one code.
    reply["dependency_state"] = plan.reason;
    reply["onboarding_status"] = std::string(plan.restart_required ? kReadyRestartRequired : kReadyBlockedDependency);
    return std::unexpected(BenchEnd::with_reply(std::move(reply)));
  }

  // 5. The distribution and the GPU it sees.
  auto distro = select_wsl_distro(context.data_dir);
  if (!distro) return std::unexpected(bench_stop(distro.error()));
  context.distro = *distro;
  auto wsl_gpu = query_wsl_gpu(context.distro);
  if (!wsl_gpu) return std::unexpected(bench_stop(wsl_gpu.error()));
  context.wsl_gpu_uuid = *wsl_gpu;

  // 6. The GPU the identity stands for must be the one WSL sees.
  const auto stored = context.identity.is_object() ? context.identity.find("gpu_uuid") : context.identity.end();
  // An identity that is not an object, or a UUID that is missing, not a string or blank, gives an
  // empty string here.
  const std::string stored_uuid =
      stored != context.identity.end() && stored->is_string() ? trim_unicode(stored->get<std::string>()) : "";
  // Windows is asked only when the identity holds no usable UUID; a stored one is compared as it
  // stands.
  context.expected_gpu_uuid = stored_uuid.empty() ? query_windows_gpu_identity().first : stored_uuid;
  if (!same_trimmed_nonempty(context.expected_gpu_uuid, context.wsl_gpu_uuid)) {
    json reply = bench_error_result(kBenchWslGpuMismatch);
    // Both UUIDs go into the reply, so the owner can see which two GPUs were compared.
    reply["windows_gpu_uuid"] = context.expected_gpu_uuid;
    reply["wsl_gpu_uuid"] = context.wsl_gpu_uuid;
    reply["onboarding_status"] = kReadyBlockedDependency;
    return std::unexpected(BenchEnd::with_reply(std::move(reply)));
  }

  // 7., 8. Payloads and the pinned archive.
  auto written = payloads_and_archive(context.data_dir);
  // This work waits until the GPUs are known to match, so a PC that fails that test stops before
  // payloads are written or the archive is fetched.
  if (!written) return std::unexpected(bench_stop(written.error()));
  context.payload_dir = written->first;
  context.archive_path = written->second;

  // 9. The paths as Linux sees them.
  auto paths = linux_paths(context.distro, context.payload_dir, context.archive_path);
  if (!paths) return std::unexpected(bench_stop(paths.error()));
  context.payload_dir_linux = paths->payload;
  context.archive_linux = paths->archive;
  context.script_linux = paths->script;

  // It reads the context by reference, so the distribution and the Linux paths must be set before
  // the first call. The stamp is empty for the three actions used here.
  auto script = [&](const std::string& action) {
    return run_bench_script_in_wsl(context.distro, context.payload_dir_linux, context.archive_linux,
                                   context.script_linux, action, "");
  };
  // 10. "ensure".
  auto ensured = script("ensure");
  // Two different failures: the script could not be run to its end, which has no output to show,
  // or it ended with a non-zero code, which has.
  if (!ensured) return std::unexpected(bench_stop(ensured.error()));
  if (ensured->code != 0) return std::unexpected(stop_with_output(*ensured));
  // 11., 12. The kit's contract and the runtime's binary, against the program's pins.
  auto contract = script("contract");
  if (!contract) return std::unexpected(bench_stop(contract.error()));
  // The exit code is not looked at for "contract" or "hash": the first word printed must equal the
  // pin, so empty output or an error text stops the run as a mismatch.
  context.kit_contract_digest = first_word(utf8_lossy(contract->out));
  if (context.kit_contract_digest != pins::kContractSha256)
    return std::unexpected(bench_stop(kBenchKitHashMismatch));
  // The digests are asked for after "ensure" has succeeded, so they describe what that step left
  // in place.
  auto hash = script("hash");
  if (!hash) return std::unexpected(bench_stop(hash.error()));
  context.kit_runtime_digest = first_word(utf8_lossy(hash->out));
  if (context.kit_runtime_digest != pinned_blender_digest())
    return std::unexpected(bench_stop(kBenchRuntimeHashMismatch));
  // Reached only when each gate has passed, so a caller that gets a context can rely on all its
  // fields being filled.
  return context;
}

json bench_preflight_cli() {
  std::optional<fs::path> dir;
  // An unresolved directory is not fatal yet: the distribution is chosen without it, and WSL or
  // GPU trouble is reported first. From the payload step on it is required.
  if (auto first = resolve_data_dir_headless()) dir = *first;
  auto distro = select_wsl_distro(dir);
  if (!distro) return bench_error_result(distro.error());
  if (auto gpu = query_wsl_gpu(*distro); !gpu) return bench_error_result(gpu.error());
  auto data_dir = resolve_data_dir_headless();
  if (!data_dir) return bench_error_result(kBenchNetworkFailure);
  auto written = payloads_and_archive(*data_dir);
  if (!written) return bench_error_result(written.error());
  auto paths = linux_paths(*distro, written->first, written->second);
  if (!paths) return bench_error_result(paths.error());
  auto ensured = run_bench_script_in_wsl(*distro, paths->payload, paths->archive, paths->script, "ensure", "");
  if (!ensured) return bench_error_result(ensured.error());
  // Builds the same reply as stop_with_output, but returns it as plain JSON because there is no
  // BenchEnd here.
  if (ensured->code != 0) {
    json reply = bench_error_result(classify_bench_failure(*ensured));
    reply["output"] = command_output_head(*ensured);
    return reply;
  }
  // "ready" means that "ensure" exited with zero; the kit and runtime digests are compared only in
  // prepare_bench_run.
  return json{{"distro", *distro},
              {"ok", true},
              {"owned_kit", kOwnedKitText},
              {"reason", "Quibb Bench is ready."},
              {"stage", "ready"}};
}

}  // namespace qfh
