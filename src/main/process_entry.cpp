// The program's entry: one command-line mode, or the desktop application. Only the
// program links the window shell; the libraries and tests stay free of it.
#include "commands/dispatcher.h"
#include "context/ui_assets.h"
#include "core/cli_args.h"
#include "main/app_main.h"
#include "main/cli_modes.h"
#include "main/desktop.h"
#include "main/single_instance.h"
#include "platform/platform.h"
#include "updater/check.h"
#include "updater/startup.h"

namespace qfh {

int app_main(int argc, char** argv) {
  const auto args = collect_cli_args(argc, argv);
  const auto selection = select_cli_mode(args);
  if (!selection) {
    if (claim_single_instance() == DesktopStart::ExitSignalled) return 0;
    StartupSteps startup{
        .health_check = [](const AppHandleRef&, const std::filesystem::path& dir) {
          // The exit thread ends the process at once: no exit handlers or static
          // destructors while the loop and the pool threads still run.
          StartupSeams seams;
          seams.process_exit = platform::end_process_now;
          (void)startup_update_health_check(dir, seams);
        },
        .update_check = [](const std::filesystem::path& dir) { (void)update_check(dir); },
    };
    run_desktop_app(DesktopParts{embedded_ui_assets(), invoke_handler, std::move(startup)});
  }

  // --availability writes its result after its value.
  const std::size_t result_position =
      selection->mode == CliMode::Availability ? selection->position + 1 : selection->position;
  const json reply = run_cli_mode(selection->mode, args, selection->position);
  write_cli_result(args, result_position, reply);
  return cli_exit_code(selection->mode, reply);
}

}  // namespace qfh

int main(int argc, char** argv) { return qfh::app_main(argc, argv); }
