/*
 * Ends the application from a detached thread after a delay, which leaves the caller time to
 * return its reply before the exit function runs.
 */
#include "updater/exits.h"

#include <cstdlib>
#include <system_error>
#include <thread>

namespace qfh {

Status start_delayed_exit(ExitFn exit_fn, std::chrono::milliseconds delay) {
  try {
    std::thread([exit_fn = std::move(exit_fn), delay] {
      std::this_thread::sleep_for(delay);
      exit_fn(0);
    }).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return {};
}

void exit_process(int code) {
  std::exit(code);
}

}  // namespace qfh
