// The program's entry: one command-line mode, or the desktop application. The window
// shell is a module only the desktop path loads, so a command-line mode starts
// without the window's libraries.
#include <cstdio>

#include "base/cli_args.h"
#include "commands/dispatcher.h"
#include "context/ui_assets.h"
#include "main/desktop.h"
#include "main/mode_table.h"
#include "main/result_file.h"
#include "main/single_instance.h"
#include "platform/module_loader.h"
#include "platform/platform.h"
#include "updater/check.h"
#include "updater/startup.h"

namespace qfh {

namespace {

// The desktop module's entry, from beside this program (never the working folder
// or the loader's search path); a message and 101 when it cannot be loaded.
DesktopEntry desktop_entry() {
  auto program = platform::running_program_path();
  auto entry = program ? platform::load_module_symbol(program->parent_path() / kDesktopModuleName, kDesktopEntrySymbol)
                       : Result<void*>(std::unexpected(program.error()));
  if (!entry) {
    std::fprintf(stderr, "Quibb FrameHopper cannot open its window: the desktop module did not load: %s\n",
                 entry.error().c_str());
    platform::end_process_now(101);
  }
  return reinterpret_cast<DesktopEntry>(*entry);
}

}  // namespace

int app_main(int argc, char** argv) {
  const auto args = collect_cli_args(argc, argv);
  const auto selection = select_cli_mode(args);
  if (!selection) {
    // A second start only signals the running window: it needs no module of its own.
    if (claim_single_instance() == DesktopStart::ExitSignalled) return 0;
    const DesktopEntry run_desktop = desktop_entry();
    StartupSteps startup{
        .health_check = [](const AppHandleRef&, const std::filesystem::path& dir) {
          // The exit thread ends the process at once: no exit handlers or static
          // destructors while the loop and the pool threads still run.
          StartupEdges edges;
          edges.process_exit = platform::end_process_now;
          (void)startup_update_health_check(dir, edges);
        },
        .update_check = [](const std::filesystem::path& dir) { (void)update_check(dir); },
    };
    DesktopParts parts{embedded_ui_assets(), invoke_handler, std::move(startup)};
    return run_desktop(&parts);
  }

  // --availability writes its result after its value.
  const std::size_t result_position =
      selection->mode == CliMode::Availability ? selection->position + 1 : selection->position;
  const json reply = run_cli_mode(selection->mode, args, selection->position);
  if (!write_cli_result(args, result_position, reply)) return kExitResultNotWritten;
  return cli_exit_code(selection->mode, reply);
}

}  // namespace qfh

int main(int argc, char** argv) { return qfh::app_main(argc, argv); }
