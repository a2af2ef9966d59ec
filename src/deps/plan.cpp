/*
 * Turns a dependency state into a plan with one reason, one repair step and five rows, and turns
 * the plan into the JSON report. The reason is the first failing check in a fixed order, and the
 * repair step is looked up from it, while the rows are judged separately and can show several
 * problems at once. A preflight first evaluates the state, then reads the live setup status, which
 * may replace the Blender row but not the plan's verdict. Without a data directory nothing is
 * probed and a default state is reported.
 */
#include "deps/plan.h"

#include <array>
#include <string_view>

#include "base/text.h"
#include "job_runtime/runtime.h"

namespace qfh {

namespace {

constexpr std::string_view kReady = "ready";
constexpr std::string_view kNeedsSetup = "needs_setup";
constexpr std::string_view kBlocked = "blocked";

// The views refer to string literals, so rows can be constant; repair_step_for copies them into
// owned strings.
struct StepRow {
  std::string_view reason;
  std::string_view id;
  std::string_view label;
  std::string_view instruction;
  bool app_trigger;
};

constexpr std::string_view kNvidiaInstruction =
    "Install a current NVIDIA Game Ready or Studio driver with WSL GPU support, then restart Windows. The "
    "same "
    "GPU must appear in Windows and WSL.";

// Rows are found by reason, so their order is free except for "ready", which must stay last
// because repair_step_for falls back to back(). The size must match too: with 10 declared and 9
// written, the last row would be blank.
constexpr std::array<StepRow, 9> kSteps{{
    {"restart_required", "restart_pc", "Restart this PC",
     "Restart this PC to finish WSL setup, then reopen FrameHopper. Pairing is kept. Availability stays off.",
     false},
    {"wsl_missing", "install_wsl", "Install WSL",
     "FrameHopper will open the official Windows WSL installer. Approve the Windows prompt if asked.", true},
    {"distro_missing", "install_ubuntu", "Install Ubuntu",
     "FrameHopper will install the QUIBB Ubuntu distro used by Quibb Bench.", true},
    {"python_missing", "install_python3", "Install Python",
     "FrameHopper will install Python 3 inside the QUIBB Ubuntu distro.", true},
    {"nvidia_windows_missing", "nvidia_driver", "Update NVIDIA driver", kNvidiaInstruction, false},
    {"nvidia_wsl_missing", "nvidia_driver", "Update NVIDIA driver", kNvidiaInstruction, false},
    {"runtime_invalid", "materialize_runtime", "Repair Blender runtime",
     "The pinned QUIBB Blender runtime is invalid. FrameHopper can replace it with the hash-pinned copy.",
     true},
    {"runtime_missing", "materialize_runtime", "Prepare Blender runtime",
     "FrameHopper will download and verify the pinned QUIBB Blender 4.1.1 runtime.", true},
    {"ready", "ready", "Ready", "This PC is ready for Quibb Bench.", false},
}};

// The order follows what depends on what, so the owner is sent to the earliest obstacle: with
// neither WSL nor an NVIDIA GPU found, the reason is "wsl_missing". A pending restart outranks
// everything, and a runtime state that is neither ready nor invalid counts as missing.
std::string dependency_reason(const DependencyState& s, bool uuids_match) {
  if (s.restart_required) return "restart_required";
  if (!s.windows_supported || !s.wsl_installed) return "wsl_missing";
  if (!s.wsl_distro_present) return "distro_missing";
  if (!s.wsl_python3_present) return "python_missing";
  if (!s.nvidia_windows_present) return "nvidia_windows_missing";
  // A GPU that is visible in WSL but has a different uuid gets the same reason as one that is not
  // visible.
  if (!s.nvidia_wsl_visible || !uuids_match) return "nvidia_wsl_missing";
  if (s.runtime_state == "runtime_ready") return "ready";
  if (s.runtime_state == "runtime_invalid") return "runtime_invalid";
  return "runtime_missing";
}

// For Ubuntu and Python, "blocked" means the layer below is absent. With WSL installed but no
// distribution, wsl is "ready", ubuntu "needs_setup" and python "blocked".
DependencyRows dependency_rows(const DependencyState& s, bool uuids_match) {
  DependencyRows rows;
  if (!s.windows_supported)
    rows.wsl = kBlocked;
  else
    rows.wsl = s.wsl_installed && !s.restart_required ? kReady : kNeedsSetup;
  if (!s.wsl_installed)
    rows.ubuntu = kBlocked;
  else
    rows.ubuntu = s.wsl_distro_present ? kReady : kNeedsSetup;
  if (!s.wsl_distro_present)
    rows.python = kBlocked;
  else
    rows.python = s.wsl_python3_present ? kReady : kNeedsSetup;
  // Here "blocked" means both sides see a GPU but the uuids disagree; a GPU not seen on one side
  // is "needs_setup".
  if (s.nvidia_windows_present && s.nvidia_wsl_visible)
    rows.nvidia = uuids_match ? kReady : kBlocked;
  else
    rows.nvidia = kNeedsSetup;
  if (s.runtime_state == "runtime_invalid")
    rows.blender_runtime = kBlocked;
  else
    rows.blender_runtime = s.runtime_state == "runtime_ready" ? kReady : kNeedsSetup;
  return rows;
}

// The row text of a running or failed setup, or nullopt to keep the plan's row.
std::optional<std::string> setup_row_override(const json& runtime_setup) {
  if (!runtime_setup.is_object()) return std::nullopt;
  // A missing or mistyped member reads as an empty phase or as not running, so an odd status
  // object leaves the plan's row in place.
  const auto phase_it = runtime_setup.find("phase");
  const std::string phase =
      phase_it != runtime_setup.end() && phase_it->is_string() ? phase_it->get<std::string>() : std::string();
  const auto running_it = runtime_setup.find("in_progress");
  const bool running =
      running_it != runtime_setup.end() && running_it->is_boolean() && running_it->get<bool>();
  if (running) {
    // While a setup runs, any other phase shows as "installing", even an empty one or a "failed"
    // still present.
    if (phase == "checking" || phase == "verifying" || phase == "downloading") return phase;
    return std::string("installing");
  }
  // Once nothing runs, only a failure is worth showing; after other phases the row comes from the
  // probed runtime state again.
  if (phase == "failed") return phase;
  return std::nullopt;
}

}  // namespace

RepairStep repair_step_for(const std::string& reason) {
  for (const StepRow& row : kSteps) {
    if (row.reason == reason)
      return RepairStep{std::string(row.id), std::string(row.label), std::string(row.instruction),
                        row.app_trigger};
  }
  // Every reason the plan produces is in the table; an unknown one asks for nothing.
  const StepRow& ready = kSteps.back();
  return RepairStep{std::string(ready.id), std::string(ready.label), std::string(ready.instruction), false};
}

DependencySetupPlan plan_dependency_setup(const DependencyState& s) {
  DependencySetupPlan plan;
  // Compared once and passed on, so the reason, the nvidia row and gpu_uuid_match cannot disagree.
  const bool uuids_match = same_trimmed_nonempty(s.gpu_uuid, s.wsl_gpu_uuid);
  // Only a blank name is replaced; any other is kept exactly as the state holds it.
  plan.selected_distro = trim_unicode(s.wsl_distro).empty() ? std::string("Ubuntu") : s.wsl_distro;
  plan.reason = dependency_reason(s, uuids_match);
  plan.repair = repair_step_for(plan.reason);
  plan.rows = dependency_rows(s, uuids_match);
  plan.windows_supported = s.windows_supported;
  plan.wsl_installed = s.wsl_installed;
  plan.wsl_distro_present = s.wsl_distro_present;
  plan.wsl_python3_present = s.wsl_python3_present;
  plan.nvidia_windows_present = s.nvidia_windows_present;
  plan.nvidia_wsl_visible = s.nvidia_wsl_visible;
  plan.blender_runtime_ready = s.runtime_state == "runtime_ready";
  plan.runtime_invalid = s.runtime_state == "runtime_invalid";
  plan.gpu_uuid_match = uuids_match;
  // Both flags come from the reason, so they are never true together, and ready implies that every
  // check in dependency_reason passed.
  plan.restart_required = plan.reason == "restart_required";
  plan.ready = plan.reason == "ready";
  return plan;
}

json dependency_report_json(const DependencySetupPlan& plan) {
  json report = json::object();
  report["ok"] = plan.ready;
  // Three outcomes only: each reason other than "ready" and "restart_required" becomes
  // "blocked_dependency", and dependency_state tells them apart.
  report["status"] =
      plan.ready ? "ready" : (plan.restart_required ? "restart_required" : "blocked_dependency");
  report["dependency_state"] = plan.reason;
  report["windows_supported"] = plan.windows_supported;
  report["wsl_installed"] = plan.wsl_installed;
  report["wsl_distro_present"] = plan.wsl_distro_present;
  report["wsl_python3_present"] = plan.wsl_python3_present;
  report["nvidia_windows_present"] = plan.nvidia_windows_present;
  report["nvidia_wsl_visible"] = plan.nvidia_wsl_visible;
  report["blender_runtime_ready"] = plan.blender_runtime_ready;
  report["gpu_uuid_match"] = plan.gpu_uuid_match;
  report["restart_required"] = plan.restart_required;
  report["selected_distro"] = plan.selected_distro;
  // These summary keys are derived from the flags above. "wsl2" needs both WSL and a listed
  // distribution, and "wsl_gpu_passthrough" needs a visible GPU whose uuid also matches.
  report["nvidia_gpu"] = plan.nvidia_windows_present;
  report["wsl2"] = plan.wsl_installed && plan.wsl_distro_present;
  report["python3"] = plan.wsl_python3_present;
  report["wsl_gpu_passthrough"] = plan.nvidia_wsl_visible && plan.gpu_uuid_match;
  report["blender_runtime"] = plan.blender_runtime_ready ? "runtime_ready"
                              : plan.runtime_invalid     ? "runtime_invalid"
                                                         : "runtime_materialization_required";
  report["blender_runtime_phrase"] = plan.blender_runtime_ready ? "Blender runtime ready"
                                     : plan.runtime_invalid     ? "Blender runtime blocked"
                                                                : "Preparing Blender runtime";
  report["rows"] = {{"wsl", plan.rows.wsl},
                    {"ubuntu", plan.rows.ubuntu},
                    {"python", plan.rows.python},
                    {"nvidia", plan.rows.nvidia},
                    {"blender_runtime", plan.rows.blender_runtime}};
  report["repair"] = {{"id", plan.repair.id},
                      {"label", plan.repair.label},
                      {"instruction", plan.repair.instruction},
                      {"app_trigger", plan.repair.app_trigger}};
  // "reason" carries the instruction text for the owner; the reason code is under
  // "dependency_state".
  report["reason"] = plan.repair.instruction;
  return report;
}

// With the other flags left false, the plan gives "wsl_missing": wsl, nvidia and blender_runtime
// need setup, while ubuntu and python are blocked.
DependencyState default_dependency_state() {
  DependencyState state;
  state.wsl_distro = "Ubuntu";
  state.runtime_state = "runtime_materialization_required";
  state.windows_supported = true;
  return state;
}

json preflight_report(const DependencyState& state, const json& runtime_setup) {
  json report = dependency_report_json(plan_dependency_setup(state));
  report["gpu_uuid"] = state.gpu_uuid;
  report["wsl_gpu_uuid"] = state.wsl_gpu_uuid;
  // This is the name as the state holds it and may be blank, whereas "selected_distro" then says
  // "Ubuntu".
  report["wsl_distro"] = state.wsl_distro;
  report["runtime_setup"] = runtime_setup;
  state.went_on.put(report);
  // Only the row text changes. During a download the row says "downloading" while
  // "dependency_state" can still be "runtime_missing" and "ok" false.
  if (auto row = setup_row_override(runtime_setup)) report["rows"]["blender_runtime"] = *row;
  return report;
}

PreflightSources default_preflight_sources() {
  PreflightSources sources;
  // The lambda is needed because evaluate_dependency_state takes a second, defaulted parameter,
  // and default arguments are lost when a function is stored in std::function.
  sources.evaluate = [](const std::filesystem::path& data_dir) {
    return evaluate_dependency_state(data_dir);
  };
  sources.runtime_setup = [] { return runtime_setup_snapshot(); };
  return sources;
}

json dependency_preflight(const std::optional<std::filesystem::path>& data_dir,
                          const PreflightSources& sources) {
  if (!data_dir) return dependency_report_json(plan_dependency_setup(default_dependency_state()));
  // The probes can take a while, so the setup status is read after them and is the fresher of the
  // two.
  const DependencyState state = sources.evaluate(*data_dir);
  return preflight_report(state, sources.runtime_setup());
}

json dependency_preflight_blocking(const AppDataDirFn& app_data_dir) {
  auto data_dir = resolve_data_dir(app_data_dir);
  return dependency_preflight(data_dir ? std::optional<std::filesystem::path>(*data_dir) : std::nullopt);
}

// The plan comes from the probed state alone: a running setup does not alter its rows, and save
// errors collected in the state are not carried over.
DependencySetupPlan evaluate_dependency_plan(const std::filesystem::path& data_dir,
                                             const DependencyProbes& probes) {
  return plan_dependency_setup(evaluate_dependency_state(data_dir, probes));
}

}  // namespace qfh
