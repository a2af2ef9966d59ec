#include "support/standins.h"

#include "support/host_path.h"

#include "test_pki_paths.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qfh::test {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- Behaviour -------------------------------------------------------------------

Behaviour Behaviour::answers(std::string out, std::string err, int code) {
  // Mode stays "ok", but stdout, stderr and code are all set here, so to_json writes them even
  // when they are empty or 0. With out "x" and the defaults the JSON holds "x", "" and 0.
  Behaviour b;
  b.out = std::move(out);
  b.err = std::move(err);
  b.code = code;
  return b;
}

// The order of the texts is the reverse of answers(): stderr comes before stdout.
Behaviour Behaviour::fails(int code, std::string err, std::string out) {
  Behaviour b;
  b.mode = "fails";
  b.out = std::move(out);
  b.err = std::move(err);
  b.code = code;
  return b;
}

// A delay of 0 or less keeps the mode "slow", but to_json then leaves delay_secs out.
Behaviour Behaviour::slow(double secs) {
  Behaviour b;
  b.mode = "slow";
  b.delay_secs = secs;
  return b;
}

Behaviour Behaviour::hangs() {
  Behaviour b;
  b.mode = "hangs";
  return b;
}

Behaviour Behaviour::held_until(const fs::path& file) {
  Behaviour b;
  b.waits_for = file;
  return b;
}

// Optional parts are tested for presence, not for content: a scripted empty stdout is written as
// "", while an unscripted one has no key at all.
json Behaviour::to_json() const {
  json j{{"mode", mode}};
  if (waits_for) j["waits_for"] = waits_for->string();
  if (delay_secs > 0) j["delay_secs"] = delay_secs;
  if (out) j["stdout"] = *out;
  if (err) j["stderr"] = *err;
  if (code) j["code"] = *code;
  return j;
}

// ---- Scenario --------------------------------------------------------------------

namespace {

// The key "memory.total" is one flat name with a dot in it, as nvidia-smi spells its query fields,
// not an object inside an object.
json gpu_json(const StandinGpu& gpu) {
  return json{{"uuid", gpu.uuid},
              {"name", gpu.name},
              {"memory.total", gpu.memory_total},
              {"driver_version", gpu.driver_version}};
}

json gpus_json(const std::vector<StandinGpu>& gpus) {
  json list = json::array();
  for (const auto& gpu : gpus) list.push_back(gpu_json(gpu));
  return list;
}

// One process as /proc shows it at the moment of the scan. Its parts come from separate reads, so
// the process may end between them.
struct ProcInfo {
  pid_t pid = -1;
  pid_t ppid = -1;
  pid_t pgid = -1;
  char state = '?';
  std::vector<std::string> environ;
};

// Every process this user can see, with its state, group and environment.
std::vector<ProcInfo> list_processes() {
  std::vector<ProcInfo> procs;
  std::error_code ec;
  // With the error code, a /proc that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process folders have names made of digits; the other entries of /proc are passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcInfo info;
    info.pid = static_cast<pid_t>(std::stol(name));
    // stat: "pid (comm) state ppid pgrp ..."; comm may hold blanks and parentheses.
    const std::string stat = read_file(entry.path() / "stat");
    // The last parenthesis ends the name, whatever the name holds. In "42 (a) b) S 1 42" it is at
    // index 8, the state S at 10, and the numbers are read from 11 on. A process that ended since
    // the listing gives an empty text and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    info.state = stat[close + 2];
    std::istringstream rest(stat.substr(close + 3));
    long ppid = 0, pgrp = 0;
    rest >> ppid >> pgrp;
    info.ppid = static_cast<pid_t>(ppid);
    info.pgid = static_cast<pid_t>(pgrp);
    // This is the environment the process was started with; an unreadable one comes back empty,
    // and the process stays in the list without entries.
    const std::string env = read_file(entry.path() / "environ");
    std::size_t start = 0;
    while (start < env.size()) {
      std::size_t end = env.find('\0', start);
      // A last entry without a closing NUL still counts.
      if (end == std::string::npos) end = env.size();
      info.environ.push_back(env.substr(start, end - start));
      start = end + 1;
    }
    procs.push_back(std::move(info));
  }
  return procs;
}

