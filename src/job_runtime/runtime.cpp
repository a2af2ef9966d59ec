/*
 * Holds the process-wide setup status of the Blender runtime and the plain rules around it: the
 * pinned values, the texts for failure codes and the reading of version numbers. A status change
 * is built as a complete JSON record and swapped into one mutex-guarded cell, from which snapshots
 * are copied. The code and version functions work on their arguments alone, so they need no lock
 * and no order of calls. Codes are matched by exact text or prefix, so a renamed code silently
 * falls through to a general answer.
 */
#include "job_runtime/runtime.h"

#include <mutex>

#include "base/text.h"
#include "core/state_files.h"
#include "payload_pins.h"

namespace qfh {

// Built once, on the first call, with the thread safety of a function-local static. The reference
// outlives the call, so default arguments can bind to it.
const RuntimePins& default_runtime_pins() {
  static const RuntimePins pins{
      ArchiveSource{std::string(pins::kBlenderArchiveUrl), std::string(pins::kBlenderArchiveSha256), 900},
      std::string(pins::kBlenderBinarySha256)};
  return pins;
}

std::string_view pinned_archive_digest() {
  return pins::kBlenderArchiveSha256;
}
std::string_view runtime_archive_url() {
  return pins::kBlenderArchiveUrl;
}
std::string_view pinned_blender_digest() {
  return pins::kBlenderBinarySha256;
}

// ---- setup status ----------------------------------------------------------------------

namespace {

// "idle" and unknown phases get the last, general phrase.
std::string_view phrase_for_phase(std::string_view phase) {
  if (phase == "ready") return "Blender runtime ready";
  if (phase == "failed") return "Blender setup failed \u2014 Details";
  if (phase == "checking") return "Checking Blender\u2026";
  if (phase == "verifying") return "Verifying download\u2026";
  if (phase == "installing") return "Installing Blender\u2026";
  if (phase == "downloading") return "Downloading Blender\u2026";
  return "Preparing Blender runtime";
}

struct SetupStatusCell {
  std::mutex mutex;
  json record;
};

// Starts with a full "idle" record, so a snapshot taken before any update already has every field.
SetupStatusCell& setup_status_cell() {
  static SetupStatusCell cell{{}, runtime_setup_status_record("idle", std::nullopt, false, "", false)};
  return cell;
}

}  // namespace

json runtime_setup_status_record(std::string_view phase, std::optional<int> percent, bool in_progress,
                                 std::string_view error, bool availability_forced_off) {
  json record = json::object();
  record["schema"] = std::string(kRuntimeSetupSchema);
  record["phase"] = std::string(phase);
  record["phrase"] = std::string(phrase_for_phase(phase));
  record["percent"] = percent ? json(*percent) : json(nullptr);
  // Percent 0 is a known value and not indeterminate; only a missing percent during a running
  // download is.
  record["indeterminate"] = phase == "downloading" && !percent && in_progress;
  record["in_progress"] = in_progress;
  record["error"] = std::string(error);
  record["availability_forced_off"] = availability_forced_off;
  record["bench_blocked"] = in_progress;
  record["claim_blocked"] = in_progress;
  return record;
}

// Nothing carries over from the previous status: a percent or error not passed again is gone.
// in_progress also fills availability_forced_off. The record is built before locking, so the lock
// covers just the swap.
void set_runtime_setup_status(std::string_view phase, std::optional<int> percent, std::string_view error,
                              bool in_progress) {
  json record = runtime_setup_status_record(phase, percent, in_progress, error, in_progress);
  auto& cell = setup_status_cell();
  std::lock_guard lock(cell.mutex);
  cell.record = std::move(record);
}

// The copy is made while the lock is still held, so later updates cannot alter what the caller
// got.
json runtime_setup_snapshot() {
  auto& cell = setup_status_cell();
  std::lock_guard lock(cell.mutex);
  return cell.record;
}

// ---- failure codes and texts --------------------------------------------------------------

std::string runtime_failure_text(std::string_view code) {
  if (code == kRuntimeSetupTimeout || code == "python3_install_timeout") return "timeout";
  if (code == kRuntimeNetworkFailure || code == kRuntimeDownloadFailed) return "download failed";
  if (code == kRuntimeExtractionFailed) return "extraction failed";
  if (code == kInsufficientDisk) return "insufficient disk";
  if (code == kBinaryHashMismatch) return "binary hash mismatch";
  if (code == kVersionCheckFailed || code == "version_exec_format" || code == kVersionPermissionDenied ||
      code == kBlenderRuntimeVersionMismatch)
    return "version check failed";
  if (code == kArchiveHashMismatch || code.starts_with("archive_hash_mismatch:"))
    return "archive hash mismatch";
  if (code == "runtime_hash_mismatch" || code == kBlenderRuntimeHashMismatch) return "runtime hash mismatch";
  // Only the four listed names reach the text: "lib/libSM.so.6" is shown, while "lib/other.so"
  // gives the general "runtime hash mismatch".
  if (code.starts_with("runtime_hash_mismatch:")) {
    const std::string rest = trim_unicode(code.substr(std::string_view("runtime_hash_mismatch:").size()));
    for (std::string_view name : {"libSM.so.6.0.1", "libICE.so.6.3.0", "libSM.so.6", "libICE.so.6"})
      if (rest == "lib/" + std::string(name)) return "runtime file hash mismatch: " + rest;
    return "runtime hash mismatch";
  }
  // Tested before the prefix below, so an empty name does not leave a text ending in a bare colon.
  if (code == "missing_shared_library" || code == "missing_shared_library:") return "missing shared library";
  if (code.starts_with("missing_shared_library:"))
    return "missing shared library: " +
           std::string(code.substr(std::string_view("missing_shared_library:").size()));
  if (code == kLddMissingDependency) return "missing shared library";
  if (code == kRuntimeContainsSecrets) return "runtime contaminated";
  // Codes without a case of their own end here, kBlenderRuntimeMissing among them.
  return "Blender setup failed";
}

std::string archive_mismatch_detail(const std::filesystem::path& archive, std::string_view actual,
                                    std::string_view expected, std::string_view url) {
  return "archive hash mismatch path=" + archive.string() + " got=" + std::string(actual) +
         " expected=" + std::string(expected) + " url=" + std::string(url);
}

// The mapping changes what runtime_failure_text says: a hash failure then reads "binary hash
// mismatch" instead of "runtime hash mismatch". Other codes pass through unchanged.
std::string map_promote_error(std::string_view code) {
  if (code == kBlenderRuntimeHashMismatch) return std::string(kBinaryHashMismatch);
  if (code == kBlenderRuntimeVersionMismatch) return std::string(kVersionCheckFailed);
  return std::string(code);
}

// ---- versions ----------------------------------------------------------------------

std::optional<std::string> version_after_marker(std::string_view text, std::string_view lowered,
                                                std::string_view marker) {
  // Offsets found in lowered are used to cut text, so both must have the same length, and marker
  // must be lower-case. With marker "blender-", "blender-x blender-4.1.1.tar" fails at the first
  // hit, finds the run "4.1.1." at the second and returns 4.1.1.
  std::size_t from = 0;
  while (from <= lowered.size()) {
    const std::size_t at = lowered.find(marker, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t end = at + marker.size();
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
    std::string_view run = text.substr(at + marker.size(), end - (at + marker.size()));
    while (!run.empty() && run.back() == '.') run.remove_suffix(1);
    if (!run.empty()) return std::string(run);
    // No digits followed this marker, or only dots, so the search resumes one byte further on.
    from = at + 1;
  }
  return std::nullopt;
}

// The hyphen form wins wherever it stands: "Blender 4.0 blender-4.1.1" gives 4.1.1.
std::optional<std::string> normalize_blender_version(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  if (auto v = version_after_marker(text, lowered, "blender-")) return v;
  return version_after_marker(text, lowered, "blender ");
}

}  // namespace qfh
