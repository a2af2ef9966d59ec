#include "deps/probe.h"

#include "base/json_members.h"
#include "base/text.h"
#include "core/dependency_record.h"
#include "core/gpu.h"
#include "core/wsl_python.h"
#include "job_runtime/runtime.h"

namespace qfh {

namespace fs = std::filesystem;

DependencyProbes default_dependency_probes() {
  DependencyProbes probes;
  probes.windows_gpu_uuid = [] { return query_windows_gpu().uuid; };
  probes.wsl_status = [] { return probe_wsl_status(); };
  probes.python3_present = [](const std::string& distro) { return check_wsl_python3(distro).has_value(); };
  probes.wsl_gpu_uuid = [](const std::string& distro) { return query_wsl_gpu(distro); };
  probes.runtime_state = [](const fs::path& data_dir) { return runtime_state_code(data_dir); };
  return probes;
}

DependencyState evaluate_dependency_state(const fs::path& data_dir, const DependencyProbes& probes) {
  DependencyState state;
  const json config = settle_dependency_config(data_dir, state.went_on);
  state.wsl_distro = trim_unicode(json_member_text(config, "selected_distro"));

  state.gpu_uuid = probes.windows_gpu_uuid();
  state.nvidia_windows_present = !state.gpu_uuid.empty();

  const WslStatus wsl = probes.wsl_status();
  state.wsl_installed = wsl.installed;
  // Nothing runs inside a distribution that is not listed as WSL 2.
  if (state.wsl_installed && distro_listed_as_wsl2(wsl.list_text, state.wsl_distro)) {
    state.wsl_distro_present = true;
    state.wsl_python3_present = probes.python3_present(state.wsl_distro);
    if (auto uuid = probes.wsl_gpu_uuid(state.wsl_distro); uuid && !uuid->empty()) {
      state.wsl_gpu_uuid = *uuid;
      state.nvidia_wsl_visible = true;
    }
  }

  // The restart flag as it stands once the probes are done: one recorded (or ended)
  // while they ran counts in this evaluation.
  const json after_probes = load_dependency_config(data_dir);
  const json* recorded = json_member(after_probes, "restart_required");
  const bool restart_recorded = recorded && recorded->is_boolean() && recorded->get<bool>();
  bool restart = wsl.restart_wording || restart_recorded;
  // A WSL that answers ends any pending restart, whatever the outputs said.
  if (state.wsl_installed) {
    if (restart_recorded) clear_restart_required(data_dir, true, state.went_on);
    restart = false;
  }

  state.runtime_state = probes.runtime_state(data_dir);
  state.windows_supported = true;
  state.restart_required = restart;
  return state;
}

}  // namespace qfh