// Leaves out the calling process, so a search by the test's own group does not return the test,
// and those in state Z or X, which have ended and run no more code.
std::vector<pid_t> live_processes_where(const std::function<bool(const ProcInfo&)>& match) {
  std::vector<pid_t> pids;
  for (const auto& p : list_processes()) {
    if (p.pid == ::getpid() || p.state == 'Z' || p.state == 'X') continue;
    if (match(p)) pids.push_back(p.pid);
  }
  return pids;
}

}  // namespace

StandinGpu Scenario::default_gpu() {
  return {"GPU-5f2b6c7e-8a1d-4c3b-9e0f-1a2b3c4d5e6f", "NVIDIA GeForce RTX 4090", "24564 MiB", "552.22"};
}

StandinGpu Scenario::second_gpu() {
  return {"GPU-0c1d2e3f-4a5b-6c7d-8e9f-a0b1c2d3e4f5", "NVIDIA GeForce RTX 3060", "12288 MiB", "552.22"};
}

Scenario::Scenario() {
  // The array is spelled out because nlohmann::json reads a braced list of string-keyed pairs as
  // an object. There is no "wsl_nvidia_smi" key until a setter makes one.
  json_ = json{{"wsl",
                {{"installed", true},
                 {"restart_pending", false},
                 {"distros", json::array({json{{"name", "Ubuntu"},
                                               {"version", 2},
                                               {"state", "Stopped"},
                                               {"default", true},
                                               {"missing", json::array()}}})}}},
               {"nvidia_smi", {{"gpus", gpus_json({default_gpu()})}}}};
}

// Throws for an unknown name, so a misspelt distribution stops the test rather than adding a
// half-filled entry. The reference points into json_ and must not be kept across a change of the
// list.
json& Scenario::distro_entry(const std::string& name) {
  for (auto& d : json_["wsl"]["distros"]) {
    if (d["name"] == name) return d;
  }
  throw std::invalid_argument("scenario has no distribution " + name);
}

Scenario& Scenario::wsl_not_installed() {
  json_["wsl"]["installed"] = false;
  return *this;
}

Scenario& Scenario::restart_pending() {
  json_["wsl"]["restart_pending"] = true;
  return *this;
}

Scenario& Scenario::utf16_bom() {
  json_["wsl"]["bom"] = true;
  return *this;
}

Scenario& Scenario::no_distros() {
  json_["wsl"]["distros"] = json::array();
  return *this;
}

// Replacing an entry drops its kernel and its missing commands, and the state goes back to
// "Stopped". Replacing the default one without is_default leaves no default: distro("Ubuntu", 2)
// on a fresh scenario does that.
Scenario& Scenario::distro(const std::string& name, int version, bool is_default) {
  auto& list = json_["wsl"]["distros"];
  json entry{{"name", name},
             {"version", version},
             {"state", "Stopped"},
             {"default", is_default},
             {"missing", json::array()}};
  // Runs before the new entry goes in, so the flag is cleared on the others and survives on the
  // new one.
  for (auto& d : list) {
    if (is_default) d["default"] = false;
  }
  for (auto& d : list) {
    if (d["name"] == name) {
      d = entry;
      return *this;
    }
  }
  list.push_back(entry);
  return *this;
}

Scenario& Scenario::wsl1_kernel(const std::string& name) {
  distro_entry(name)["version"] = 1;
  return *this;
}

Scenario& Scenario::kernel(const std::string& name, const std::string& uname_r) {
  distro_entry(name)["kernel"] = uname_r;
  return *this;
}

Scenario& Scenario::python3_missing(const std::string& name) {
  return missing_command(name, "python3");
}

// Adds to the list at each call, so several commands can be missing at once; an unknown
// distribution throws.
Scenario& Scenario::missing_command(const std::string& distro, const std::string& command) {
  distro_entry(distro)["missing"].push_back(command);
  return *this;
}

