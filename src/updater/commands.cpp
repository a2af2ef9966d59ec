/*
 * Runs apply, repair and rollback as one sequence: resolve the data directory, run the action,
 * raise the shutdown flag, then start the delayed exit. The public commands differ only in the
 * mode they pass to run_blocking. An action that fails returns its error before the flag is
 * raised, so the application goes on running.
 */
#include "updater/commands.h"

#include "availability/availability.h"
#include "core/flags.h"
#include "updater/status.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

Result<json> run_blocking(const AppDataDirFn& app_data_dir, const ExitFn& app_exit, UpdateActionMode mode,
                          const UpdateActionEdges& edges) {
  auto dir = resolve_data_dir(app_data_dir);
  if (!dir) return fail(dir.error());
  auto reply = run_update_action(*dir, mode, edges);
  if (!reply) return reply;
  // Every reply, the unsigned build's placeholder included, ends the application.
  return exit_after_update(app_data_dir, app_exit, *reply);
}

}  // namespace

Result<json> run_update_action(const fs::path& data_dir, UpdateActionMode mode, const UpdateActionEdges& edges) {
  const BuildSignedFn build_signed =
      edges.build_signed ? edges.build_signed : BuildSignedFn([] { return running_build_signed(); });
  if (!build_signed()) return private_channel_status();
  UpdateSettings settings;
  settings.authenticode_required = build_signed();
  // Both defaults are built even when an edge is injected, and they live only until this function
  // returns. Injected objects are used by reference and stay with the caller.
  PowerShellSignatureVerifier default_verifier;
  DetachedInstallerLauncher default_launcher;
  return apply_update(data_dir, mode, edges.verifier ? *edges.verifier : default_verifier,
                      edges.launcher ? *edges.launcher : default_launcher, settings);
}

// The flag goes up first, so an update check that starts during the exit delay fetches nothing,
// and one already running keeps the record of an apply or rollback.
Result<json> exit_after_update(const AppDataDirFn& app_data_dir, const ExitFn& app_exit, const json& reply) {
  SHUTDOWN_REQUESTED.exchange(true);
  // The application ends either way; a failed off-write is in the reply.
  json out = reply;
  // A data directory that does not resolve skips the off-write without a word in the reply.
  if (auto dir = resolve_data_dir(app_data_dir)) put_availability_error(out, write_availability(*dir, false));
  if (Status started = start_delayed_exit(app_exit); !started) return fail(started.error());
  return out;
}

Result<json> update_apply_blocking(const AppDataDirFn& app_data_dir, const ExitFn& app_exit,
                                   const UpdateActionEdges& edges) {
  return run_blocking(app_data_dir, app_exit, UpdateActionMode::Apply, edges);
}

Result<json> update_repair_blocking(const AppDataDirFn& app_data_dir, const ExitFn& app_exit,
                                    const UpdateActionEdges& edges) {
  return run_blocking(app_data_dir, app_exit, UpdateActionMode::Repair, edges);
}

Result<json> update_rollback_blocking(const AppDataDirFn& app_data_dir, const ExitFn& app_exit,
                                      const UpdateActionEdges& edges) {
  return run_blocking(app_data_dir, app_exit, UpdateActionMode::Rollback, edges);
}

}  // namespace qfh
