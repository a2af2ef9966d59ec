/*
 * Keeps one process-wide phase string in a function-local static cell, which both accessors reach
 * through init_job_phase.
 */
#include "core/job_phase.h"

namespace qfh {

PoisoningCell<std::string>& init_job_phase() {
  static PoisoningCell<std::string> JOB_PHASE{std::string(kJobPhaseIdle)};
  return JOB_PHASE;
}

std::string job_phase_get() {
  std::string phase;
  // A poisoned cell skips the lambda, which would leave `phase` empty.
  if (!init_job_phase().with_locked([&](const std::string& held) { phase = held; }))
    return std::string(kJobPhaseIdle);
  return phase;
}

void job_phase_set(std::string_view phase) {
  init_job_phase().with_locked([&](std::string& held) { held.assign(phase); });
}

}  // namespace qfh
