#pragma once
// The job phase (JobPhase): what the running or last render job is doing, held
// process-wide behind a mutex and shown by the UI. Starts "idle", never persisted.

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace qfh {

inline constexpr std::string_view kJobPhaseIdle = "idle";
inline constexpr std::string_view kJobPhaseReceiving = "receiving";
inline constexpr std::string_view kJobPhaseRendering = "rendering";
inline constexpr std::string_view kJobPhaseUploading = "uploading";
inline constexpr std::string_view kJobPhaseCompleted = "completed";
inline constexpr std::string_view kJobPhaseFailed = "failed";

// A value behind a mutex that is poisoned for good when an exception leaves a
// holder that was not itself taken during unwinding; a poisoned cell runs nothing.
template <class T>
class PoisoningCell {
 public:
  explicit PoisoningCell(T initial) : value_(std::move(initial)) {}
  PoisoningCell(const PoisoningCell&) = delete;
  PoisoningCell& operator=(const PoisoningCell&) = delete;

  // Runs fn(value) with the lock held; false, without running it, when poisoned.
  template <class Fn>
  bool with_locked(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (poisoned_.load()) return false;
    PoisonOnUnwind guard{poisoned_, std::uncaught_exceptions()};
    std::forward<Fn>(fn)(value_);
    return true;
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  struct PoisonOnUnwind {
    std::atomic<bool>& poisoned;
    int unwinding_at_entry;
    ~PoisonOnUnwind() {
      if (std::uncaught_exceptions() > unwinding_at_entry) poisoned.store(true);
    }
  };

  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// JOB_PHASE, created holding "idle" by the first caller (once, on any thread).
PoisoningCell<std::string>& init_job_phase();

// A copy of the current phase; "idle" while the phase is poisoned.
std::string job_phase_get();

// Replaces the phase; does nothing while the phase is poisoned.
void job_phase_set(std::string_view phase);

}  // namespace qfh
