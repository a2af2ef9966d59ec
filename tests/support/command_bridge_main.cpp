// The embedded web UI with its commands answered by the node's own handler:
//
//   command-bridge [--record F] [--scenario default|no_gpu|restart_pending]
//                  [--pair] [--qualified] [--seed-runtime]
//     Serves the assets as asset-server does, and POST /__invoke {cmd, args}
//     through invoke_handler with a windowless application handle; the window's
//     built-ins come from a recording fake window (GET /__window shows it).
//     The stand-ins run the scenario in a fresh sandbox whose data folder is
//     QUIBB_FH_DATA_DIR; --qualified writes a paired node qualified on the
//     stand-ins' GPU there (with a credential of its own, which no service
//     knows, unless --pair first pairs it with the service, which must be a
//     worker-double: the bridge approves the code there), --seed-runtime a ready
//     Blender runtime. The service is QUIBB_API_BASE, as the caller set it.
//     Prints the port on its first output line and the data folder on the
//     second, then serves until SIGTERM or SIGINT.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "context/ui_assets.h"
#include "core/http.h"
#include "support/double_program.h"
#include "support/onboarding_fixtures.h"
#include "support/runtime_fixtures.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/ui_serving.h"
#include "support/worker_model.h"
#include "support/worker_model_credentials.h"

namespace {

int usage() {
  std::cerr << "usage: command-bridge [--record FILE] [--scenario default|no_gpu|restart_pending]"
               " [--pair] [--qualified] [--seed-runtime]\n";
  return 2;
}

// Pairs the data folder with the worker-double at QUIBB_API_BASE, approving the
// code there as its owner would; the stored identity.
qfh::Result<nlohmann::json> pair_with_double(const std::filesystem::path& data_dir) {
  const char* origin = std::getenv("QUIBB_API_BASE");
  if (origin == nullptr || *origin == '\0') return qfh::fail("QUIBB_API_BASE is not set");
  return qfh::test::pair_node_with(data_dir, [&]() -> qfh::Status {
    qfh::HttpRequest request;
    request.url = std::string(origin) + std::string(qfh::test::kControlPrefix) + "approve";
    request.headers = {{"content-type", "application/json"}};
    request.body = "{}";
    request.timeout_secs = 10;
    auto response = qfh::http_send(request);
    if (!response) return qfh::fail(response.error());
    if (response->status != 200) return qfh::fail("approve refused: " + response->body);
    return {};
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string record_file;
  std::string scenario_name = "default";
  bool pair = false;
  bool qualified = false;
  bool seed = false;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--record" && i + 1 < args.size())
      record_file = args[++i];
    else if (args[i] == "--scenario" && i + 1 < args.size())
      scenario_name = args[++i];
    else if (args[i] == "--pair")
      pair = true;
    else if (args[i] == "--qualified")
      qualified = true;
    else if (args[i] == "--seed-runtime")
      seed = true;
    else
      return usage();
  }
  qfh::test::Scenario scenario;
  if (scenario_name == "no_gpu")
    scenario.no_gpu();
  else if (scenario_name == "restart_pending")  // a WSL install waiting for the restart
    scenario.wsl_not_installed().restart_pending();
  else if (scenario_name != "default")
    return usage();

  // The environment is set before any thread starts.
  const sigset_t stop_signals = qfh::test::block_stop_signals();
  qfh::test::StandinEnv standins(scenario);
  const auto data_dir = standins.data_dir();
  qfh::test::ScopedEnv data_env("QUIBB_FH_DATA_DIR", data_dir.string());
  nlohmann::json identity = qfh::test::fixture_identity();
  if (pair) {
    auto paired = pair_with_double(data_dir);
    if (!paired) {
      std::cerr << "command-bridge: pairing failed: " << paired.error() << "\n";
      return 1;
    }
    // The identity as paired, bound to the stand-ins' GPU and the fixture's qualification.
    identity = *paired;
    identity["gpu_uuid"] = qfh::test::Scenario::default_gpu().uuid;
    identity["fqual_ref"] = qfh::test::kFixtureFqualRef;
  }
  if (qualified) qfh::test::write_qualified_node(data_dir, identity);
  if (seed) qfh::test::seed_runtime(data_dir);
  const auto pipes = standins.root() / "bridge-pipes";
  std::filesystem::create_directories(pipes);

  std::ofstream record;
  qfh::test::ServiceDouble service;
  auto app = qfh::test::windowless_app(data_dir);
  service.add_handler(qfh::test::command_bridge_handler(app, std::make_shared<qfh::test::FakeWindow>(460, 600), pipes));
  service.add_handler(qfh::test::ui_asset_handler(qfh::embedded_ui_assets()));
  service.set_default_reply(qfh::test::Reply::text(404, "not found"));
  const int code = qfh::test::serve_until_stopped(service, record, "command-bridge", record_file, "", stop_signals,
                                                  {data_dir.string()});
  // A command still running would hold its connection open: end here, without
  // waiting for it, and remove the sandbox by hand.
  std::error_code ec;
  std::filesystem::remove_all(standins.root(), ec);
  std::fflush(nullptr);
  ::_exit(code);
}
