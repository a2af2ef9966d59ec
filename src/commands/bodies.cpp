#include "commands/bodies.h"

#include "capability/onboarding.h"
#include "identity/lifecycle.h"
#include "identity/pairing.h"

namespace qfh {

namespace {
template <class Operation>
CommandResult with_data_dir(const AppHandleRef& app, Operation operation) {
  auto dir = resolve_data_dir(data_dir_source(app));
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

}  // namespace qfh
