/*
 * Decides whether this node may take jobs, from a switch stored in the data directory and the
 * process flag AVAILABILITY_ON. Both setters end in set_availability_gated, which asks its gates
 * in turn and stores on only after the last one passes; a refusal stores off first. Both claim
 * tests start with switch_allows_claim, which reconciles, then wants file and flag on, and they
 * add their own qualification check. The update path writes the file alone, which is enough to
 * close those tests.
 */
#include "worker/availability_switch.h"

#include "availability/availability.h"
#include "base/json_members.h"
#include "capability/selfproof.h"
#include "core/flags.h"
#include "core/state_files.h"
#include "core/update_state.h"
#include "core/worker_api.h"
#include "identity/record.h"

namespace qfh {

namespace {

// Asked only on the way to on; switching off skips it and so works in the middle of a job.
bool other_work_running() {
  return RUNTIME_SETUP_IN_PROGRESS.load() || BENCH_IN_PROGRESS.load() || JOB_IN_PROGRESS.load();
}

// Stores off, then answers the refusal (or the store's error text).
Result<json> refuse(const std::filesystem::path& data_dir, std::string_view reason, std::string_view detail) {
  // The store comes before the reply, because the reply says available false and that must already
  // hold on disk. When the store fails, its error replaces the refusal reason.
  if (Status stored = store_availability(data_dir, false); !stored) return fail(stored.error());
  return availability_refusal_reply(reason, detail);
}

// Switching on needs paired as well as qualified, while the claim tests look at qualified alone.
bool qualification_passes(const AvailabilityGates& gates, const std::filesystem::path& data_dir) {
  if (!gates.qualification) return false;
  const QualificationCheck check = gates.qualification(data_dir, read_state_file(worker_identity_path(data_dir)));
  return check.paired && check.qualified;
}

bool dependencies_ready(const AvailabilityGates& gates, const std::filesystem::path& data_dir) {
  if (!gates.dependency_plan) return false;
  return gates.dependency_plan(data_dir).ready;
}

}  // namespace

AvailabilityGates default_availability_gates() {
  AvailabilityGates gates;
  gates.qualification = [](const std::filesystem::path& data_dir, const std::optional<json>& identity) {
    return self_proof_qualification_check(data_dir, identity);
  };
  gates.dependency_plan = [](const std::filesystem::path& data_dir) {
    return evaluate_dependency_plan(data_dir);
  };
  return gates;
}

json availability_on_reply() {
  return {{"ok", true}, {"available", true}};
}

// A refusal travels as a successful Result, so a caller has to look at ok to tell it from on.
json availability_refusal_reply(std::string_view reason, std::string_view detail) {
  return {{"ok", false}, {"available", false}, {"reason", reason}, {"repair_error_detail", detail}};
}

json availability_off_reply(bool job_in_flight) {
  return {{"ok", true},
          {"available", false},
          {"new_claims", false},
          {"job_interrupted", false},
          {"job_in_flight", job_in_flight}};
}

Result<json> set_availability_gated(const std::filesystem::path& data_dir, bool requested,
                                    const AvailabilityGates& gates) {
  reconcile_availability(data_dir);
  if (!requested) {
    // Read before the store, so the reply describes the moment of the request even if the job ends
    // during the write.
    const bool job_in_flight = JOB_IN_PROGRESS.load();  // a running job is not stopped
    if (Status stored = store_availability(data_dir, false); !stored) return fail(stored.error());
    return availability_off_reply(job_in_flight);
  }
  // The first failing gate names the reason: a running Bench on an unqualified GPU answers
  // setup_or_work_in_progress, and neither later gate is evaluated.
  if (other_work_running()) return refuse(data_dir, kSetupOrWorkInProgress, kSetupOrWorkInProgressDetail);
  if (!qualification_passes(gates, data_dir)) {
    return refuse(data_dir, kQualificationGpuMismatch, kQualificationGpuMismatchDetail);
  }
  if (!dependencies_ready(gates, data_dir)) {
    return refuse(data_dir, kDependenciesNotReady, kDependenciesNotReadyDetail);
  }
  if (Status stored = store_availability(data_dir, true); !stored) return fail(stored.error());
  return availability_on_reply();
}

Result<json> availability_set_blocking(const AppDataDirFn& shell_app_data_dir, bool requested,
                                       const AvailabilityGates& gates) {
  Result<std::filesystem::path> data_dir = resolve_data_dir(shell_app_data_dir);
  if (!data_dir) return fail(data_dir.error());
  return set_availability_gated(*data_dir, requested, gates);
}

Result<json> cli_set_availability(bool requested, const std::filesystem::path& data_dir,
                                  const AvailabilityGates& gates) {
  return set_availability_gated(data_dir, requested, gates);
}

Result<json> availability_public_view(const AppDataDirFn& shell_app_data_dir) {
  if (RUNTIME_SETUP_IN_PROGRESS.load()) return json{{"available", false}};
  Result<std::filesystem::path> data_dir = resolve_data_dir(shell_app_data_dir);
  if (!data_dir) return fail(data_dir.error());
  reconcile_availability(*data_dir);
  // Both must be on: a stored true with the process flag off shows as false.
  return json{{"available", read_availability_file(*data_dir) && AVAILABILITY_ON.load()}};
}

bool switch_allows_claim(const std::filesystem::path& data_dir) {
  // Tested first, so a claim test during a job returns without reconciling or reading the file.
  if (JOB_IN_PROGRESS.load()) return false;
  reconcile_availability(data_dir);
  return read_availability_file(data_dir) && AVAILABILITY_ON.load();
}

bool availability_allows_claim(const std::filesystem::path& data_dir, const AvailabilityGates& gates) {
  if (!switch_allows_claim(data_dir)) return false;
  if (!gates.qualification) return false;
  // The dependency plan is not consulted here; it is a condition for switching on, not for each
  // claim.
  return gates.qualification(data_dir, read_state_file(worker_identity_path(data_dir))).qualified;
}

bool availability_allows_claim(const std::filesystem::path& data_dir, const TickClaimRecords& held) {
  if (!switch_allows_claim(data_dir)) return false;
  return self_proof_qualification_of(held.identity, held.evidence, held.gpu).qualified;
}

bool force_availability_off_during_update(const std::filesystem::path& data_dir, WriteErrors& went_on) {
  // Once this blocks, the function returns true even if the write below fails, so the caller still
  // holds back.
  if (!update_blocks_work(load_update_state(data_dir), kWorkerVersion)) return false;
  went_on.add(kAvailabilityError, write_availability(data_dir, false));
  return true;
}

}  // namespace qfh
