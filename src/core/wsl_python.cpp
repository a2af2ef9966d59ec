/*
 * Checks for Python 3 inside the Ubuntu distribution and installs it there with apt-get as root.
 * An install builds the root prefix, refreshes the package lists, installs the package and then
 * runs the same check that can be called alone; the first failing stage ends it. A failed install
 * is reported as a code plus a detail text, which for a non-zero apt-get exit is one filtered line
 * of its output.
 */
#include "core/wsl_python.h"

#include "base/text.h"
#include "build_settings.h"
#include "core/wsl_bridge.h"
#include "core/wsl_output.h"

namespace qfh {

namespace {

constexpr int kCheckTimeoutSecs = 20;
constexpr int kUpdateTimeoutSecs = 120;
constexpr int kInstallTimeoutSecs = 180;
constexpr std::size_t kErrorLineMaxChars = 240;

constexpr std::string_view kMissing = "python3_missing";
constexpr std::string_view kFailed = "python3_install_failed";

// With --exec there is no shell to read NAME=value words, so env sets the variables. They and -y
// keep apt-get from stopping at a question, and the lock option makes it wait up to 120 seconds
// for another package run instead of failing at once.
const std::vector<std::string> kUpdateStep{"env",
                                           "DEBIAN_FRONTEND=noninteractive",
                                           "NEEDRESTART_MODE=a",
                                           "apt-get",
                                           "-y",
                                           "-o",
                                           "DPkg::Lock::Timeout=120",
                                           "update",
                                           "-qq"};
const std::vector<std::string> kInstallStep{"env",
                                            "DEBIAN_FRONTEND=noninteractive",
                                            "NEEDRESTART_MODE=a",
                                            "apt-get",
                                            "-o",
                                            "DPkg::Lock::Timeout=120",
                                            "install",
                                            "-y",
                                            "python3"};

InstallFailure failure(std::string_view code, std::string detail) {
  return {std::string(code), std::move(detail)};
}

// One apt-get step; a non-zero exit becomes "python3_install_failed" with a safe line.
std::expected<void, InstallFailure> run_checked_step(const std::vector<std::string>& prefix,
                                                     const std::vector<std::string>& step, int timeout_secs) {
  auto output = run_python_install_step(prefix, step, timeout_secs);
  if (!output) return std::unexpected(output.error());
  if (output->code != 0) return std::unexpected(failure(kFailed, safe_install_error_line(*output)));
  return {};
}

}  // namespace

Status check_wsl_python3(const std::string& distro) {
  if (!is_canonical_distro(distro)) return fail(std::string(kDistroNotCanonical));
  auto run = run_wsl_with_timeout(wsl_exec_args(distro, {"python3", "--version"}), kCheckTimeoutSecs);
  // A timeout or a wsl.exe that cannot start also counts as missing Python, so the only other code
  // a caller sees is the one for a refused name.
  if (!run) return fail(std::string(kMissing));
  if (!python3_version_ok(run->code == 0, utf8_lossy(run->out), utf8_lossy(run->err)))
    return fail(std::string(kMissing));
  return {};
}

std::expected<void, InstallFailure> install_python3_in_wsl(const std::string& distro) {
  auto prefix = wsl_root_command_base(distro);
  if (!prefix) return std::unexpected(failure(prefix.error(), "Python must be installed in Ubuntu."));
  // The update comes first because the install resolves python3 from the lists it fetches. The
  // limits of the whole sequence add up to 120 + 180 + 20 = 320 seconds, counting the final check.
  if (auto update = run_checked_step(*prefix, kUpdateStep, kUpdateTimeoutSecs); !update) return update;
  if (auto install = run_checked_step(*prefix, kInstallStep, kInstallTimeoutSecs); !install) return install;
  // A zero exit from apt-get is not taken as proof: python3 must start and print its version.
  if (!check_wsl_python3(distro))
    return std::unexpected(failure(kMissing, "Python is not executable in Ubuntu after install."));
  return {};
}

std::expected<ProcessOutput, InstallFailure> run_python_install_step(
    const std::vector<std::string>& root_prefix, const std::vector<std::string>& step, int timeout_secs) {
  std::vector<std::string> args = root_prefix;
  args.insert(args.end(), step.begin(), step.end());
  auto output = run_wsl_with_timeout(args, timeout_secs, kPython3InstallTimeout);
  // A non-zero exit is returned here as ordinary output; run_checked_step is what turns it into a
  // failure.
  if (output) return std::move(*output);
  if (output.error() == kPython3InstallTimeout)
    return std::unexpected(failure(kPython3InstallTimeout, "Python setup timed out."));
  return std::unexpected(failure(kFailed, output.error()));
}

std::string safe_install_error_line(const ProcessOutput& output) {
  // The token marker is the worker-token prefix without its last character.
  const std::string marker = ascii_lower(build::kWorkerTokenPrefix.substr(0, 12));
  // Standard error goes first, so its lines are preferred over standard output when the first
  // usable one is picked.
  const std::string text = utf8_lossy(output.err) + "\n" + utf8_lossy(output.out);
  for (const auto& raw : split_lines(text)) {
    std::string line = trim_unicode(raw);
    if (line.empty()) continue;
    std::string lower = ascii_lower(line);
    // The whole line is dropped, not just the matching word. The test uses the lowercased copy
    // while the returned line keeps its case: "Authorization: x" followed by "E: Unable to locate
    // package" gives the second line.
    if (contains(lower, marker) || contains(lower, "bearer") || contains(lower, "authorization")) continue;
    return first_chars(line, kErrorLineMaxChars);
  }
  return "apt-get failed";
}

}  // namespace qfh
