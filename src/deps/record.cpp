/*
 * Keeps the dependency record, "dependency.json", which holds the chosen distribution and a
 * pending restart, and tests the output of wsl.exe and python3. Loading starts from defaults and
 * accepts stored members one by one, so callers get a complete object even when the file is absent
 * or malformed. Changes take the data directory's lock, load, edit and save, and saving refuses
 * any record with secret-looking words. The output tests are pure functions over text and touch
 * neither the file nor the lock.
 */
#include "deps/record.h"

#include <array>
#include <optional>
#include <system_error>

#include "build_settings.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/json_members.h"
#include "core/state_files.h"
#include "core/state_lock.h"
#include "core/text.h"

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
  return data_dir / "dependency.json";
}

// Trimming also removes a carriage return left at a line's end, so later comparisons see the bare
// text.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (const auto& line : split_lines(text)) {
    std::string trimmed = trim_unicode(line);
    if (!trimmed.empty()) lines.push_back(std::move(trimmed));
  }
  return lines;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result refers into text, so a temporary string must not be passed if the words are used
// after the call.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

// ---- dependency record ---------------------------------------------------------

json default_dependency_config() {
  return json{{"schema", std::string(kDependencySchema)},
              {"selected_distro", std::string(kDefaultDistro)},
              {"restart_required", false},
              {"restart_reason", ""}};
}

// Only the four known members survive a load, so a later save drops any others the file had. A
// missing or different schema discards the whole stored record, while a mistyped member loses only
// itself: "restart_required": "yes" reads as false.
json load_dependency_config(const fs::path& data_dir) {
  json config = default_dependency_config();
  auto read = read_json_file(config_path(data_dir));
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
  // A reason with secret-looking words is left out here because save_dependency_config would
  // refuse the record, and every later change that loads and saves it would fail too.
  if (auto reason = json_member_nonblank(stored, "restart_reason");
      reason && !contains_secret_words(json(*reason)))
    config["restart_reason"] = *reason;
  return config;
}

Status save_dependency_config(const fs::path& data_dir, const json& config) {
  // The refusal comes before anything is created, so a rejected record leaves the disk untouched.
  // The lock is not taken here; the functions in this file that call it hold it around their read
  // and write.
  if (contains_secret_words(config)) return fail("dependency_config_secret");
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(ec.message());
  return write_json_atomic(config_path(data_dir), config);
}

json ensure_dependency_config(const fs::path& data_dir) {
  const auto guard = dependency_write_lock(data_dir);
  json config = load_dependency_config(data_dir);
  // Only an absent file is written. One that exists but cannot be used stays as it is while the
  // defaults are returned, and a failed save does not change the result.
  if (!path_exists(config_path(data_dir))) (void)save_dependency_config(data_dir, config);
  return config;
}

// This getter can write. A stored " ubuntu " is returned as "ubuntu" without a save, while
// "Debian" is replaced by "Ubuntu" in the file. The name is returned even when that save fails.
std::string selected_distro(const fs::path& data_dir) {
  const auto guard = dependency_write_lock(data_dir);
  json config = load_dependency_config(data_dir);
  auto it = config.find("selected_distro");
  std::string name =
      it != config.end() && it->is_string() ? trim_unicode(it->get_ref<const std::string&>()) : "";
  if (is_canonical_distro(name)) return name;
  config["selected_distro"] = std::string(kDefaultDistro);
  (void)save_dependency_config(data_dir, config);
  return std::string(kDefaultDistro);
}

// Case and surrounding space are ignored, but the rest must match in full, so "Ubuntu-22.04" is
// refused.
bool is_canonical_distro(std::string_view name) {
  return equals_ascii_ci(trim_unicode(name), "ubuntu");
}

Result<json> record_restart_required(const fs::path& data_dir, bool required, const std::string& reason) {
  const auto guard = dependency_write_lock(data_dir);
  json config = load_dependency_config(data_dir);
  // selected_distro may save a corrected name after config was loaded, so its result is copied in;
  // otherwise the save below would put the old name back. The nested call relies on the lock being
  // re-entrant.
  config["selected_distro"] = selected_distro(data_dir);
  config["restart_required"] = required;
  // A reason is kept only with a set flag, so a cleared record does not show an old one.
  config["restart_reason"] = required ? reason : std::string();
  // The caller learns of a failed save here. A reason containing a word such as "password" fails
  // with "dependency_config_secret" and records nothing of the restart.
  if (auto saved = save_dependency_config(data_dir, config); !saved) return fail(saved.error());
  return config;
}

