#pragma once
// Process-wide flags of the worker loop.

#include <atomic>
#include <cstdint>

namespace qfh {

// Set while a claimed render job runs; cleared on every way out of the job run.
inline std::atomic<bool> JOB_IN_PROGRESS{false};

// Taken by compare-and-swap from clear to set by a UI worker tick, cleared when it ends.
inline std::atomic<bool> WORKER_TICK_BUSY{false};

// Unix seconds of the previous UI tick (0 before the first); read only by its
// capability upkeep throttle.
inline std::atomic<std::uint64_t> LAST_TICK_UNIX{0};

}  // namespace qfh
