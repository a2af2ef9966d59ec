#pragma once
// Process-wide flags of the benchmark.

#include <atomic>

namespace qfh {

// Taken by compare-and-swap from clear to set while a benchmark runs; never set
// in a command-line process.
inline std::atomic<bool> BENCH_IN_PROGRESS{false};

}  // namespace qfh
