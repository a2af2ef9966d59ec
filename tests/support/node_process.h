#pragma once
// Runs of the node program from a test: the program under test as a process, with the
// environment of the stand-ins' machine, a working folder and a bound on the run.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/standins.h"
#include "support/test_env.h"

namespace qfh::test {

// The node's environment on the stand-ins' machine, as changes to this process's: the
// stand-ins' entries, the data folder, and no result file, benchmark distribution or
// roaming folder inherited from this process. `more` comes last, so it can set or
// unset any of these.
std::vector<std::string> node_env(const StandinEnv& standins, const std::filesystem::path& data_dir,
                                  const std::vector<std::string>& more = {});

// The node program run to its end (or to the run's limit).
RunResult run_node(const ProgramRun& run);

// The node program started without waiting; its process id, or -1 with the reason.
pid_t start_node(const ProgramRun& run, std::string* error = nullptr);

}  // namespace qfh::test
