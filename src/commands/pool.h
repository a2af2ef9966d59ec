#pragma once
// The pool for blocking command bodies: threads started on demand, at most 64,
// never the event-loop thread.

#include <cstdint>
#include <functional>

#include "base/result.h"

namespace qfh {

inline constexpr int kBlockingPoolThreads = 64;

// Hands the job to the pool; it receives its task number (counted from 1).
// "failed to spawn thread" when no thread can be started for it: the job then
// never runs.
Status spawn_blocking(std::function<void(std::uint64_t task)> job);

}  // namespace qfh
