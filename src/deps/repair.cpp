/*
 * Runs one named repair and answers with a dependency report evaluated after it. The action name
 * is checked first, then the data directory is resolved, and a single branch does the work. WSL
 * installers are started and left running, so success there means only that a process began. An
 * installer that cannot start, or a restart record that cannot be saved, ends the call with an
 * error. A failed Python 3 or runtime setup instead comes back as extra keys inside the report.
 */
#include "deps/repair.h"

#include <array>

#include "availability/availability.h"
#include "base/text.h"
#include "core/child_process.h"
#include "core/dependency_record.h"
#include "core/secret_guard.h"
#include "core/wsl_bridge.h"
#include "core/wsl_output.h"
#include "core/wsl_python.h"
#include "deps/plan.h"
#include "job_runtime/runtime.h"
#include "platform/platform.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

// These names must stay in step with the branches of dependency_repair: a name listed here without
// a branch passes the check and gets a plain report with nothing done.
constexpr std::array<std::string_view, 6> kRepairActions{
    "restart_pc", "nvidia_driver", "install_wsl", "install_ubuntu", "install_python3", "materialize_runtime"};

constexpr std::size_t kDetailMaxChars = 240;
// The colon belongs to the prefix, so that what follows it is the actual digest alone.
constexpr std::string_view kArchiveMismatchPrefix = "archive_hash_mismatch:";

// The characters PowerShell reads as a single quote: U+0027 and U+2018 to U+201B.
std::size_t single_quote_length(std::string_view text, std::size_t i) {
  if (text[i] == '\'') return 1;
  // In UTF-8 these four characters are E2 80 98 to E2 80 9B, so the first two bytes are fixed and
  // the third decides. The bound keeps a sequence cut off at the end of the text from being read
  // past.
  if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80') {
    // Where char is signed, a byte such as 0x98 is negative and would fail the range test without
    // this cast.
    const auto third = static_cast<unsigned char>(text[i + 2]);
    if (third >= 0x98 && third <= 0x9B) return 3;
  }
  return 0;
}

// "--install" and "Ubuntu" pass, "Debian" and an empty string do not. The empty test comes first
// because front() needs at least one character.
bool installer_arg_allowed(const std::string& arg) {
  return !arg.empty() && (arg.front() == '-' || arg == "Ubuntu");
}

// The worker-token prefix without its last character, lower-cased.
std::string worker_token_marker() {
  const std::string_view prefix = worker_token_prefix();
  return ascii_lower(prefix.substr(0, prefix.empty() ? 0 : prefix.size() - 1));
}

// Starts one installer and, when WSL's status then asks for a restart, records it.
Status launch_and_record(const fs::path& data_dir, const std::vector<std::string>& args,
                         const std::string& reason) {
  // When neither start succeeds, WSL is not probed and the restart record stays as it was.
  if (auto launched = launch_wsl_installer(args); !launched) return launched;
  // The installer is still running: this reflects what WSL prints before it ends.
  if (probe_wsl_status().restart_wording) {
    // The record is only ever set here; a status without restart wording leaves an earlier one in
    // place.
    if (auto recorded = record_restart_required(data_dir, true, reason); !recorded)
      return fail(recorded.error());
  }
  return {};
}

}  // namespace

std::vector<std::string> quote_command_args(const std::vector<std::string>& args) {
  std::vector<std::string> quoted;
  quoted.reserve(args.size());
  for (const std::string& arg : args) {
    std::string out = "'";
    for (std::size_t i = 0; i < arg.size();) {
      const std::size_t quote = single_quote_length(arg, i);
      // The whole character is doubled, one byte or three, and skipped as a unit: it's becomes
      // 'it''s'. Bytes of other characters are copied one by one and come out unchanged.
      if (quote > 0) {
        out.append(arg, i, quote);
        out.append(arg, i, quote);
        i += quote;
      } else {
        out += arg[i++];
      }
    }
    out += '\'';
    quoted.push_back(std::move(out));
  }
  return quoted;
}

bool is_repair_action(std::string_view action) {
  for (std::string_view known : kRepairActions) {
    if (action == known) return true;
  }
  return false;
}

std::string elevated_install_command(const std::string& wsl_exe, const std::vector<std::string>& args) {
  std::string command =
      "Start-Process -FilePath " + quote_command_args({wsl_exe}).front() + " -ArgumentList ";
  const std::vector<std::string> quoted = quote_command_args(args);
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    // Commas make the quoted arguments a PowerShell array: {"--install", "-d", "Ubuntu"} becomes
    // '--install','-d','Ubuntu'.
    if (i > 0) command += ",";
    command += quoted[i];
  }
  command += " -Verb RunAs";
  return command;
}

