#pragma once
// The owner's availability switch: turning on is refused while other work runs,
// when the GPU's qualification does not hold, or when the render prerequisites are
// not ready, and every refusal writes availability off. Also the claim test, the
// public view and the forced off during an update.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "capability/selfproof.h"
#include "core/gpu.h"
#include "core/state_files.h"
#include "deps/plan.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kSetupOrWorkInProgress = "setup_or_work_in_progress";
inline constexpr std::string_view kSetupOrWorkInProgressDetail =
    "Availability stays off during setup, Bench, or an active job.";
inline constexpr std::string_view kQualificationGpuMismatch = "qualification_gpu_mismatch";
inline constexpr std::string_view kQualificationGpuMismatchDetail =
    "Run Quibb Benchmark on this GPU before turning availability on.";
inline constexpr std::string_view kDependenciesNotReady = "dependencies_not_ready";
inline constexpr std::string_view kDependenciesNotReadyDetail =
    "Prepare this PC before turning availability on.";

// The gates that read other subsystems' state, evaluated afresh on every call. A
// gate left empty cannot be evaluated and never passes.
// The qualification gate gets the identity its caller holds (nullopt: none stored).
struct AvailabilityGates {
  std::function<QualificationCheck(const std::filesystem::path& data_dir, const std::optional<json>& identity)>
      qualification;
  std::function<DependencySetupPlan(const std::filesystem::path& data_dir)> dependency_plan;
};

// The production gates: the self-proof qualification check and the plan of a
// fresh dependency evaluation.
AvailabilityGates default_availability_gates();

// The reply objects.
json availability_on_reply();
json availability_refusal_reply(std::string_view reason, std::string_view detail);
json availability_off_reply(bool job_in_flight);

// Turns availability on through the three gates, or off. The reply, or the
// error text of a failed store.
Result<json> set_availability_gated(const std::filesystem::path& data_dir, bool requested,
                                    const AvailabilityGates& gates = default_availability_gates());

// Body of availability_set: the data directory's error text, else set_availability_gated.
Result<json> availability_set_blocking(const AppDataDirFn& shell_app_data_dir, bool requested,
                                       const AvailabilityGates& gates = default_availability_gates());

// The command-line form, with the data directory resolved for command-line modes.
Result<json> cli_set_availability(bool requested, const std::filesystem::path& data_dir,
                                  const AvailabilityGates& gates = default_availability_gates());

// Body of availability_public: {available}; off without reading anything while a
// runtime setup runs.
Result<json> availability_public_view(const AppDataDirFn& shell_app_data_dir);

// The switch part of every claim gate: no job running, and the stored switch (read
// now, after a reconcile) and this process's flag both on.
bool switch_allows_claim(const std::filesystem::path& data_dir);

// Asked by the worker tick before it claims: no job running, effective
// availability on, and the GPU qualified.
bool availability_allows_claim(const std::filesystem::path& data_dir,
                               const AvailabilityGates& gates = default_availability_gates());
// What a worker tick holds when it comes to its claim gate: its identity, the GPU
// evidence it read and the answer of its one Windows GPU query.
struct TickClaimRecords {
  std::optional<json> identity;
  std::optional<json> evidence;
  GpuInfo gpu;
};
// The claim gate of a worker tick: the stored switch is read here, at the gate, whatever
// the tick read before; the qualification is judged on the records the tick holds.
bool availability_allows_claim(const std::filesystem::path& data_dir, const TickClaimRecords& held);

// Writes availability off (leaving AVAILABILITY_ON alone) while the stored update
// state blocks work for the running version; true when it blocks. A failed write goes
// to `went_on` as kAvailabilityError (nothing is written when nothing blocks).
bool force_availability_off_during_update(const std::filesystem::path& data_dir, WriteErrors& went_on);

}  // namespace qfh
