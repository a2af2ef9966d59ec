/*
 * Drives one benchmark run from the local checks to the service's verdict. run_bench_steps passes
 * the gates, opens a session and calls the bootstrap script with "run" and then "bundle", both
 * under one stamp that also names the kit's work folder. The bundle path the script prints goes to
 * submit_bench_bundle, which checks, opens and uploads the file. Failures with a bench code come
 * back as an object inside a successful Result, so a present value does not mean a passed
 * benchmark. bench_blocking puts the BENCH_IN_PROGRESS flag around the same run.
 */
#include "gpu_bench/run.h"

#include <algorithm>
#include <chrono>

#include "availability/availability.h"
#include "base/files.h"
#include "base/json_text.h"
#include "base/text.h"
#include "base/time_text.h"
#include "capability/selfproof.h"
#include "core/child_process.h"
#include "core/flags.h"
#include "core/state_files.h"
#include "core/wsl_bridge.h"
#include "gpu_bench/bootstrap.h"
#include "gpu_bench/failures.h"
#include "gpu_bench/gates.h"
#include "gpu_bench/session.h"
#include "identity/record.h"
#include "platform/platform.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

// Clears BENCH_IN_PROGRESS when it goes, however the run ended.
struct BenchFlagRelease {
  ~BenchFlagRelease() { BENCH_IN_PROGRESS.store(false); }
};

json with_keys(json reply, std::initializer_list<std::pair<const char*, json>> keys) {
  for (const auto& [key, value] : keys) reply[key] = value;
  return reply;
}

// The kit's result record of this run: the runner's "PASS:" line naming
// <kit>/work-fh-<stamp>/result.json, read through its Windows path. Nothing when
// the line, the path or the file is not as the kit writes it.
constexpr std::size_t kKitResultMaxBytes = 1 << 20;

std::optional<json> read_kit_result(const std::string& distro, std::string_view run_output,
                                    const std::string& stamp) {
  // The last fitting line wins, and "PASS:" lines that do not end in "/result.json" are passed
  // over.
  std::optional<std::string> found;
  for (const std::string& line : split_lines(run_output)) {
    if (!line.starts_with("PASS:")) continue;
    std::string path = trim_unicode(std::string_view(line).substr(5));
    if (path.ends_with("/result.json")) found = std::move(path);
  }
  if (!found || !found->starts_with("/")) return std::nullopt;
  const fs::path p(*found);
  // The folder names are compared next, and they say where the file lies only if no "." or ".."
  // part can lead elsewhere.
  for (const auto& part : p)
    if (part == "." || part == "..") return std::nullopt;
  // With stamp S only ".../kit/work-fh-S/result.json" passes, so a record left by an earlier run,
  // whose folder has another stamp, is not taken for this one.
  if (p.parent_path().filename() != "work-fh-" + stamp || p.parent_path().parent_path().filename() != "kit")
    return std::nullopt;

  auto converted = bench_windows_path(distro, *found);
  // Two layers are tested: the conversion may fail, or succeed without a path. Both mean no record
  // here, and the run goes on without it.
  if (!converted || !*converted) return std::nullopt;
  const std::string& windows_path = **converted;
  const fs::path native = platform::native_path_from_windows(windows_path);
  std::string text;
  const Status read = read_file_chunks(
      native, 64 * 1024, [&](std::string_view chunk) { text.append(chunk); },
      FileReadLimits{.follow_links = false, .max_bytes = kKitResultMaxBytes});
  if (!read) return std::nullopt;
  auto parsed = parse_json_text(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return *parsed;
}

// An evidence record that could not be written is in an object reply's
// `record_errors`, by its file name.
Result<json> with_proof_error(Result<json> reply, const Status& proof) {
  // A bare error text has no object to hold the record error, so it passes through unchanged.
  if (reply) put_record_error(*reply, kSelfProofEvidenceFile, proof);
  return reply;
}

}  // namespace

std::string bench_stamp_from(std::string_view utc_text) {
  std::string stamp;
  for (char c : utc_text)
    if (c != ':' && c != '-' && c != '.') stamp.push_back(c);
  return stamp;
}

std::string bench_stamp() {
  return bench_stamp_from(now_utc_text());
}

