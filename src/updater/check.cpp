/*
 * Turns a fetched release manifest into one of five outcomes, saves that outcome in the update
 * state and answers with a JSON reply for the UI. update_check guards and fetches, then hands the
 * parsed text to check_release_manifest, which weighs the version gate, the minimum version and
 * the rollout bucket. State is saved before the offered manifest is staged. The rollout needs a
 * device id that stays the same between checks, so one is kept in the release folder when there is
 * no worker id. A check that begins after SHUTDOWN_REQUESTED is set fetches nothing.
 */
#include "updater/check.h"

#include <unistd.h>

#include "base/digest.h"
#include "base/files.h"
#include "base/json_members.h"
#include "base/json_text.h"
#include "base/text.h"
#include "base/time_text.h"
#include "core/flags.h"
#include "core/state_files.h"
#include "core/update_state.h"
#include "updater/signature.h"
#include "updater/status.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

// Gives nothing for a missing file, a link, unreadable JSON or an id that is empty or not a
// string; rollout_device_id then draws a new one. The status is taken without following links, so
// a link under this name counts as no id.
std::optional<std::string> stored_device_id(const fs::path& data_dir) {
  const fs::path path = release_dir(data_dir) / kRolloutDeviceFile;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  const std::optional<json> record = read_state_file(path);
  if (!record || !record->is_object()) return std::nullopt;
  const auto it = record->find("device_id");
  if (it == record->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// A read failure or a wrong shape means "no worker id" and not an error, so a check still runs on
// a device without one. The double dereference goes through the Result and then through the
// optional inside it.
std::optional<std::string> identity_worker_id(const fs::path& data_dir) {
  auto read = read_json_file(worker_identity_path(data_dir));
  if (!read || !read->has_value() || !(**read).is_object()) return std::nullopt;
  const json& identity = **read;
  const auto it = identity.find("worker_id");
  if (it == identity.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// A missing or non-string phase matches nothing, so a damaged state is not mistaken for an apply
// under way.
bool phase_is(const json& state, std::string_view phase) {
  const json* value = json_member(state, "phase");
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == phase;
}

// The reply of a check that fetched nothing because the program is ending.
json shutdown_reply() { return json{{"action", kManifestUnavailable}}; }

}  // namespace

fs::path stage_dir(const fs::path& data_dir) {
  return release_dir(data_dir) / kStageSlot;
}

std::uint32_t rollout_bucket(std::string_view rollout_id, std::string_view device_id) {
  const std::string digest =
      sha256_hex("quibb-rollout-v1|" + std::string(rollout_id) + "|" + std::string(device_id));
  // Eight hex digits are 32 bits, so the value fits the cast. A digest that starts with "000000ff"
  // gives 255 and so bucket 55.
  const std::uint32_t head = static_cast<std::uint32_t>(std::stoul(digest.substr(0, 8), nullptr, 16));
  return head % 100;
}

// The bucket is fixed for a pair of ids, so raising the percentage only adds devices: bucket 37 is
// out at 37 percent, in at 38, and stays in above that. A new rollout_id deals the buckets afresh.
// The two ends are answered without hashing.
bool rollout_eligible(std::uint32_t percentage, std::string_view rollout_id, std::string_view device_id) {
  if (percentage >= 100) return true;
  if (percentage == 0) return false;
  return rollout_bucket(rollout_id, device_id) < percentage;
}

std::string rollout_device_id(const fs::path& data_dir, const std::optional<std::string>& worker_id,
                              WriteErrors& went_on) {
  // A worker id wins over a stored device id, so a device that gains one may move to another
  // bucket. An id of blanks only falls through to the stored one.
  if (worker_id) {
    std::string trimmed = trim_unicode(*worker_id);
    if (!trimmed.empty()) return trimmed;
  }
  if (auto stored = stored_device_id(data_dir)) return *stored;
  // Process id, clock seconds and folder are mixed so that installs tend to draw different ids.
  // The first 32 hex digits of the hash are kept, which is 128 bits.
  const std::string seed = std::to_string(::getpid()) + ":" + std::to_string(now_unix_secs()) + ":" +
                           data_dir.string();
  std::string id = sha256_hex(seed).substr(0, 32);
  // The id still serves this check when it cannot be kept; the next check then draws
  // another, and with it another rollout bucket.
  went_on.add(kRolloutDeviceError, write_update_json_atomic(release_dir(data_dir) / kRolloutDeviceFile,
                                                            json{{"schema", kRolloutDeviceSchema}, {"device_id", id}}));
  return id;
}

// A failed update can be retired once the running version has reached its target: with target
// 1.4.0 that holds for 1.4.0 and 1.5.0, but not for 1.3.9. Without a target there is nothing to
// compare, and the failure stays.
bool failure_retirable(const json& state, std::string_view running_version) {
  if (!update_state_failed(state)) return false;
  const std::optional<std::string> target = state_target_version(state);
  return target && compare_versions(running_version, *target) != std::strong_ordering::less;
}

// Copies the failed target and error into the last_failed fields before the phase goes idle, so
// they outlive the failed phase. An absent target or a null error leaves the older value alone.
// Only the passed object changes; saving it is up to the caller.
void retire_failed_update(json& state) {
  if (const std::optional<std::string> target = state_target_version(state)) state["last_failed_version"] = *target;
  if (const auto it = state.find("error"); it != state.end() && !it->is_null()) state["last_failed_error"] = *it;
  state["phase"] = update_phase::kIdle;
  state["ui"] = "up_to_date";
}

// Writes the validated manifest and not the fetched JSON, so members that ReleaseManifest does not
// carry never reach the slot.
Status write_stage_manifest(const fs::path& data_dir, const ReleaseManifest& manifest) {
  if (Status release = ensure_state_folder(release_dir(data_dir)); !release) return release;
  const fs::path slot = stage_dir(data_dir);
  std::error_code ec;
  // A link where the slot should be is never written through.
  if (fs::is_symlink(fs::symlink_status(slot, ec))) fs::remove(slot, ec);
  // A slot folder that already exists is no error, so a repeated check replaces the manifest and
  // leaves the slot's other files in place.
  fs::create_directories(slot, ec);
  if (ec) return fail(io_error_text(ec));
  return write_update_json_atomic(slot / kSlotManifestFile, release_manifest_to_json(manifest));
}

// Everything that can reject the manifest runs before the device id is drawn and the state is
// changed, so a bad manifest leaves the recorded update as it was.
Result<json> check_release_manifest(const fs::path& data_dir, const json& fetched, const UpdateSettings& settings,
                                    const std::optional<std::string>& worker_id) {
  auto validated = validate_release_manifest(fetched);
  if (!validated) return fail(validated.error());
  const ReleaseManifest& m = *validated;
  if (!release_url_allowed(m.package_url)) return fail(std::string(kUrlForbidden));
  // An empty notes address is let through, because validation accepts a manifest that carries only
  // the notes text.
  if (!m.release_notes_url.empty() && !release_url_allowed(m.release_notes_url))
    return fail(std::string(kUrlForbidden));

  WriteErrors went_on;
  const std::string device_id = rollout_device_id(data_dir, worker_id, went_on);
  const bool eligible = rollout_eligible(m.rollout_percentage, m.rollout_id, device_id);
  const std::string& running = settings.current_version;

  // A blank minimum sets no floor. With a minimum of 1.3.0, a running 1.2.0 is below it and 1.3.0
  // is not.
  const bool below_minimum = !trim_unicode(m.minimum_supported_version).empty() &&
                             compare_versions(running, m.minimum_supported_version) == std::strong_ordering::less;
  // Success means that the release may be installed over the running version. On failure the error
  // text matters, since it separates the same version from an older one below.
  const Status gate = version_gate(m.version, settings, false);

  enum class Outcome { BelowMinimum, Available, Hold, Current, Downgrade } outcome;
  // Tested first, so a held rollout cannot hide a required update. If the running version is
  // 2.0.0, the minimum 2.1.0 and the release 1.9.0, and the gate refuses it, the outcome is still
  // BelowMinimum, but offer stays false and nothing is staged.
  if (below_minimum) outcome = Outcome::BelowMinimum;
  else if (gate) outcome = eligible ? Outcome::Available : Outcome::Hold;
  else if (gate.error() == kUpdateSameVersion) outcome = Outcome::Current;
  else outcome = Outcome::Downgrade;
  // A forced update must be downloadable: below the minimum, a release that passes
  // the gate is offered and staged whatever the rollout says.
  const bool offer = outcome == Outcome::Available || (outcome == Outcome::BelowMinimum && gate.has_value());

  // Once the program is ending, an apply or rollback under way keeps its record.
  bool kept = false;
  // The shutdown test sits inside the change so that it judges the very state about to be
  // overwritten, not a copy read earlier.
  Status saved = change_update_state(data_dir, [&](json& state) {
    if (SHUTDOWN_REQUESTED.load() &&
        (phase_is(state, update_phase::kApplying) || phase_is(state, update_phase::kRollingBack))) {
      kept = true;
      return;
    }
    // These four follow the latest manifest whatever the outcome, a held rollout included.
    state["minimum_supported_version"] = m.minimum_supported_version;
    state["mandatory"] = m.mandatory;
    state["rollout_id"] = m.rollout_id;
    state["last_check_unix"] = now_unix_secs();
    switch (outcome) {
      case Outcome::BelowMinimum:
        state["phase"] = update_phase::kBelowMinimum;
        state["ui"] = "update_available";
        state["available_version"] = m.version;
        break;
      case Outcome::Available:
        state["phase"] = update_phase::kUpdateAvailable;
        state["ui"] = "update_available";
        state["available_version"] = m.version;
        break;
      // A held release leaves phase, ui and available_version alone, so an earlier result stays
      // visible.
      case Outcome::Hold:
        break;
      case Outcome::Current:
        state["phase"] = update_phase::kIdle;
        state["ui"] = "up_to_date";
        state["available_version"] = m.version;
        break;
      case Outcome::Downgrade:
        // Runs before the phase is overwritten below, while the state still tells of the failure;
        // the failed target moves to last_failed_version.
        if (failure_retirable(state, running)) retire_failed_update(state);
        state["last_failed_error"] = kUpdateDowngradeBlocked;
        state["phase"] = update_phase::kIdle;
        state["ui"] = "up_to_date";
        break;
    }
    // Digest and address are stored only with an offer, so they describe the release last offered
    // and not one that was merely seen.
    if (offer) {
      state["available_sha256"] = m.sha256;
      state["package_url"] = m.package_url;
    }
  });
  if (!saved) return fail(saved.error());
  // Leaves before staging, so the manifest in the stage slot is not replaced under the running
  // apply or rollback either.
  if (kept) return shutdown_reply();
  if (offer) {
    if (Status staged = write_stage_manifest(data_dir, m); !staged) return fail(staged.error());
  }

  const UpdateUiState& available = ui_state_named("update_available");
  const UpdateUiState& up_to_date = ui_state_named("up_to_date");
  json reply;
  switch (outcome) {
    case Outcome::BelowMinimum:
      reply = json{{"ok", true},
                   {"action", "minimum_version"},
                   {"ui", available.name},
                   {"blocks_claim", true},
                   {"version", m.version},
                   {"minimum_supported_version", m.minimum_supported_version},
                   {"phrase", available.phrase},
                   {"action_label", available.action_label}};
      break;
    case Outcome::Available:
      reply = json{{"ok", true},
                   {"action", "available"},
                   {"ui", available.name},
                   {"version", m.version},
                   {"sha256", m.sha256},
                   {"mandatory", m.mandatory},
                   {"phrase", available.phrase},
                   {"action_label", available.action_label}};
      break;
    case Outcome::Hold:
      reply = json{{"ok", true},
                   {"action", "rollout_hold"},
                   {"ui", up_to_date.name},
                   {"error", "UPDATE_ROLLOUT_HELD"},
                   {"version", m.version},
                   {"phrase", up_to_date.phrase}};
      break;
    case Outcome::Current:
      reply = json{{"ok", true},
                   {"action", "current"},
                   {"ui", up_to_date.name},
                   {"version", m.version},
                   {"sha256", m.sha256},
                   {"phrase", up_to_date.phrase},
                   {"action_label", up_to_date.action_label},
                   {"repair_only", true}};
      break;
    // The one outcome answered with an error, although its state was saved above.
    case Outcome::Downgrade:
      return fail(std::string(kUpdateDowngradeBlocked));
  }
  // A device id that could not be kept: the next check falls in another rollout bucket.
  went_on.put(reply);
  return reply;
}

// The guards go from cheap to costly: shutdown, signed build, address, and only then the network.
// An unsigned build gets its placeholder reply without any fetch.
Result<json> update_check(const fs::path& given_dir, ReleaseTransport& transport, const BuildSignedFn& build_signed) {
  // The last non-empty component decides: ".../release/" is the release folder too.
  fs::path named = given_dir;
  while (named.has_relative_path() && named.filename().empty()) named = named.parent_path();
  // Both the data folder and its release folder are accepted: "/d/release/" loses its empty last
  // component, then its parent "/d" is used. Other paths are taken exactly as given.
  const fs::path data_dir = named.filename() == kReleaseDirName ? named.parent_path() : given_dir;
  if (SHUTDOWN_REQUESTED.load()) return shutdown_reply();
  if (!build_signed()) return private_channel_status();
  UpdateSettings settings;
  const std::string url = release_manifest_url();
  if (!release_url_allowed(url)) return fail(std::string(kUrlForbidden));
  auto body = transport.fetch_manifest_text(url);
  // A failed fetch gives the same reply as a shutdown and not an error, so being offline does not
  // count as a failed check. Text that arrives but does not parse is an error.
  if (!body) return json{{"action", kManifestUnavailable}};
  auto parsed = parse_json_text(*body);
  if (!parsed) return fail(parsed.error());
  return check_release_manifest(data_dir, *parsed, settings, identity_worker_id(data_dir));
}

Result<json> update_check(const fs::path& data_dir) {
  HttpReleaseTransport transport(kManifestTimeoutSecs);
  return update_check(data_dir, transport, [] { return running_build_signed(); });
}

}  // namespace qfh
