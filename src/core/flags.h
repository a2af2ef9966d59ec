#pragma once
// The process-wide single-flight and state flags, kept low so every subsystem can
// read them. A single-flight flag is taken by compare-and-swap from clear to set
// and cleared when its operation ends; nobody waits on one.

#include <atomic>
#include <cstdint>

namespace qfh {

// Set while a claimed render job runs; cleared on every way out of the job run.
inline std::atomic<bool> JOB_IN_PROGRESS{false};

// Taken by a UI worker tick, cleared when it ends.
inline std::atomic<bool> WORKER_TICK_BUSY{false};

// Unix seconds of the previous UI tick (0 before the first); read only by its
// capability upkeep throttle.
inline std::atomic<std::uint64_t> LAST_TICK_UNIX{0};

// Held while a benchmark runs; never set in a command-line process.
inline std::atomic<bool> BENCH_IN_PROGRESS{false};

// Held while a runtime installation runs. Read by the worker tick, the
// availability switch and the benchmark gates.
inline std::atomic<bool> RUNTIME_SETUP_IN_PROGRESS{false};

// Held by reconnect_pairing while it runs.
inline std::atomic<bool> PAIRING_BUSY{false};

// Set (exchange to true) before the program ends itself; never cleared.
inline std::atomic<bool> SHUTDOWN_REQUESTED{false};

}  // namespace qfh