Scenario& Scenario::python3_version(const std::string& line) {
  json_["python3_version"] = line;
  return *this;
}

// The behaviour is stored whole here and in the setters like it: a second call replaces the first
// and merges nothing.
Scenario& Scenario::wsl_list(const Behaviour& behaviour) {
  json_["wsl"]["list"] = behaviour.to_json();
  return *this;
}

Scenario& Scenario::wsl_status(const Behaviour& behaviour) {
  json_["wsl"]["status"] = behaviour.to_json();
  return *this;
}

Scenario& Scenario::every_run(const Behaviour& behaviour) {
  json_["wsl"]["run"] = behaviour.to_json();
  return *this;
}

Scenario& Scenario::command(const std::string& name, const Behaviour& behaviour) {
  json_["commands"][name] = behaviour.to_json();
  return *this;
}

Scenario& Scenario::apt_get(const std::string& operation, const Behaviour& behaviour) {
  json_["apt_get"][operation] = behaviour.to_json();
  return *this;
}

// Shares the "apt_get" object with the behaviours stored by operation name, so the two can be
// combined in either order.
Scenario& Scenario::apt_install_provides_nothing() {
  json_["apt_get"]["install_provides"] = false;
  return *this;
}

Scenario& Scenario::linux_side_outlives_wsl() {
  json_["wsl"]["linux_side_outlives_wsl"] = true;
  return *this;
}

Scenario& Scenario::blender(const json& config) {
  json_["blender"] = config;
  return *this;
}

// Replaces both objects whole, which drops GPU lists, preambles and behaviours set earlier.
// Setters called afterwards add their keys beside "no_driver", which stays.
Scenario& Scenario::no_gpu() {
  json_["nvidia_smi"] = json{{"no_driver", true}};
  json_["wsl_nvidia_smi"] = json{{"no_driver", true}};
  return *this;
}

// Changes the Windows list alone; the WSL side needs wsl_gpus().
Scenario& Scenario::two_gpus() {
  return windows_gpus({default_gpu(), second_gpu()});
}

// The adapter appears on the WSL side under the default GPU's UUID, while the Windows list keeps
// its real name.
Scenario& Scenario::basic_render_adapter() {
  StandinGpu basic = default_gpu();
  basic.name = "Microsoft Basic Render Driver";
  return wsl_gpus({basic});
}

Scenario& Scenario::windows_gpus(const std::vector<StandinGpu>& gpus) {
  json_["nvidia_smi"]["gpus"] = gpus_json(gpus);
  return *this;
}

Scenario& Scenario::wsl_gpus(const std::vector<StandinGpu>& gpus) {
  json_["wsl_nvidia_smi"]["gpus"] = gpus_json(gpus);
  return *this;
}

Scenario& Scenario::nvidia_smi_preamble(const std::string& text) {
  json_["nvidia_smi"]["preamble"] = text;
  return *this;
}

Scenario& Scenario::nvidia_smi(const Behaviour& behaviour) {
  json_["nvidia_smi"]["behaviour"] = behaviour.to_json();
  return *this;
}

Scenario& Scenario::wsl_nvidia_smi(const Behaviour& behaviour) {
  json_["wsl_nvidia_smi"]["behaviour"] = behaviour.to_json();
  return *this;
}

// The key is the path's text as given, so two spellings of one file make two entries.
Scenario& Scenario::authenticode_signed_as(const fs::path& path, const fs::path& fixture) {
  json_["powershell"]["authenticode"]["signed_as"][path.string()] = fixture.string();
  return *this;
}

Scenario& Scenario::authenticode_preamble(const std::string& text) {
  json_["powershell"]["authenticode"]["preamble"] = text;
  return *this;
}

Scenario& Scenario::powershell(const Behaviour& behaviour) {
  json_["powershell"]["behaviour"] = behaviour.to_json();
  return *this;
}

// ---- StandinEnv ------------------------------------------------------------------

