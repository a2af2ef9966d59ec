#pragma once
// One fresh evaluation of the render prerequisites: WSL, the distribution,
// Python 3, the GPU in Windows and inside WSL, the Blender runtime, and a
// pending Windows restart. Nothing is cached between evaluations.

#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"
#include "core/state_files.h"
#include "core/wsl_bridge.h"

namespace qfh {

struct DependencyState {
  std::string gpu_uuid;       // Windows GPU uuid; empty when none was read
  std::string wsl_gpu_uuid;   // GPU uuid seen inside the distribution; empty when not seen
  std::string wsl_distro;     // the distribution in use
  std::string runtime_state;  // a RuntimeStateCode text
  bool windows_supported = true;
  bool wsl_installed = false;
  bool wsl_distro_present = false;
  bool wsl_python3_present = false;
  bool nvidia_windows_present = false;
  bool nvidia_wsl_visible = false;
  bool restart_required = false;
  WriteErrors went_on;  // a save of "dependency.json" that failed in this evaluation
};

// The probes an evaluation runs, one child process (or runtime check) each.
struct DependencyProbes {
  std::function<std::string()> windows_gpu_uuid;
  std::function<WslStatus()> wsl_status;
  std::function<bool(const std::string& distro)> python3_present;
  std::function<Result<std::string>(const std::string& distro)> wsl_gpu_uuid;
  std::function<std::string(const std::filesystem::path& data_dir)> runtime_state;
};

// nvidia-smi in Windows, wsl.exe -l -v / --status, python3 and nvidia-smi inside
// the distribution, and the runtime state code.
DependencyProbes default_dependency_probes();

// Probes in a fixed order; commands inside the distribution run only when it is
// listed as WSL 2. May create or rewrite "dependency.json"; a save of it that fails
// does not stop the evaluation and is in went_on. Never fails.
DependencyState evaluate_dependency_state(const std::filesystem::path& data_dir,
                                          const DependencyProbes& probes = default_dependency_probes());

}  // namespace qfh
