#pragma once
// What the double's standalone programs share: stop signals, scripted replies from a
// file, the request record, the published port.

#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/service_double.h"

namespace qfh::test {

// Blocks SIGTERM and SIGINT (call before any thread starts) and returns the set.
sigset_t block_stop_signals();

// Loads scripted replies from a JSON file; false after printing why to stderr.
bool load_script_file(ServiceDouble& service, const std::string& program, const std::string& script_file);

// Appends each request to `record_file` as one JSON line (when given), writes the port to
// `port_file` atomically (when given) and to stdout, each of `more_lines` after it, then
// waits for a stop signal. `record` must outlive the double. Returns the program's exit code.
int serve_until_stopped(ServiceDouble& service, std::ofstream& record, const std::string& program,
                        const std::string& record_file, const std::string& port_file,
                        const sigset_t& stop_signals, const std::vector<std::string>& more_lines = {});

}  // namespace qfh::test