std::string path_without_host_nvidia_smi(const std::string& path, const fs::path& links_root) {
  // Leaving out a folder that holds nvidia-smi would also lose the other programs in it, so links
  // to those take its place. With nvidia-smi in /usr/bin, "/usr/bin:/bin" becomes
  // "LINKS_ROOT/0:/bin", where the order of the folders, and so the order of lookup, is kept.
  std::string result;
  std::size_t made = 0;
  std::stringstream folders(path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::error_code ec;
    fs::path kept = folder;
    if (!folder.empty() && fs::exists(fs::path(folder) / "nvidia-smi", ec)) {
      // A folder of links to its other programs stands in for it.
      kept = links_root / std::to_string(made++);
      fs::create_directories(kept);
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().filename() == "nvidia-smi") continue;
        // An entry that cannot be linked is passed over, since the error code is not looked at.
        fs::create_symlink(entry.path(), kept / entry.path().filename(), ec);
      }
    }
    if (!result.empty()) result += ':';
    result += kept.string();
  }
  return result;
}

StandinEnv::StandinEnv() : StandinEnv(Scenario(), Options{}) {}
StandinEnv::StandinEnv(const Scenario& scenario) : StandinEnv(scenario, Options{}) {}

// Folders, links, scenario and log are in place before the environment changes, so a program
// started with the new variables finds them all.
StandinEnv::StandinEnv(const Scenario& scenario, Options options) {
  fs::create_directories(system_root() / "System32");
  fs::create_directories(scenario_dir());
  fs::create_directories(data_dir());
  const fs::path win_bin = root() / "win-bin";
  fs::create_directories(win_bin);
  if (options.wsl_exe) fs::create_symlink(standins_dir() / "wsl.exe", wsl_exe());
  // This folder comes first on PATH and the host's nvidia-smi is hidden further down, so with the
  // option off a lookup on PATH finds none.
  if (options.nvidia_smi) fs::create_symlink(standins_dir() / "nvidia-smi", win_bin / "nvidia-smi");
  if (options.powershell) {
    fs::create_directories(powershell_exe().parent_path());
    fs::create_symlink(standins_dir() / "powershell", powershell_exe());
  }
  set_scenario(scenario);
  write_file(log_path(), "");

  // The pointer leads into the environment itself, so its text is copied into vars_ before the
  // guards replace PATH.
  const char* path = std::getenv("PATH");
  vars_ = {{"SYSTEMROOT", system_root().string()},
           {"PATH", win_bin.string() + ":" + path_without_host_nvidia_smi(path ? path : "/usr/bin:/bin", root() / "host-path")},
           {"QFH_STANDIN_LOG", log_path().string()},
           {"QFH_STANDIN_SCENARIO", scenario_dir().string()},
           {"QFH_STANDIN_SANDBOX", root().string()},
           {"QFH_STANDIN_TRUSTED_ROOT", (fs::path(QFH_TEST_PKI_DIR) / "root-ca.pem").string()},
           // The scripts' compiled modules, shared by every run of the build.
           {"QFH_STANDIN_PYCACHE", (fs::path(QFH_TEST_BINARY_DIR) / "standin-pycache").string()}};
  // The guards change this process's own environment, which children started from here inherit;
  // vars_ keeps the same pairs for env_entries().
  for (const auto& [name, value] : vars_) guards_.push_back(std::make_unique<ScopedEnv>(name, value));
}

// The body runs before the members go, so the variables no longer name the sandbox when its folder
// is deleted.
StandinEnv::~StandinEnv() {
  // Restore in reverse order of setting.
  while (!guards_.empty()) guards_.pop_back();
}

fs::path StandinEnv::data_dir() const {
  return root() / "data";
}
fs::path StandinEnv::system_root() const {
  return root() / "SystemRoot";
}
fs::path StandinEnv::wsl_exe() const {
  return system_root() / "System32" / "wsl.exe";
}
fs::path StandinEnv::powershell_exe() const {
  return system_root() / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}
