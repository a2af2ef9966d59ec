// The service double with the stateful worker model, as a process.
//
//   worker-double [--port-file F] [--record F] [--script F] [--pairing-ttl SECS] [--discard-bodies]
//     Serves on 127.0.0.1 (port 0); prints the port on its first output line (and
//     writes it to the port file, atomically), then serves until SIGTERM or SIGINT.
//     --script queues scripted replies in front of the model, --record appends each
//     request to a file as one JSON line. --discard-bodies reads request bodies and
//     drops them (only their size is recorded), for large uploads; routes then see
//     an empty body.
//   worker-double --control ORIGIN approve [CODE] [--display TEXT]
//   worker-double --control ORIGIN expire CODE
//   worker-double --control ORIGIN state
//     Sends one control request to a running double and prints the JSON answer;
//     exit code 0 for a 200 answer, else 1.

#include <pthread.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/http.h"
#include "support/double_program.h"
#include "support/service_double.h"
#include "support/test_env.h"
#include "support/worker_model.h"

namespace {

using nlohmann::json;

int usage() {
  std::cerr
      << "usage: worker-double [--port-file F] [--record F] [--script F] [--pairing-ttl SECS] [--discard-bodies]\n"
         "       worker-double --control ORIGIN (approve [CODE] [--display TEXT] | expire CODE | state)\n";
  return 2;
}

int run_control(const std::vector<std::string>& args) {
  // args: ORIGIN ACTION [...]
  if (args.size() < 2) return usage();
  const std::string& origin = args[0];
  const std::string& action = args[1];
  qfh::HttpRequest request;
  request.timeout_secs = 10;
  json body = json::object();
  if (action == "state") {
    request.method = "GET";
  } else if (action == "approve" || action == "expire") {
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--display" && i + 1 < args.size())
        body["account_display"] = args[++i];
      else if (!body.contains("pairing_code"))
        body["pairing_code"] = args[i];
      else
        return usage();
    }
    if (action == "expire" && !body.contains("pairing_code")) return usage();
    request.headers = {{"content-type", "application/json"}};
    request.body = body.dump();
  } else {
    return usage();
  }
  request.url = origin + std::string(qfh::test::kControlPrefix) + action;
  auto response = qfh::http_send(request);
  if (!response) {
    std::cerr << "worker-double: " << response.error() << "\n";
    return 1;
  }
  std::cout << response->body << std::endl;
  return response->status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--control") return run_control({args.begin() + 1, args.end()});

  std::string port_file, record_file, script_file;
  qfh::test::WorkerModel::Options options;
  qfh::test::ServiceDouble::Options service_options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--discard-bodies") {
      service_options.discard_bodies = true;
      continue;
    }
    if (i + 1 >= args.size()) return usage();
    if (args[i] == "--port-file") {
      port_file = args[++i];
    } else if (args[i] == "--record") {
      record_file = args[++i];
    } else if (args[i] == "--script") {
      script_file = args[++i];
    } else if (args[i] == "--pairing-ttl") {
      try {
        options.pairing_ttl_secs = std::stoull(args[++i]);
      } catch (const std::exception&) {
        return usage();
      }
    } else {
      return usage();
    }
  }

  // Block the stop signals before any thread starts, so only sigwait sees them.
  const sigset_t stop_signals = qfh::test::block_stop_signals();

  // Declared before the double, so both outlive its serving threads.
  std::ofstream record;
  qfh::test::WorkerModel model(options);
  qfh::test::ServiceDouble service(service_options);
  model.attach(service);

  if (!script_file.empty() && !qfh::test::load_script_file(service, "worker-double", script_file)) return 1;
  return qfh::test::serve_until_stopped(service, record, "worker-double", record_file, port_file, stop_signals);
}
