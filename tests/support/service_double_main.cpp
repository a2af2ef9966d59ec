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
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  qfh::test::ServiceDouble service;
  if (!script_file.empty()) {
    nlohmann::json script;
    try {
      script = nlohmann::json::parse(qfh::test::read_file(script_file));
    } catch (const nlohmann::json::exception& e) {
      std::cerr << "service-double: " << script_file << ": " << e.what() << "\n";
      return 1;
    }
    if (auto loaded = qfh::test::load_script(service, script); !loaded) {
      std::cerr << "service-double: " << script_file << ": " << loaded.error() << "\n";
      return 1;
    }
  }

  std::ofstream record;
  if (!record_file.empty()) {
    record.open(record_file, std::ios::binary | std::ios::app);
    if (!record) {
      std::cerr << "service-double: cannot open " << record_file << "\n";
      return 1;
    }
    service.set_request_observer([&record](const qfh::test::RecordedRequest& request) {
      record << qfh::test::request_to_json(request).dump(-1, ' ', false,
                                                         nlohmann::json::error_handler_t::replace)
             << "\n";
      record.flush();
    });
  }

  if (!port_file.empty()) {
    const std::filesystem::path target(port_file);
    std::filesystem::path temp = target;
    temp += ".tmp";
    qfh::test::write_file(temp, std::to_string(service.port()) + "\n");
    std::error_code ec;
    std::filesystem::rename(temp, target, ec);
    if (ec) {
      std::cerr << "service-double: cannot write " << port_file << ": " << ec.message() << "\n";
      return 1;
    }
  }
  std::cout << service.port() << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