fs::path StandinEnv::scenario_dir() const {
  return root() / "scenario";
}
fs::path StandinEnv::log_path() const {
  return root() / "standin-argv.log";
}
// The constructor does not create this folder, nor the one for root.
fs::path StandinEnv::distro_home() const {
  return root() / "wsl" / "home" / "user";
}
fs::path StandinEnv::distro_root_home() const {
  return root() / "wsl" / "root";
}

void StandinEnv::set_scenario(const Scenario& scenario) {
  write_file(scenario_dir() / "scenario.json", scenario.to_json().dump(2));
}

json StandinEnv::scenario_now() const {
  return json::parse(read_file(scenario_dir() / "scenario.json"));
}

std::vector<StandinRun> StandinEnv::runs() const {
  // Each record: program, argument count, arguments; every field ends in NUL.
  const std::string log = read_file(log_path());
  std::size_t pos = 0;
  // Moves pos past the NUL, so successive calls walk through the log; at its end there is no NUL
  // left and the call throws.
  auto field = [&]() {
    std::size_t end = log.find('\0', pos);
    if (end == std::string::npos) throw std::runtime_error("truncated stand-in log record");
    std::string text = log.substr(pos, end - pos);
    pos = end + 1;
    return text;
  };
  std::vector<StandinRun> result;
  while (pos < log.size()) {
    StandinRun run;
    run.program = field();
    const std::size_t count = std::stoul(field());
    for (std::size_t i = 0; i < count; ++i) run.args.push_back(field());
    result.push_back(std::move(run));
  }
  return result;
}

std::vector<StandinRun> StandinEnv::runs_of(std::string_view program) const {
  std::vector<StandinRun> selected;
  // The loop keeps the temporary list alive, so its elements can be moved out.
  for (auto& run : runs()) {
    if (run.program == program) selected.push_back(std::move(run));
  }
  return selected;
}

std::vector<std::vector<std::string>> StandinEnv::wsl_runs() const {
  std::vector<std::vector<std::string>> args;
  for (auto& run : runs_of("wsl.exe")) args.push_back(std::move(run.args));
  return args;
}

// Joins the arguments of all refused runs into one list; which run each came from is lost.
std::vector<std::string> StandinEnv::refusals() const {
  std::vector<std::string> refused;
  for (auto& run : runs_of("refused")) refused.insert(refused.end(), run.args.begin(), run.args.end());
  return refused;
}

void StandinEnv::clear_log() {
  write_file(log_path(), "");
}

// Holds the sandbox's own variables with the values set at construction, not the whole
// environment.
std::vector<std::string> StandinEnv::env_entries() const {
  std::vector<std::string> entries;
  for (const auto& [name, value] : vars_) entries.push_back(name + "=" + value);
  return entries;
}

// Children inherit the variable, so it marks descendants even after they leave the process group.
// The whole entry is compared, so a root that merely begins with this one's path does not match.
std::vector<pid_t> StandinEnv::live_processes() const {
  return live_processes_where([marker = "QFH_STANDIN_SANDBOX=" + root().string()](const ProcInfo& p) {
    return std::find(p.environ.begin(), p.environ.end(), marker) != p.environ.end();
  });
}

std::vector<pid_t> live_processes_in_group(pid_t pgid) {
  return live_processes_where([pgid](const ProcInfo& p) { return p.pgid == pgid; });
}

// Walks the full list itself, because live_processes_where() drops the very states wanted here. It
// does not reap what it finds.
std::vector<pid_t> zombie_children() {
  std::vector<pid_t> pids;
  for (const auto& p : list_processes())
    if (p.ppid == ::getpid() && (p.state == 'Z' || p.state == 'X')) pids.push_back(p.pid);
  return pids;
}

// Asks at least once, even with a limit of 0. A result that is not empty names the processes still
// there at the limit.
std::vector<pid_t> wait_until_none(const std::function<std::vector<pid_t>()>& find, int limit_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    auto found = find();
    if (found.empty() || std::chrono::steady_clock::now() >= until) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qfh::test
