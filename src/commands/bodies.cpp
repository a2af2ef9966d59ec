/*
 * Joins the application handle to operations that want a plain directory path. Five bodies resolve
 * the directory first through one helper and then run their operation on the calling thread; the
 * benchmark gets the directory source instead and deals with exceptions itself.
 */
#include "commands/bodies.h"

#include <exception>

#include "gpu_bench/run.h"

#include "capability/onboarding.h"
#include "identity/lifecycle.h"
#include "identity/pairing.h"
#include "updater/check.h"
#include "updater/download.h"

namespace qfh {

namespace {
template <class Operation>
CommandResult with_data_dir(const AppHandleRef& app, Operation operation) {
  auto dir = resolve_data_dir(data_dir_source(app));
  // If the directory can't be resolved, its error becomes the command's error and the operation
  // doesn't run.
  if (!dir) return fail(dir.error());
  return operation(*dir);
}
}  // namespace

CommandResult remove_this_pc_blocking(AppHandleRef app) {
  return with_data_dir(app, [](const std::filesystem::path& dir) { return remove_this_pc(dir); });
}

CommandResult reconnect_pairing_blocking(AppHandleRef app) {
  return with_data_dir(app, [](const std::filesystem::path& dir) { return reconnect_pairing(dir); });
}

CommandResult connect_gpu_blocking(AppHandleRef app) {
  return with_data_dir(app, [](const std::filesystem::path& dir) -> CommandResult { return connect_gpu_status(dir); });
}

CommandResult update_check_blocking(AppHandleRef app) {
  return with_data_dir(app, [](const std::filesystem::path& dir) { return update_check(dir); });
}

CommandResult update_download_blocking(AppHandleRef app) {
  return with_data_dir(app, [](const std::filesystem::path& dir) { return update_download(dir); });
}

CommandResult run_bench_blocking(AppHandleRef app) {
  // Catching here keeps the rejection as the bare exception text; a throw that reached
  // run_result_command would come out as "task N panicked with message ...".
  try {
    return bench_blocking(data_dir_source(app));
  } catch (const std::exception& error) {
    return fail(error.what());
  } catch (...) {
    return fail("benchmark task failed");
  }
}

}  // namespace qfh