json clear_restart_required(const fs::path& data_dir, bool wsl_answered) {
  const auto guard = dependency_write_lock(data_dir);
  json config = ensure_dependency_config(data_dir);
  // The normalised name goes into the record, so saving it cannot bring back a
  // distribution name that selected_distro has just replaced.
  std::string distro = selected_distro(data_dir);
  auto required = config.find("restart_required");
  // The file is rewritten only when WSL answered and a restart was pending, so repeated calls with
  // nothing to clear do not save here.
  if (wsl_answered && required != config.end() && required->is_boolean() && required->get<bool>()) {
    config["selected_distro"] = distro;
    config["restart_required"] = false;
    config["restart_reason"] = "";
    (void)save_dependency_config(data_dir, config);
  }
  // The record is read again instead of returning config, so after a failed save the caller does
  // not see a cleared flag that was never stored.
  return load_dependency_config(data_dir);
}

// The search covers the whole serialised value, member names included, and matches inside longer
// words: "Tokenizer" counts because of "token". "bearer " has a trailing space, so the word
// directly before a closing quote does not match.
bool contains_secret_words(const json& value) {
  std::string text = lower_unicode(compact_json_text(value).value_or(""));
  const std::array<std::string_view, 8> words{"token",   "authorization",  "credential",
                                              "secret",  "password",       build::kWorkerTokenPrefix,
                                              "bearer ", "worker-identity"};
  for (auto word : words) {
    if (contains(text, word)) return true;
  }
  return false;
}

// ---- WSL and Python output tests -----------------------------------------------

bool wsl_output_says_installed(bool succeeded, std::string_view text) {
  // A failed command counts as not installed whatever it printed, while a successful one with no
  // text counts as installed.
  if (!succeeded) return false;
  const std::string lower = lower_unicode(text);
  for (std::string_view marker :
       {"windows subsystem for linux is not installed", "wsl is not installed",
        "the system cannot find the file", "not recognized as an internal", "0x80040326"}) {
    if (contains(lower, marker)) return false;
  }
  return true;
}

bool mentions_restart(std::string_view text) {
  const std::string lower = lower_unicode(text);
  // Two hits are needed, so a passing mention is not enough: "Restart required" passes, but
  // "restart the service" does not.
  if (!contains(lower, "restart") && !contains(lower, "reboot")) return false;
  for (std::string_view word : {"required", "computer", "system", "windows", "to complete", "must"}) {
    if (contains(lower, word)) return true;
  }
  return false;
}

bool distro_listed_as_wsl2(std::string_view list_text, std::string_view distro) {
  for (const auto& line : text_lines(list_text)) {
    // The column titles are matched in capitals. A header in other wording still fails below
    // unless its last word is "2".
    if (contains(line, "NAME") && contains(line, "VERSION")) continue;
    std::string_view row = line;
    while (row.starts_with('*')) row.remove_prefix(1);
    std::string unmarked = trim_unicode(row);
    auto row_words = words(unmarked);
    if (row_words.size() < 3) continue;
    std::string name;
    for (std::size_t i = 0; i + 2 < row_words.size(); ++i) {
      if (i) name += ' ';
      name += row_words[i];
    }
    // The version must be exactly "2", so a row ending in "1" is passed over and the search goes
    // on. distro is compared untrimmed, so the caller must strip it.
    if (equals_ascii_ci(name, distro) && row_words.back() == "2") return true;
  }
  return false;
}

bool python3_version_ok(bool succeeded, std::string_view out, std::string_view err) {
  if (!succeeded) return false;
  // Either stream may hold the version. The newline keeps the last line of one from running into
  // the first line of the other, which would hide a "Python 3" at its start.
  std::string joined = std::string(out) + "\n" + std::string(err);
  for (const auto& line : text_lines(joined)) {
    if (starts_with(line, "Python 3") || starts_with(ascii_lower(line), "python 3")) return true;
  }
  return false;
}

Result<std::vector<std::string>> wsl_root_command_base(const std::string& distro) {
  if (!is_canonical_distro(distro)) return fail("distro_not_canonical");
  // The list ends at "--exec" so that the caller can append the command and its arguments
  // directly.
  return std::vector<std::string>{"-d", distro, "-u", "root", "--exec"};
}

}  // namespace qfh
