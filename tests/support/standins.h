#pragma once
// The wsl.exe and nvidia-smi stand-ins for a test: a sandbox folder with the
// scenario, the argv log, SYSTEMROOT and PATH set for the fixture's lifetime.
// Scenario format and environment: tests/standins/README.md.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_env.h"

namespace qfh::test {

// What a stand-in does when it runs: its own answer ("ok"), the same after a
// delay ("slow"), a wait until killed ("hangs"), or scripted streams and code.
struct Behaviour {
  std::string mode = "ok";
  double delay_secs = 0;
  std::optional<std::string> out;
  std::optional<std::string> err;
  std::optional<int> code;
  std::optional<std::filesystem::path> waits_for;  // held until this file exists, then as above

  static Behaviour answers(std::string out, std::string err = "", int code = 0);
  static Behaviour fails(int code, std::string err = "", std::string out = "");
  static Behaviour slow(double secs);
  static Behaviour hangs();
  // Its own answer once `file` exists.
  static Behaviour held_until(const std::filesystem::path& file);
  nlohmann::json to_json() const;
};

struct StandinGpu {
  std::string uuid;
  std::string name;
  std::string memory_total = "24564 MiB";
  std::string driver_version = "552.22";
};

// A machine as the stand-ins show it. The default is healthy: WSL 2 installed,
// Ubuntu (WSL 2, default) with python3, one NVIDIA GPU seen in Windows and in WSL.
class Scenario {
 public:
  Scenario();

  // ---- WSL
  Scenario& wsl_not_installed();
  Scenario& restart_pending();
  Scenario& utf16_bom();  // wsl.exe's own messages start with FF FE
  Scenario& no_distros();
  // Adds the distribution, or replaces the one of that name.
  Scenario& distro(const std::string& name, int version, bool is_default = false);
  Scenario& wsl1_kernel(const std::string& name = "Ubuntu");  // registered as version 1
  Scenario& kernel(const std::string& name, const std::string& uname_r);
  Scenario& python3_missing(const std::string& name = "Ubuntu");
  Scenario& missing_command(const std::string& distro, const std::string& command);
  Scenario& python3_version(const std::string& line);
  Scenario& wsl_list(const Behaviour& behaviour);    // "-l -v"
  Scenario& wsl_status(const Behaviour& behaviour);  // "--status"
  Scenario& every_run(const Behaviour& behaviour);   // before any command in a distribution
  Scenario& command(const std::string& name, const Behaviour& behaviour);       // by argv[0] inside
  Scenario& apt_get(const std::string& operation, const Behaviour& behaviour);  // "update", "install"
  Scenario& apt_install_provides_nothing();  // install succeeds, packages stay missing
  // Commands run by --exec live outside wsl.exe's process group, as on Windows.
  Scenario& linux_side_outlives_wsl();

  // ---- the fake Blender's render job (keys: tests/standins/blender/fake_blender_job.py)
  Scenario& blender(const nlohmann::json& config);

  // ---- GPUs
  Scenario& no_gpu();
  Scenario& two_gpus();
  Scenario& basic_render_adapter();
  Scenario& windows_gpus(const std::vector<StandinGpu>& gpus);
  Scenario& wsl_gpus(const std::vector<StandinGpu>& gpus);
  Scenario& nvidia_smi_preamble(const std::string& text);
  Scenario& nvidia_smi(const Behaviour& behaviour);
  Scenario& wsl_nvidia_smi(const Behaviour& behaviour);

  // ---- PowerShell's signature query
  // The query about `path` answers with the verdict on the signed fixture instead.
  Scenario& authenticode_signed_as(const std::filesystem::path& path, const std::filesystem::path& fixture);
  Scenario& authenticode_preamble(const std::string& text);  // printed before the JSON
  Scenario& powershell(const Behaviour& behaviour);

  const nlohmann::json& to_json() const { return json_; }

  static StandinGpu default_gpu();
  static StandinGpu second_gpu();

 private:
  nlohmann::json& distro_entry(const std::string& name);
  nlohmann::json json_;
};

// One stand-in run as logged: the program ("wsl.exe", "nvidia-smi",
// "distro:apt-get", ..., or "refused" for a refused path) and its arguments.
struct StandinRun {
  std::string program;
  std::vector<std::string> args;
};

class StandinEnv {
 public:
  struct Options {
    bool wsl_exe = true;     // $SYSTEMROOT/System32/wsl.exe present
    bool nvidia_smi = true;  // nvidia-smi on PATH
    bool powershell = true;  // $SYSTEMROOT/System32/WindowsPowerShell/v1.0/powershell.exe present
  };

  StandinEnv();
  explicit StandinEnv(const Scenario& scenario);
  StandinEnv(const Scenario& scenario, Options options);
  StandinEnv(const StandinEnv&) = delete;
  StandinEnv& operator=(const StandinEnv&) = delete;
  ~StandinEnv();

  // The sandbox root: the distribution may touch nothing outside it.
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data_dir() const;  // root/data, created
  std::filesystem::path system_root() const;
  std::filesystem::path wsl_exe() const;
  std::filesystem::path powershell_exe() const;
  std::filesystem::path scenario_dir() const;
  std::filesystem::path log_path() const;
  std::filesystem::path distro_home() const;       // HOME inside the distribution
  std::filesystem::path distro_root_home() const;  // HOME of "-u root"

  void set_scenario(const Scenario& scenario);
  // The scenario as the stand-ins left it (apt-get install marks packages present).
  nlohmann::json scenario_now() const;

  std::vector<StandinRun> runs() const;
  std::vector<StandinRun> runs_of(std::string_view program) const;
  // The arguments of every wsl.exe run, in order.
  std::vector<std::vector<std::string>> wsl_runs() const;
  // Arguments the wsl.exe stand-in refused (paths outside the sandbox, shell lines).
  std::vector<std::string> refusals() const;
  void clear_log();

  // The same environment as "NAME=value" entries, for run_program.
  std::vector<std::string> env_entries() const;

  // Processes started under this sandbox (wsl.exe, the shims and what they ran)
  // that are still alive; zombies do not count.
  std::vector<pid_t> live_processes() const;

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> vars_;
  std::vector<std::unique_ptr<ScopedEnv>> guards_;
};

// Members of the process group that are still alive (zombies do not count).
std::vector<pid_t> live_processes_in_group(pid_t pgid);

// Children of this process that have ended and wait to be reaped.
std::vector<pid_t> zombie_children();

// Polls until `find` returns nothing or `limit_ms` passes; the last answer.
std::vector<pid_t> wait_until_none(const std::function<std::vector<pid_t>()>& find, int limit_ms = 15000);

}  // namespace qfh::test
