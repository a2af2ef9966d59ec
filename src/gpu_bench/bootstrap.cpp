/*
 * Runs the benchmark script and path conversions through wsl.exe, and picks the bundle's path out
 * of script output. run_bench_script_in_wsl builds its command with bench_script_args and leaves
 * the exit code for its caller to judge. Its line filter and find_submission_bundle_path look for
 * the same "PASS:" mark, so the two must change together.
 */
#include "gpu_bench/bootstrap.h"

#include "base/text.h"
#include "core/wsl_bridge.h"

namespace qfh {

std::vector<std::string> bench_script_args(const std::string& distro, const std::string& payload_linux,
                                           const std::string& archive_linux, const std::string& script_linux,
                                           const std::string& action, const std::string& stamp) {
  // Each path is part of one argument, so spaces in it need no quoting; env sets both variables
  // for the script's process.
  return wsl_exec_args(distro, {"env", "QUIBB_BENCH_PAYLOAD=" + payload_linux,
                                "QUIBB_BENCH_ARCHIVE=" + archive_linux, "bash", script_linux, action, stamp});
}

Result<ProcessOutput> run_bench_script_in_wsl(const std::string& distro, const std::string& payload_linux,
                                              const std::string& archive_linux, const std::string& script_linux,
                                              const std::string& action, const std::string& stamp) {
  auto options = wsl_command();
  options.args = bench_script_args(distro, payload_linux, archive_linux, script_linux, action, stamp);
  // Any action other than "ensure" and "run", such as "contract" or "hash", gets the bundle step's
  // bound.
  const ChildStep step = action == "ensure" ? ChildStep::BenchEnsure
                         : action == "run"  ? ChildStep::BenchRun
                                            : ChildStep::BenchBundle;
  // A script that does not end in time is a benchmark that could not finish.
  TimeoutPolicy policy = child_policy(step, kBenchScriptTimeout);
  // The bundle's line may come after the kept head of a long log.
  policy.scan_line = [](int, std::string_view line) { return line.starts_with("PASS:"); };
  auto run = run_with_timeout(options, policy);
  // The overrun is recognised by the error text given to child_policy above; each other failure to
  // run becomes "wsl_absent".
  if (!run && run.error() == kBenchScriptTimeout) return fail(run.error());
  if (!run) return fail(std::string(kWslAbsent));
  return run;
}

Result<std::optional<std::string>> bench_windows_path(const std::string& distro, const std::string& linux_path) {
  auto options = wsl_command();
  options.args = wsl_exec_args(distro, {"wslpath", "-w", linux_path});
  auto converted = run_with_timeout(options, child_policy(ChildStep::BenchBundlePath, kWslAbsent));
  if (!converted) return fail(std::string(kWslAbsent));
  std::string windows_path = trim_unicode(utf8_lossy(converted->out));
  // A failed conversion is an empty value, not an error, so callers can tell it from WSL not
  // running.
  if (converted->code != 0 || windows_path.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(windows_path)};
}

std::optional<std::string> find_submission_bundle_path(std::string_view output) {
  std::size_t pos = 0;
  // A last line without a newline is still read: for the six bytes "PASS:x", end is 6 and pos
  // becomes 7, which ends the loop.
  while (pos <= output.size()) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("PASS:")) continue;
    const std::string rest = trim_unicode(line.substr(5));
    // A "PASS:" line with some other rest is passed over and the search goes on.
    if (rest.size() >= 19 && rest.ends_with(kBundleSuffix)) return rest;
  }
  return std::nullopt;
}

}  // namespace qfh
