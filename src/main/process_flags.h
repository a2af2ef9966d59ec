#pragma once
// Process-wide flags of the process entry and the window shell.

#include <atomic>

namespace qfh {

// Set (exchange to true) before the program ends itself; never cleared.
inline std::atomic<bool> SHUTDOWN_REQUESTED{false};

}  // namespace qfh
