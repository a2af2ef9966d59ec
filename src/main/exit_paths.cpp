#include "main/exit_paths.h"

#include "availability/availability.h"
#include "core/flags.h"
#include "core/state_files.h"
#include "platform/platform.h"

namespace qfh {

void mark_shutdown_and_go_unavailable(const AppHandleRef& app) {
  SHUTDOWN_REQUESTED.exchange(true);
  if (auto dir = resolve_data_dir(data_dir_source(app))) (void)write_availability(*dir, false);
}

void handle_window_event(const AppHandleRef& app, WindowEvent event) {
  if (event != WindowEvent::CloseRequested) return;
  mark_shutdown_and_go_unavailable(app);
  app->request_exit(0);
}

}  // namespace qfh
