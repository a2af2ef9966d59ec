#include "main/exit_paths.h"

#include <chrono>
#include <system_error>
#include <thread>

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

void delayed_process_exit() {
  std::this_thread::sleep_for(std::chrono::milliseconds(EXIT_DELAY_MS));
  platform::end_process_now(0);
}

void delayed_app_exit(AppHandleRef app) {
  std::this_thread::sleep_for(std::chrono::milliseconds(EXIT_DELAY_MS));
  app->request_exit(0);
}

nlohmann::json exit_after_update(const AppHandleRef& app, nlohmann::json reply) {
  mark_shutdown_and_go_unavailable(app);
  try {
    std::thread(delayed_app_exit, app).detach();
  } catch (const std::system_error&) {
    platform::end_process_now(0);
  }
  return reply;
}

void exit_process_after_startup_update(const AppHandleRef& app) {
  mark_shutdown_and_go_unavailable(app);
  try {
    std::thread(delayed_process_exit).detach();
  } catch (const std::system_error&) {
    platform::end_process_now(0);
  }
}

}  // namespace qfh
