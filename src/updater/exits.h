#pragma once
// The delayed exits after an update action: a detached thread that waits 400 ms
// and then ends the application or the process through the function it is given.

#include <chrono>
#include <functional>

#include "base/result.h"

namespace qfh {

inline constexpr std::chrono::milliseconds kExitDelay{400};

// Ends the application (or the process) with the code.
using ExitFn = std::function<void(int code)>;

// Starts the detached thread that sleeps `delay`, then calls `exit_fn(0)`.
// "failed to spawn thread" when it cannot be started.
Status start_delayed_exit(ExitFn exit_fn, std::chrono::milliseconds delay = kExitDelay);

// The process exit of the start-up rollback: the runtime's exit handlers run.
void exit_process(int code);

}  // namespace qfh
