#pragma once
// The bodies of the update commands: apply, repair and rollback through one
// action, then the shutdown marking and the delayed application exit.

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/state_files.h"
#include "updater/apply.h"
#include "updater/check.h"
#include "updater/exits.h"
#include "updater/signature.h"

namespace qfh {

using json = nlohmann::json;

struct UpdateActionEdges {
  BuildSignedFn build_signed;             // empty: the PowerShell query of the running program
  SignatureVerifier* verifier = nullptr;  // null: the PowerShell query
  InstallerLauncher* launcher = nullptr;  // null: the detached launcher
};

// The placeholder in an unsigned build; else apply_update in the mode.
Result<json> run_update_action(const std::filesystem::path& data_dir, UpdateActionMode mode,
                               const UpdateActionEdges& edges = {});

// SHUTDOWN_REQUESTED, availability off (when the data directory resolves), then
// `app_exit(0)` 400 ms later on a detached thread; the reply, with
// "availability_error" when the off-write failed, or "failed to spawn thread".
Result<json> exit_after_update(const AppDataDirFn& app_data_dir, const ExitFn& app_exit, const json& reply);

Result<json> update_apply_blocking(const AppDataDirFn& app_data_dir, const ExitFn& app_exit,
                                   const UpdateActionEdges& edges = {});
Result<json> update_repair_blocking(const AppDataDirFn& app_data_dir, const ExitFn& app_exit,
                                    const UpdateActionEdges& edges = {});
Result<json> update_rollback_blocking(const AppDataDirFn& app_data_dir, const ExitFn& app_exit,
                                      const UpdateActionEdges& edges = {});

}  // namespace qfh
