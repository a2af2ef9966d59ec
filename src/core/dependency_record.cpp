/*
 * Keeps the render prerequisites' record as one small JSON object that is read leniently, saved
 * whole and changed under the data directory's lock. A load starts from the defaults and takes
 * over just the stored members that pass their checks, so callers get the same four keys whatever
 * the file holds. The changing functions take the lock, load, adjust and save; some call others
 * while holding it, which relies on the lock being re-entrant. A failed save goes to the caller's
 * WriteErrors, except in record_restart_required, which returns it, and in select_wsl_distro,
 * which drops it.
 */
#include "core/dependency_record.h"

#include <array>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/json_members.h"
#include "base/json_text.h"
#include "base/text.h"
#include "build_settings.h"
#include "core/data_dir_table.h"
#include "core/state_files.h"
#include "core/state_lock.h"
#include "core/wsl_bridge.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultDistro = "Ubuntu";

// Held around every change of "dependency.json", from its read to its write, so a
// read-modify-write never loses another's change: the lock of the data directory
// (core/state_lock.h), shared with other processes and re-entrant, as the changes
// call one another. When it cannot be taken the change goes on; its write then
// reports the lock's error.
std::optional<StateLock> dependency_write_lock(const fs::path& data_dir) {
  auto lock = lock_state_folder(data_dir);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

fs::path config_path(const fs::path& data_dir) {
  return data_dir / kDependencyFile;
}

// A save that the change goes on past.
void save_going_on(const fs::path& data_dir, const json& config, WriteErrors& went_on) {
  went_on.add(kDependencyRecordError, save_dependency_config(data_dir, config));
}

}  // namespace

// ---- dependency record ---------------------------------------------------------

json default_dependency_config() {
  return json{{"schema", std::string(kDependencySchema)},
              {"selected_distro", std::string(kDefaultDistro)},
              {"restart_required", false},
              {"restart_reason", ""}};
}

// Has no failure to report: a file that is missing, unreadable, not an object or of another schema
// gives the plain defaults, and a bad member loses only its own value. With "restart_required":
// "yes", for example, the flag stays false while a good distribution name is still taken. Members
// not named here are not carried over, so the next save drops them.
json load_dependency_config(const fs::path& data_dir) {
  json config = default_dependency_config();
  auto read = read_json_file(config_path(data_dir));
  // The outer test is a read that failed, the inner one a read that succeeded without a value.
  if (!read || !*read) return config;
  const json& stored = **read;
  if (!stored.is_object()) return config;
  auto schema = stored.find("schema");
  if (schema == stored.end() || !schema->is_string() ||
      schema->get_ref<const std::string&>() != kDependencySchema)
    return config;
  if (auto distro = json_member_nonblank(stored, "selected_distro")) config["selected_distro"] = *distro;
  if (auto required = stored.find("restart_required"); required != stored.end() && required->is_boolean())
    config["restart_required"] = required->get<bool>();
  // A reason holding a secret word is left behind here, because save_dependency_config would
  // refuse the whole record for it at each later change.
  if (auto reason = json_member_nonblank(stored, "restart_reason");
      reason && !contains_secret_words(json(*reason)))
    config["restart_reason"] = *reason;
  return config;
}

// The words are tested before the disk is touched, so a refused record leaves both the folder and
// the previous file as they were.
Status save_dependency_config(const fs::path& data_dir, const json& config) {
  if (contains_secret_words(config)) return fail("dependency_config_secret");
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(io_error_text(ec));
  return write_json_atomic(config_path(data_dir), config);
}

// Writes only when no file is there. A damaged file is answered with the defaults in memory and
// keeps its text on disk.
json ensure_dependency_config(const fs::path& data_dir, WriteErrors& went_on) {
  const auto guard = dependency_write_lock(data_dir);
  json config = load_dependency_config(data_dir);
  if (!path_exists(config_path(data_dir))) save_going_on(data_dir, config, went_on);
  return config;
}

