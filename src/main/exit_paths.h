#pragma once
// The window's close path: SHUTDOWN_REQUESTED and availability off first, then the
// loop ends; it waits for no running work, only for the web view's own processes.
// SIGTERM ends the loop without it (the shell's own, shell/shell.h). (The delayed
// exits after an update action or the start-up rollback are the updater's,
// updater/exits.h.)

#include "commands/app_handle.h"
#include "shell/shell.h"

namespace qfh {

// Sets SHUTDOWN_REQUESTED, then writes availability off when the data
// directory resolves (a failure is ignored).
void mark_shutdown_and_go_unavailable(const AppHandleRef& app);

// The window-event hook: a close request marks the shutdown and asks the loop to
// end with 0 (the shell then ends the web view and waits for its processes);
// every other event is ignored.
void handle_window_event(const AppHandleRef& app, WindowEvent event);

}  // namespace qfh
