#pragma once
// The setup plan drawn from a dependency state, the report shown to the owner
// (five rows and one repair step), and the preflight that evaluates, plans and
// adds the live runtime-setup status.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/state_files.h"
#include "deps/probe.h"

namespace qfh {

using json = nlohmann::json;

struct RepairStep {
  std::string id;
  std::string label;
  std::string instruction;
  bool app_trigger = false;
};

// Each row is "ready", "needs_setup" or "blocked".
struct DependencyRows {
  std::string wsl;
  std::string ubuntu;
  std::string python;
  std::string nvidia;
  std::string blender_runtime;
};

struct DependencySetupPlan {
  std::string selected_distro;
  RepairStep repair;
  std::string reason;  // the first failing check, or "ready"
  DependencyRows rows;
  bool windows_supported = false;
  bool wsl_installed = false;
  bool wsl_distro_present = false;
  bool wsl_python3_present = false;
  bool nvidia_windows_present = false;
  bool nvidia_wsl_visible = false;
  bool blender_runtime_ready = false;
  bool runtime_invalid = false;
  bool gpu_uuid_match = false;
  bool restart_required = false;  // the reason is "restart_required"
  bool ready = false;             // the reason is "ready"
};

// The repair step shown for a reason code.
RepairStep repair_step_for(const std::string& reason);

DependencySetupPlan plan_dependency_setup(const DependencyState& state);

// The DependencyReport object (the plan's flags, rows, repair step and summary keys).
json dependency_report_json(const DependencySetupPlan& plan);

// The state reported when no data directory is known: nothing probed, WSL missing.
DependencyState default_dependency_state();

// The report of a probed state with the keys the preflight adds: the GPU uuids,
// the distribution, and the runtime-setup status, whose phase replaces the
// blender_runtime row while a setup runs or after one failed.
json preflight_report(const DependencyState& state, const json& runtime_setup);

// Where a preflight gets what it does not compute itself.
struct PreflightSources {
  std::function<DependencyState(const std::filesystem::path& data_dir)> evaluate;
  std::function<json()> runtime_setup;
};
PreflightSources default_preflight_sources();

// Evaluates and reports; without a data directory, the report of the default
// state without the added keys. Never fails.
json dependency_preflight(const std::optional<std::filesystem::path>& data_dir,
                          const PreflightSources& sources = default_preflight_sources());

// The body of the UI command dependency_preflight_native: a data directory that
// cannot be resolved is dropped and the default report is given.
json dependency_preflight_blocking(const AppDataDirFn& app_data_dir);

// A fresh evaluation and its plan: what the availability switch's gate and the
// readiness inputs read.
DependencySetupPlan evaluate_dependency_plan(const std::filesystem::path& data_dir,
                                             const DependencyProbes& probes = default_dependency_probes());

}  // namespace qfh
