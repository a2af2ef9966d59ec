// The embedded web UI on loopback, as the window's scheme serves it:
//
//   asset-server [--record F]
//     Serves the program's linked asset table by exact key (decoded per
//     request, the shell's content types), 404 for anything else. Prints the
//     port on its first output line, then serves until SIGTERM or SIGINT.
//     --record appends each request to a file as one JSON line.

#include <iostream>
#include <string>
#include <vector>

#include "context/ui_assets.h"
#include "support/double_program.h"
#include "support/ui_serving.h"

int main(int argc, char** argv) {
  std::string record_file;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--record" && i + 1 < args.size()) {
      record_file = args[++i];
    } else {
      std::cerr << "usage: asset-server [--record FILE]\n";
      return 2;
    }
  }
  const sigset_t stop_signals = qfh::test::block_stop_signals();
  std::ofstream record;
  qfh::test::ServiceDouble service;
  service.add_handler(qfh::test::ui_asset_handler(qfh::embedded_ui_assets()));
  service.set_default_reply(qfh::test::Reply::text(404, "not found"));
  return qfh::test::serve_until_stopped(service, record, "asset-server", record_file, "", stop_signals);
}
