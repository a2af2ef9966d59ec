#pragma once
// The window's close path: SHUTDOWN_REQUESTED and availability off first, then the
// loop ends; it waits for no running work, only for the web view's own processes.
// SIGTERM ends the loop without it (the shell's own, shell/shell.h). (The delayed
// exits after an update action or the start-up rollback are the updater's,
// updater/exits.h.)

#include "base/result.h"
#include "commands/app_handle.h"
#include "shell/shell.h"

namespace qfh {

// Sets SHUTDOWN_REQUESTED, then writes availability off when the data
// directory resolves; the write's error text.
Status mark_shutdown_and_go_unavailable(const AppHandleRef& app);

// The window-event hook: a close request marks the shutdown (a failed off-write
// is one line on stderr) and asks the loop to end with 0 (the shell then ends the
// web view and waits for its processes); every other event is ignored.
void handle_window_event(const AppHandleRef& app, WindowEvent event);

}  // namespace qfh