// A good name is returned trimmed and costs no write. Any other is replaced by the default in the
// record too, so later readers get the same answer.
std::string selected_distro(const fs::path& data_dir, WriteErrors& went_on) {
  const auto guard = dependency_write_lock(data_dir);
  json config = load_dependency_config(data_dir);
  auto it = config.find("selected_distro");
  std::string name =
      it != config.end() && it->is_string() ? trim_unicode(it->get_ref<const std::string&>()) : "";
  if (is_canonical_distro(name)) return name;
  config["selected_distro"] = std::string(kDefaultDistro);
  save_going_on(data_dir, config, went_on);
  return std::string(kDefaultDistro);
}

json settle_dependency_config(const fs::path& data_dir, WriteErrors& went_on) {
  const auto guard = dependency_write_lock(data_dir);
  json config = load_dependency_config(data_dir);
  // Both reasons to write, a missing file and a replaced name, meet in this flag, so that together
  // they cost one save.
  bool store = !path_exists(config_path(data_dir));
  const json* name = json_member(config, "selected_distro");
  if (!name || !name->is_string() || !is_canonical_distro(trim_unicode(name->get_ref<const std::string&>()))) {
    config["selected_distro"] = std::string(kDefaultDistro);
    store = true;
  }
  if (store) save_going_on(data_dir, config, went_on);
  return config;
}

// The reason lives only as long as the flag: with `required` false the given text is dropped and
// an empty one stored. A reason holding a secret word makes the save fail, and that error is
// returned.
Result<json> record_restart_required(const fs::path& data_dir, bool required, const std::string& reason) {
  const auto guard = dependency_write_lock(data_dir);
  json config = load_dependency_config(data_dir);
  // The save below carries the whole record and answers for it.
  WriteErrors went_on;
  config["selected_distro"] = selected_distro(data_dir, went_on);
  (void)went_on;
  config["restart_required"] = required;
  config["restart_reason"] = required ? reason : std::string();
  if (auto saved = save_dependency_config(data_dir, config); !saved) return fail(saved.error());
  return config;
}

json clear_restart_required(const fs::path& data_dir, bool wsl_answered, WriteErrors& went_on) {
  const auto guard = dependency_write_lock(data_dir);
  json config = ensure_dependency_config(data_dir, went_on);
  // The normalised name goes into the record, so saving it cannot bring back a
  // distribution name that selected_distro has just replaced.
  std::string distro = selected_distro(data_dir, went_on);
  auto required = config.find("restart_required");
  // The flag is lowered only once WSL has answered and only if it was up, so a call with nothing
  // to clear adds no write here.
  if (wsl_answered && required != config.end() && required->is_boolean() && required->get<bool>()) {
    config["selected_distro"] = distro;
    config["restart_required"] = false;
    config["restart_reason"] = "";
    save_going_on(data_dir, config, went_on);
  }
  // Read again because `config` was loaded before selected_distro ran: when the branch above is
  // skipped, a name replaced there would be missing from it.
  return load_dependency_config(data_dir);
}

Result<std::string> select_wsl_distro(const std::optional<fs::path>& data_dir) {
  // Passed as a callback, so the record is read, and its name perhaps replaced, only when
  // select_wsl_distro_with asks for it.
  return select_wsl_distro_with([&] {
    if (!data_dir) return std::string(kDefaultDistro);
    // The name serves this run either way; the dependency check reports a save that fails.
    WriteErrors went_on;
    std::string name = selected_distro(*data_dir, went_on);
    (void)went_on;
    return name;
  });
}

// Searches the value's whole compact text, keys included, so a word counts at any depth and inside
// longer words: {"note":"Bad Tokens"} matches "token".
bool contains_secret_words(const json& value) {
  std::string text = lower_unicode(compact_json_text(value).value_or(""));
  // The text has been lower-cased, so a word listed here with a capital letter would never match.
  // The blank after "bearer" keeps words such as "bearers" out.
  const std::array<std::string_view, 8> words{"token",   "authorization",  "credential",
                                              "secret",  "password",       build::kWorkerTokenPrefix,
                                              "bearer ", "worker-identity"};
  for (auto word : words) {
    if (contains(text, word)) return true;
  }
  return false;
}

}  // namespace qfh
