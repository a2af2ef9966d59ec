// The program's command-line entry linked without the window shell: the same
// modes, result file and exit codes, and no desktop path. bench_cli_startup times
// the program against it.
#include "base/cli_args.h"
#include "main/mode_table.h"
#include "main/result_file.h"

int main(int argc, char** argv) {
  const auto args = qfh::collect_cli_args(argc, argv);
  const auto selection = qfh::select_cli_mode(args);
  if (!selection) return 101;
  const std::size_t result_position =
      selection->mode == qfh::CliMode::Availability ? selection->position + 1 : selection->position;
  const qfh::json reply = qfh::run_cli_mode(selection->mode, args, selection->position);
  qfh::write_cli_result(args, result_position, reply);
  return qfh::cli_exit_code(selection->mode, reply);
}
