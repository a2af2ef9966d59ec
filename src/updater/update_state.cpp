/*
 * Keeps the updater's state in one JSON file and answers questions about it: whether the update
 * failed, which version it aims at, and whether it blocks work. Loading falls back to a default
 * state, and saving refuses secret material, then writes a temporary file and renames it over the
 * old one. change_update_state holds a process-wide mutex across load, change and save; the plain
 * load and save functions take no lock, so a caller combining them must hold it.
 */
#include "updater/update_state.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/helpers.h"
#include "core/secret_guard.h"
#include "core/state_files.h"
#include "core/text.h"
#include "platform/platform.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

std::string os_message(int err) {
  return std::system_category().message(err);
}

// write may take fewer bytes than offered: if it takes 4 of 10, the view moves on to the other 6.
// An interrupted call is repeated. The descriptor stays open for the caller to close, also on
// failure.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_message(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A member's text, or nullopt when it is absent or not a string.
std::optional<std::string> text_member(const json& state, std::string_view key) {
  if (!state.is_object()) return std::nullopt;
  const auto it = state.find(key);
  if (it == state.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Blank text counts as absent, so callers need no separate test for a member holding only spaces.
std::optional<std::string> non_blank_trimmed(const json& state, std::string_view key) {
  const std::optional<std::string> text = text_member(state, key);
  if (!text) return std::nullopt;
  std::string trimmed = trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

fs::path release_dir(const fs::path& data_dir) {
  return data_dir / kReleaseDirName;
}

fs::path update_state_path(const fs::path& data_dir) {
  return release_dir(data_dir) / kUpdateStateFile;
}

// No version members are set, so state_target_version finds nothing in a default state.
json default_update_state() {
  return {{"schema", kUpdateStateSchema},
          {"phase", update_phase::kIdle},
          {"ui", "up_to_date"},
          {"availability_forced_off", false},
          {"committed", false},
          {"health_attempted", false},
          {"error", nullptr}};
}

// A failed read and a read without a value both become nullopt, so load_update_state answers
// either with the defaults, and the next change_update_state writes those over the file.
std::optional<json> read_json_value(const fs::path& path) {
  auto read = read_json_file(path);
  if (!read || !read->has_value()) return std::nullopt;
  return std::move(**read);
}

json load_update_state(const fs::path& data_dir) {
  std::optional<json> stored = read_json_value(update_state_path(data_dir));
  return stored ? std::move(*stored) : default_update_state();
}

Status write_update_json_atomic(const fs::path& path, const json& value) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  const fs::path temp = temp_path_for(path);
  // The text is made before the file is opened, so a value that cannot be serialized leaves no
  // temporary file.
  Result<std::string> text = state_file_text(value);
  if (!text) return fail(text.error());

  Result<int> fd = platform::open_private_file_for_write(temp);
  if (!fd) return fail(fd.error());
  Status written = write_all(*fd, *text);
  // Closed before either result is looked at, so a failed write does not leak the descriptor. The
  // close result counts too, since some file systems report a write error only there.
  const int closed = ::close(*fd);
  if (!written) return written;
  if (closed != 0) return fail(os_message(errno));

  std::error_code ec;
  fs::rename(temp, path, ec);  // a failed rename leaves the temporary file for clear_update_scratch
  if (ec) return fail(ec.message());
  // Best effort: the new state is already in place, so a failure to tighten access does not fail
  // the save.
  if (fs::exists(path, ec)) (void)harden_secret_file_acl(path);
  return {};
}

Status save_update_state(const fs::path& data_dir, const json& state) {
  // Checked before anything touches the disk, so a refused state leaves the previous file as it
  // was.
  if (json_contains_secret_material(state)) return fail(std::string(kUpdateSecretsInStaging));
  return write_update_json_atomic(update_state_path(data_dir), state);
}

// Errors are dropped, and a file that is not there is no error.
void clear_update_scratch(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(release_dir(data_dir) / kStageSlot / kInstallerPartFile, ec);
  fs::remove(release_dir(data_dir) / kUpdateStateTempFile, ec);
}

std::mutex& update_state_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The mutex is not recursive: `change` must not call this function or mark_update_failed. If it
// throws, the lock is released and nothing is saved.
Status change_update_state(const fs::path& data_dir, const std::function<void(json&)>& change) {
  std::lock_guard lock(update_state_mutex());
  json state = load_update_state(data_dir);
  // A stored value that is not an object has no keys to keep.
  if (!state.is_object()) state = default_update_state();
  change(state);
  return save_update_state(data_dir, state);
}

// Other members are kept, target_version among them, so a later status report can compare the
// failed target with the running version.
Status mark_update_failed(const fs::path& data_dir, std::string_view code) {
  clear_update_scratch(data_dir);
  return change_update_state(data_dir, [&](json& state) {
    state["phase"] = update_phase::kFailed;
    state["ui"] = "failed";
    state["error"] = code;
  });
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  return parse_version_numbers(a) <=> parse_version_numbers(b);
}

// Three reasons to block, tried in order: a phase in progress, a newer mandatory update, a running
// version below the minimum. Idle and failed are not in the list, so those phases block only
// through the last two.
bool update_blocks_work(const json& state, std::string_view running_version) {
  constexpr std::array<std::string_view, 7> kBlockingPhases = {update_phase::kApplying,
                                                               update_phase::kVerifying,
                                                               update_phase::kDownloaded,
                                                               update_phase::kDownloading,
                                                               update_phase::kRollingBack,
                                                               update_phase::kUpdatePendingHealth,
                                                               update_phase::kRollbackPendingHealth};
  if (const std::optional<std::string> phase = text_member(state, "phase")) {
    for (std::string_view blocking : kBlockingPhases) {
      if (*phase == blocking) return true;
    }
  }
  if (state.is_object()) {
    const auto mandatory = state.find("mandatory");
    const std::optional<std::string> available = text_member(state, "available_version");
    // Needs a true boolean and a version above the running one: running 2.0.0 with 2.0.0 available
    // no longer blocks.
    if (mandatory != state.end() && mandatory->is_boolean() && mandatory->get<bool>() && available &&
        compare_versions(running_version, *available) == std::strong_ordering::less) {
      return true;
    }
  }
  const std::string minimum = trim_unicode(text_member(state, "minimum_supported_version").value_or(""));
  if (minimum.empty()) return false;
  return compare_versions(running_version, minimum) == std::strong_ordering::less;
}

// A blank target_version falls through to available_version.
std::optional<std::string> state_target_version(const json& state) {
  if (std::optional<std::string> target = non_blank_trimmed(state, "target_version")) return target;
  return non_blank_trimmed(state, "available_version");
}

bool update_state_failed(const json& state) {
  // Either member is enough; an absent one compares unequal to "failed".
  return text_member(state, "ui") == "failed" || text_member(state, "phase") == "failed";
}

}  // namespace qfh
