#pragma once
// The start-up step of the updater: an interrupted download reset, a new
// installation's one health check, commit, rollback, and old failures set aside.

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "updater/apply.h"
#include "updater/exits.h"
#include "updater/signature.h"

namespace qfh {

using json = nlohmann::json;

// Six flags; healthy when 1-5 are true and 6 is false.
struct UpdateHealthReport {
  std::array<bool, 6> flags{};
  bool healthy() const;
};

// An absent identity file is sound; a present one must read and parse as JSON.
bool identity_file_sound(const std::filesystem::path& data_dir);

UpdateHealthReport probe_update_health(const std::filesystem::path& data_dir, bool identity_sound, bool flag4,
                                       bool flag5);

// "stage" becomes "current" when it holds an installer whose manifest names
// `committed_version`; otherwise nothing changes.
Status promote_stage_to_current(const std::filesystem::path& data_dir, std::string_view committed_version);

Result<json> rollback_to_previous_release(const std::filesystem::path& data_dir, SignatureVerifier& verifier,
                                          InstallerLauncher& launcher, std::string_view reason);

// A failed save of the state ends it with the save's error; a failed promotion of
// "stage" does not stop a commit and is in the "committed" reply's promote_error.
Result<json> reconcile_update_on_startup(const std::filesystem::path& data_dir, std::string_view running_version,
                                         const UpdateHealthReport& report, SignatureVerifier& verifier,
                                         InstallerLauncher& launcher);

struct StartupEdges {
  SignatureVerifier* verifier = nullptr;  // null: the PowerShell query
  InstallerLauncher* launcher = nullptr;  // null: the detached launcher
  ExitFn process_exit = exit_process;     // run 400 ms after a rollback started
};

// The reconcile with the running version; an error becomes {"ok": false, "error"}.
// After "rollback" (or "restart"): SHUTDOWN_REQUESTED, availability off (a failed
// write in "availability_error") and the delayed process exit.
json startup_update_health_check(const std::filesystem::path& data_dir, const StartupEdges& edges);
json startup_update_health_check(const std::filesystem::path& data_dir);

}  // namespace qfh
