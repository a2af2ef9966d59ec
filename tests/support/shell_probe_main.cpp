// The desktop node with its web UI taken from a folder at run time (encoded as
// the build does) and one extra command, probe_report, which appends its
// arguments as one JSON line to the report file.
//
//   shell-probe ASSET_DIR REPORT_FILE

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "commands/dispatcher.h"
#include "context/ui_encode.h"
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
    return qfh::invoke_handler(std::move(call));
  };
  qfh::run_desktop_app(qfh::DesktopParts{std::move(*table), std::move(handler), {}});
}