Status launch_wsl_installer(const std::vector<std::string>& args) {
  // The whole list is checked before either process is started, so one refused argument means
  // nothing runs.
  for (const std::string& arg : args) {
    if (!installer_arg_allowed(arg)) return fail("repair_action_forbidden");
  }
  platform::SpawnOptions installer;
  installer.program = wsl_exe_path();
  installer.args = args;
  installer.capture_output = false;
  installer.own_console = true;
  if (platform::spawn_detached(installer)) return {};

  // wsl.exe could not be started: ask Windows to start it elevated.
  platform::SpawnOptions elevated;
  elevated.program = powershell_exe_path();
  elevated.args = {"-NoProfile", "-WindowStyle", "Hidden", "-Command",
                   elevated_install_command(wsl_exe_path().string(), args)};
  elevated.capture_output = false;
  // The error returned is that of the PowerShell start; the one from wsl.exe is dropped. Success
  // means PowerShell started, not that the owner agreed to the elevation.
  if (auto started = platform::spawn_detached(elevated); !started) return fail(started.error());
  return {};
}

std::string repair_detail_line(std::string_view detail, std::string_view code) {
  const std::string marker = worker_token_marker();
  for (const std::string& raw : split_lines(detail)) {
    const std::string line = trim_unicode(raw);
    if (line.empty()) continue;
    // The lower-cased copy serves the tests only; the line returned keeps its own letter case.
    const std::string lower = ascii_lower(line);
    // An empty marker counts as no marker, since a substring search for it would match each line
    // and discard them all.
    if (!marker.empty() && contains(lower, marker)) continue;
    if (contains(lower, "bearer")) continue;
    return first_chars(line, kDetailMaxChars);
  }
  // Reached when the detail is empty, blank or has just lines that were held back, so the report
  // still names a cause.
  return first_chars(code, kDetailMaxChars);
}

json repair_failure_report(json report, const std::string& code, const std::string& detail) {
  report["repair_failed"] = true;
  report["repair_error"] = code;
  report["repair_error_detail"] = repair_detail_line(detail, code);
  // Both Python keys are forced to false over whatever the fresh report found, so that they agree
  // with the failure beside them.
  report["python3"] = false;
  report["wsl_python3_present"] = false;
  // The row is changed only when "rows" is an object; writing a named key into an array or a
  // string would throw.
  if (auto rows = report.find("rows"); rows != report.end() && rows->is_object())
    (*rows)["python"] = "needs_setup";
  return report;
}

std::string runtime_repair_detail(const std::string& code, const ArchivePathFn& archive_path) {
  if (!starts_with(code, kArchiveHashMismatch))
    return runtime_failure_text(code);
  fs::path path = "bench-cache";
  // The path function is called for a digest mismatch only, and its failure keeps the fallback
  // name rather than hiding the mismatch.
  if (auto cached = archive_path(); cached) path = *cached;
  // "archive_hash_mismatch:abc" gives "abc"; a code without the colon gives an empty digest.
  const std::string actual =
      starts_with(code, kArchiveMismatchPrefix) ? code.substr(kArchiveMismatchPrefix.size()) : std::string();
  return archive_mismatch_detail(path, actual, pinned_archive_digest(), runtime_archive_url());
}

Result<json> dependency_repair(const AppDataDirFn& app_data_dir, const std::string& action) {
  if (!is_repair_action(action)) return fail("repair_action_forbidden");
  auto resolved = resolve_data_dir(app_data_dir);
  if (!resolved) return fail(resolved.error());
  const fs::path& data_dir = *resolved;
  // A foreign name replaced but not saved is replaced again by the next reader, and
  // the dependency check reports a save that fails.
  WriteErrors went_on;
  // Read for each valid action, though just the Ubuntu and Python branches use the name.
  const std::string distro = selected_distro(data_dir, went_on);
  (void)went_on;

  if (action == "install_wsl") {
    if (auto done =
            launch_and_record(data_dir, {"--install", "--no-distribution"}, "WSL install requires restart");
        !done)
      return fail(done.error());
  } else if (action == "install_ubuntu") {
    // The installer is always asked for "Ubuntu", so a selected name that fails the canonical test
    // stops before anything starts.
    if (!is_canonical_distro(distro)) return fail(std::string(kDistroNotCanonical));
    if (auto done =
            launch_and_record(data_dir, {"--install", "-d", "Ubuntu"}, "Ubuntu install requires restart");
        !done)
      return fail(done.error());
  } else if (action == "install_python3") {
    if (auto installed = install_python3_in_wsl(distro); !installed)
      return repair_failure_report(dependency_preflight(data_dir), installed.error().code,
                                   installed.error().detail);
  } else if (action == "materialize_runtime") {
    WriteErrors went_on;
    auto runtime = materialize_runtime(data_dir, {}, went_on);
    // Evaluated after the setup attempt, so the report shows what that attempt left behind.
    json report = dependency_preflight(data_dir);
    if (!runtime) {
      const std::string& code = runtime.error();
      report["repair_failed"] = true;
      report["repair_error"] = code;
      report["repair_error_detail"] =
          runtime_repair_detail(code, [] { return runtime_archive_cache_path(); });
      report["runtime_setup"] = runtime_setup_snapshot();
    }
    // Write errors gathered during the setup go into the report whether it succeeded or failed.
    went_on.put(report);
    return report;
  }
  // "restart_pc" and "nvidia_driver" ask the owner to act; nothing runs here.
  return dependency_preflight(data_dir);
}

}  // namespace qfh
