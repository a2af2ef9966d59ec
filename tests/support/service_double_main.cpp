// The service double as a process: `service-double [--port-file F] [--script F] [--record F]`.
// Prints the port on its first output line (and writes it to the port file, atomically),
// then serves until SIGTERM or SIGINT. --script loads scripted replies from a JSON file;
// --record appends each request to a file as one JSON line.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "support/double_program.h"
#include "support/service_double.h"
#include "support/test_env.h"

namespace {

int usage() {
  std::cerr << "usage: service-double [--port-file FILE] [--script FILE] [--record FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port_file, script_file, record_file;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return usage();
    if (args[i] == "--port-file")
      port_file = args[++i];
    else if (args[i] == "--script")
      script_file = args[++i];
    else if (args[i] == "--record")
      record_file = args[++i];
    else
      return usage();
  }

  // Block the stop signals before any thread starts, so only sigwait sees them.
  const sigset_t stop_signals = qfh::test::block_stop_signals();

  std::ofstream record;  // outlives the double's serving threads
  qfh::test::ServiceDouble service;
  if (!script_file.empty() && !qfh::test::load_script_file(service, "service-double", script_file)) return 1;
  return qfh::test::serve_until_stopped(service, record, "service-double", record_file, port_file, stop_signals);
}
