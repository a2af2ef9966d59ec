// The desktop node with its web UI taken from a folder at run time (encoded as
// the build does) and two extra commands: probe_report, which appends its
// arguments as one JSON line to the report file, and probe_gpus_body {n}, which
// runs the gpus_public body n times in a row on the node's blocking pool and
// resolves with the microseconds of each run (the benchmark's body figure,
// taken where the command's own body runs).
//
//   shell-probe ASSET_DIR REPORT_FILE

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "commands/dispatcher.h"
#include "commands/pool.h"
#include "context/ui_encode.h"
#include "core/gpu.h"
#include "main/desktop.h"
#include "main/single_instance.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: shell-probe ASSET_DIR REPORT_FILE\n", stderr);
    return 2;
  }
  auto table = qfh::ui_asset_table_from_folder(argv[1]);
  if (!table) {
    std::fprintf(stderr, "shell-probe: %s\n", table.error().c_str());
    return 2;
  }
  if (qfh::claim_single_instance() == qfh::DesktopStart::ExitSignalled) return 0;
  const std::string report = argv[2];
  qfh::CommandHandler handler = [report](qfh::Invocation call) {
    if (call.name == "probe_report") {
      static std::mutex lock;
      std::lock_guard guard(lock);
      std::ofstream out(report, std::ios::app);
      out << qfh::reply_text(call.args) << "\n";
      out.flush();
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.name == "probe_gpus_body") {
      const int n = call.args.is_object() && call.args.value("n", 0) > 0 ? call.args.value("n", 0) : 100;
      const qfh::Responder responder = call.responder;
      auto spawned = qfh::spawn_blocking([responder, n](std::uint64_t) {
        nlohmann::json us = nlohmann::json::array();
        for (int i = 0; i < n; ++i) {
          const auto start = std::chrono::steady_clock::now();
          (void)qfh::gpus_public_blocking();
          us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        responder.resolve(us);
      });
      if (!spawned) responder.reject(spawned.error());
      return true;
    }
    return qfh::invoke_handler(std::move(call));
  };
  qfh::run_desktop_app(qfh::DesktopParts{std::move(*table), std::move(handler), {}});
}
