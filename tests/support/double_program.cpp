/*
 * Carries a standalone double from start to stop. The signals are blocked first, then a script may
 * be loaded, and serve_until_stopped() publishes the port and sleeps until one of those signals
 * arrives.
 */
#include "support/double_program.h"

#include <pthread.h>

#include <filesystem>
#include <iostream>

#include "support/test_env.h"

namespace qfh::test {

sigset_t block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Threads started later inherit this mask. One with SIGTERM unblocked could take the signal by
  // its default action and end the process before sigwait() sees it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

bool load_script_file(ServiceDouble& service, const std::string& program, const std::string& script_file) {
  nlohmann::json script;
  try {
    script = nlohmann::json::parse(read_file(script_file));
  } catch (const nlohmann::json::exception& e) {
    std::cerr << program << ": " << script_file << ": " << e.what() << "\n";
    return false;
  }
  if (auto loaded = load_script(service, script); !loaded) {
    std::cerr << program << ": " << script_file << ": " << loaded.error() << "\n";
    return false;
  }
  return true;
}

int serve_until_stopped(ServiceDouble& service, std::ofstream& record, const std::string& program,
                        const std::string& record_file, const std::string& port_file,
                        const sigset_t& stop_signals, const std::vector<std::string>& more_lines) {
  if (!record_file.empty()) {
    record.open(record_file, std::ios::binary | std::ios::app);
    if (!record) {
      std::cerr << program << ": cannot open " << record_file << "\n";
      return 1;
    }
    // Set before the port is published, so a client that learns the port from here has its first
    // request recorded.
    service.set_request_observer([&record](const RecordedRequest& request) {
      // Bytes that aren't valid UTF-8 are replaced, since dump() would otherwise throw on them.
      record << request_to_json(request).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      record.flush();
    });
  }

  if (!port_file.empty()) {
    const std::filesystem::path target(port_file);
    // The temporary file sits beside the target, as port.tmp for port, so the rename stays on one
    // file system and a polling reader finds either no new file or the whole number.
    std::filesystem::path temp = target;
    temp += ".tmp";
    write_file(temp, std::to_string(service.port()) + "\n");
    std::error_code ec;
    std::filesystem::rename(temp, target, ec);
    if (ec) {
      std::cerr << program << ": cannot write " << port_file << ": " << ec.message() << "\n";
      return 1;
    }
  }
  std::cout << service.port() << "\n";
  for (const auto& line : more_lines) std::cout << line << "\n";
  std::cout << std::flush;

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}

}  // namespace qfh::test