namespace {

Result<json> run_bench_steps(const fs::path& identity_path, const BenchClock& clock, WriteErrors& went_on) {
  // An empty BenchClock tests false; calling it would throw, so steady_clock stands in.
  const auto now = [&] { return clock ? clock() : std::chrono::steady_clock::now(); };
  auto prepared = prepare_bench_run(identity_path, went_on);
  if (!prepared) return bench_end_result(prepared.error());
  const BenchContext& context = *prepared;
  auto opened = open_bench_session(context);
  if (!opened) return bench_end_result(opened.error());
  const BenchSession& session = *opened;
  // Taken once per run: both script actions, the result record's folder and the bundle's folder
  // check must agree on it, and a second call could give another stamp.
  const std::string stamp = bench_stamp();
  const std::string work_dir = "work-fh-" + stamp;
  auto script = [&](const std::string& action) {
    return run_bench_script_in_wsl(context.distro, context.payload_dir_linux, context.archive_linux,
                                   context.script_linux, action, stamp);
  };

  // Only the "run" action lies between the two clock readings; the gates, the session request and
  // the bundling are not counted.
  const auto started = now();
  auto ran = script("run");
  if (!ran) return bench_error_result(ran.error());
  const auto elapsed = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now() - started).count());
  // Here the script ran and reported failure, so a FAIL record is written. When it could not be
  // run at all, the return above leaves no record.
  if (ran->code != 0) {
    const Status proof = record_bench_self_proof(context.data_dir, context.identity, "FAIL", elapsed);
    return with_proof_error(with_keys(bench_error_result(classify_bench_failure(*ran)),
                                      {{"session_id", session.benchmark_session_id},
                                       {"work_dir", work_dir},
                                       {"output", command_output_head(*ran)}}),
                            proof);
  }
  // The evidence names one frame: the kit's first measured pass, not the setup and
  // all passes together. Without the kit's record the whole step's time stands.
  std::optional<std::uint64_t> frame_ms;
  if (auto kit_result = read_kit_result(context.distro, utf8_lossy(ran->out), stamp))
    frame_ms = kit_first_frame_ms(*kit_result);
  // Recorded before bundling, so the PASS stands even when the bundle or the submission fails
  // later.
  const Status proof = record_bench_self_proof(context.data_dir, context.identity, "PASS", frame_ms.value_or(elapsed));
  // The lambda gathers the returns of the bundle phase into one value, so with_proof_error sees
  // each of them.
  return with_proof_error([&]() -> Result<json> {
    auto bundled = script("bundle");
    if (!bundled) return bench_error_result(bundled.error());
    // The path is searched for in both streams. The line break between them keeps the last line of
    // the first from running into the start of the second.
    const std::string joined = utf8_lossy(bundled->out) + "\n" + utf8_lossy(bundled->err);
    if (bundled->code != 0)
      return with_keys(bench_error_result(classify_bench_failure(*bundled)),
                       {{"session_id", session.benchmark_session_id},
                        {"output", first_chars(joined, kBenchOutputHeadChars)}});
    // An exit code of 0 is not enough: without a bundle path in the output there is nothing to
    // submit, and the run ends with an error reply.
    const auto found = find_submission_bundle_path(joined);
    if (!found)
      return with_keys(bench_error_result(kBenchZstdCorrupt),
                       {{"session_id", session.benchmark_session_id},
                        {"output", first_chars(joined, kBenchOutputHeadChars)}});
    return submit_bench_bundle(context, session, stamp, *found);
  }(), proof);
}

}  // namespace

Result<json> bench_v6_run(const fs::path& identity_path, const BenchClock& clock) {
  // The GPU the identity stands for could not be brought in step: every reply says so.
  WriteErrors went_on;
  auto reply = run_bench_steps(identity_path, clock, went_on);
  // Errors that did not stop the run are added to failure objects as well as to successes; a bare
  // error text cannot carry them.
  if (reply) went_on.put(*reply);
  return reply;
}

Result<json> submit_bench_bundle(const BenchContext& context, const BenchSession& session, const std::string& stamp,
                                 const std::string& bundle_linux) {
  const json refused = with_keys(bench_error_result(kBenchBundleRefused), {{"session_id", session.benchmark_session_id}});
  // The home folder is asked of the distribution, not taken from the printed path, so the path is
  // measured against a value it did not supply.
  auto home = bench_distro_home(context.distro);
  if (!home) return bench_error_result(kWslAbsent);
  const std::string work_folder = bench_kit_work_folder(*home, stamp);
  if (!bench_bundle_path_acceptable(bundle_linux, work_folder)) return refused;

  auto converted = bench_windows_path(context.distro, bundle_linux);
  // A failed conversion returns its own error text, while one that succeeds without a path becomes
  // the kWslAbsent reply.
  if (!converted) return fail(converted.error());
  if (!*converted) return bench_error_result(kWslAbsent);
  const std::string& windows_path = **converted;

  // The file sent is the one named, reached with no link, in this run's work folder.
  if (!bench_windows_path_matches(windows_path, context.distro, bundle_linux)) return refused;
  // A backslash is sure to be found, since the match above requires a share prefix and a converted
  // Linux path. The last one divides the folder from the file name.
  const std::size_t cut = windows_path.find_last_of('\\');
  auto bundle = open_bench_bundle(platform::native_path_from_windows(windows_path.substr(0, cut)),
                                  windows_path.substr(cut + 1));
  if (!bundle) return refused;

  auto upload = upload_bench_submission(context.identity, *bundle, session.benchmark_session_id, session.challenge);
  return judge_bench_submission(context, session, stamp, windows_path, upload);
}

Result<json> bench_v6_cli(const fs::path& data_dir) {
  return bench_v6_run(worker_identity_path(data_dir));
}

Result<json> bench_blocking(const AppDataDirFn& shell_app_data_dir) {
  bool expected = false;
  // Swaps false for true in one atomic step, so of two calls arriving together only one goes on.
  if (!BENCH_IN_PROGRESS.compare_exchange_strong(expected, true)) return bench_error_result(kBenchInProgress);
  // Built only after the flag was won; any earlier, a refused call would clear the flag of the run
  // that holds it.
  BenchFlagRelease release;
  // The run goes on when the off cannot be stored (the flag keeps claims out); its
  // reply says so.
  Status off;
  // A directory that cannot be resolved skips this write, and the check below then ends the call
  // with an error text.
  if (auto dir = resolve_data_dir(shell_app_data_dir)) off = write_availability(*dir, false);
  auto dir = resolve_data_dir(shell_app_data_dir);
  if (!dir) return fail(dir.error());
  auto reply = bench_v6_run(worker_identity_path(*dir));
  if (reply) put_availability_error(*reply, off);
  return reply;
}

}  // namespace qfh
