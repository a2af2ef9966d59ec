#pragma once
// The ways the desktop application ends itself. Each sets SHUTDOWN_REQUESTED
// and writes availability off first; none waits for running work.

#include <nlohmann/json.hpp>

#include "commands/app_handle.h"
#include "shell/shell.h"

namespace qfh {

inline constexpr int EXIT_DELAY_MS = 400;

// Sets SHUTDOWN_REQUESTED, then writes availability off when the data
// directory resolves (a failure is ignored).
void mark_shutdown_and_go_unavailable(const AppHandleRef& app);

// The window-event hook: a close request marks the shutdown and asks the
// loop to end with 0; every other event is ignored.
void handle_window_event(const AppHandleRef& app, WindowEvent event);

// Thread bodies of the delayed exits.
[[noreturn]] void delayed_process_exit();
void delayed_app_exit(AppHandleRef app);

// After an update action that returned a reply: mark, then end the
// application 400 ms later; the reply is handed back unchanged. When no thread
// can be started the process ends at once.
nlohmann::json exit_after_update(const AppHandleRef& app, nlohmann::json reply);

// After the start-up reconcile asked for a restart or rollback: mark, then end
// the process 400 ms later (at once when no thread can be started).
void exit_process_after_startup_update(const AppHandleRef& app);

}  // namespace qfh
