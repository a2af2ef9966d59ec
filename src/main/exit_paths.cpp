#include "main/exit_paths.h"

#include <cstdio>

#include "availability/availability.h"
#include "core/flags.h"
#include "core/state_files.h"
#include "platform/platform.h"

namespace qfh {

Status mark_shutdown_and_go_unavailable(const AppHandleRef& app) {
  SHUTDOWN_REQUESTED.exchange(true);
  if (auto dir = resolve_data_dir(data_dir_source(app))) return write_availability(*dir, false);
  return {};
}

void handle_window_event(const AppHandleRef& app, WindowEvent event) {
  if (event != WindowEvent::CloseRequested) return;
  // The close is never vetoed: an off that could not be stored is said on stderr.
  if (Status off = mark_shutdown_and_go_unavailable(app); !off)
    std::fprintf(stderr, "Quibb FrameHopper could not store availability off: %s\n", off.error().c_str());
  app->request_exit(0);
}

}  // namespace qfh
