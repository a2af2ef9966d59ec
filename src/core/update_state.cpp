/*
 * Keeps the updater's record as one JSON object on disk and answers questions about it. A change
 * runs through change_update_state, which holds the process mutex while it loads, edits and saves;
 * the save refuses secret material, then writes through write_update_json_atomic. Loading and
 * saving take no mutex themselves, so a caller pairing them by hand must hold update_state_mutex.
 * The functions from parse_version_numbers down touch no file: they work on the text or state
 * passed in.
 */
#include "core/update_state.h"

#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/files.h"
#include "base/json_members.h"
#include "base/text.h"
#include "core/secret_guard.h"
#include "core/state_files.h"

namespace qfh {

namespace fs = std::filesystem;

fs::path release_dir(const fs::path& data_dir) {
  return data_dir / kReleaseDirName;
}

fs::path update_state_path(const fs::path& data_dir) {
  return release_dir(data_dir) / kUpdateStateFile;
}

json default_update_state() {
  return {{"schema", kUpdateStateSchema},
          {"phase", update_phase::kIdle},
          {"ui", "up_to_date"},
          {"availability_forced_off", false},
          {"committed", false},
          {"health_attempted", false},
          {"error", nullptr}};
}

json load_update_state(const fs::path& data_dir) {
  std::optional<json> stored = read_state_file(update_state_path(data_dir));
  return stored ? std::move(*stored) : default_update_state();
}

Status write_update_json_atomic(const fs::path& path, const json& value) {
  // A linked "release" (or slot) folder is never written through.
  if (Status folder = ensure_state_folder(path.parent_path()); !folder) return folder;
  // The text is made before the target is touched, so a value that cannot be turned into text
  // leaves the stored file as it was.
  Result<std::string> text = state_file_text(value);
  if (!text) return fail(text.error());
  // A failed rename leaves the temporary file for clear_update_scratch.
  AtomicWrite how;
  how.owner_only = true;
  WriteErrors went_on;
  Status written = write_secret_text_atomic(path, *text, how, went_on);
  // Created private, the file stands unhardened: the update's records carry no reply
  // of their own for it, and the next write hardens it again.
  (void)went_on;
  return written;
}

Status save_update_state(const fs::path& data_dir, const json& state) {
  if (json_contains_secret_material(state)) return fail(std::string(kUpdateSecretsInStaging));
  return write_update_json_atomic(update_state_path(data_dir), state);
}

void clear_update_scratch(const fs::path& data_dir) {
  remove_quietly(release_dir(data_dir) / kStageSlot / kInstallerPartFile);
  remove_quietly(release_dir(data_dir) / kUpdateStateTempFile);
}

std::mutex& update_state_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The mutex is not recursive and stays held while `change` runs, so `change` must not call this
// function or mark_update_failed. It edits the state in place; keys it leaves alone are saved
// back.
Status change_update_state(const fs::path& data_dir, const std::function<void(json&)>& change) {
  std::lock_guard lock(update_state_mutex());
  json state = load_update_state(data_dir);
  // A stored value that is not an object has no keys to keep.
  if (!state.is_object()) state = default_update_state();
  change(state);
  return save_update_state(data_dir, state);
}

Status mark_update_failed(const fs::path& data_dir, std::string_view code) {
  // Scratch goes first and outside the mutex, so it is removed even when the state cannot be saved
  // afterwards.
  clear_update_scratch(data_dir);
  return change_update_state(data_dir, [&](json& state) {
    state["phase"] = update_phase::kFailed;
    state["ui"] = "failed";
    state["error"] = code;
  });
}

// Every character that is not an ASCII digit only separates runs: "v1.10.0-rc2" gives 1, 10, 0, 2,
// and a text without digits gives an empty list.
std::vector<std::uint32_t> parse_version_numbers(std::string_view text) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::vector<std::uint32_t> numbers;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    // An overflowing run is still walked to its last digit, or its tail would be read as another
    // number: "1.4294967296.3" gives 1, 3. The test after each digit keeps `value` within 32 bits
    // before the next multiplication, so the 64-bit sum cannot wrap.
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (!overflow) {
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        overflow = value > 0xFFFFFFFFull;
      }
    }
    if (!overflow) numbers.push_back(static_cast<std::uint32_t>(value));
  }
  return numbers;
}

// Lists compare number by number, so "0.1.9" is below "0.1.14", and "1.0" below "1.0.0". A
// suffix's digits count too: "1.2.0-rc1" is above "1.2.0".
std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  return parse_version_numbers(a) <=> parse_version_numbers(b);
}

bool update_blocks_work(const json& state, std::string_view running_version) {
  constexpr std::array<std::string_view, 7> kBlockingPhases = {update_phase::kApplying,
                                                               update_phase::kVerifying,
                                                               update_phase::kDownloaded,
                                                               update_phase::kDownloading,
                                                               update_phase::kRollingBack,
                                                               update_phase::kUpdatePendingHealth,
                                                               update_phase::kRollbackPendingHealth};
  // The phases idle, below_minimum, update_available and failed do not block by themselves; the
  // version checks below still apply to them.
  if (const std::optional<std::string> phase = json_text(json_member(state, "phase"))) {
    for (std::string_view blocking : kBlockingPhases) {
      if (*phase == blocking) return true;
    }
  }
  if (state.is_object()) {
    // Only a JSON true counts, not the text "true" or the number 1. The type is tested before
    // get<bool>(), which throws on another type.
    const auto mandatory = state.find("mandatory");
    const std::optional<std::string> available = json_text(json_member(state, "available_version"));
    if (mandatory != state.end() && mandatory->is_boolean() && mandatory->get<bool>() && available &&
        compare_versions(running_version, *available) == std::strong_ordering::less) {
      return true;
    }
  }
  const std::string minimum =
      trim_unicode(json_text(json_member(state, "minimum_supported_version")).value_or(""));
  // No minimum means no floor. Otherwise an equal version may work: with minimum "0.1.14", version
  // 0.1.14 passes and 0.1.13 is blocked.
  if (minimum.empty()) return false;
  return compare_versions(running_version, minimum) == std::strong_ordering::less;
}

std::optional<std::string> state_target_version(const json& state) {
  if (std::optional<std::string> target = json_member_nonblank(state, "target_version")) return target;
  return json_member_nonblank(state, "available_version");
}

bool update_state_failed(const json& state) {
  return json_text(json_member(state, "ui")) == "failed" ||
         json_text(json_member(state, "phase")) == "failed";
}

}  // namespace qfh
