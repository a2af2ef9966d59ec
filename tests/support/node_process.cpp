/*
 * Builds the node's environment as an ordered list of changes and hands runs to the shared program
 * helpers, with node_exe() as the executable.
 */
#include "support/node_process.h"

namespace qfh::test {

std::vector<std::string> node_env(const StandinEnv& standins, const std::filesystem::path& data_dir,
                                  const std::vector<std::string>& more) {
  std::vector<std::string> vars = standins.env_entries();
  vars.push_back("QUIBB_FH_DATA_DIR=" + data_dir.string());
  // The leading minus marks a name to unset rather than a value to set.
  for (const char* unset : {"-QUIBB_BENCH_WSL_DISTRO", "-QUIBB_WORKER_TICK_OUT", "-APPDATA"})
    vars.push_back(unset);
  vars.insert(vars.end(), more.begin(), more.end());
  return vars;
}

RunResult run_node(const ProgramRun& run) {
  return run_program(node_exe(), run);
}

pid_t start_node(const ProgramRun& run, std::string* error) {
  return start_program(node_exe(), run, error);
}

}  // namespace qfh::test
