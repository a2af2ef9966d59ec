/*
 * Copies argv into owned strings; a null entry becomes "" and argc of zero or less gives an empty
 * list.
 */
#include "base/cli_args.h"

namespace qfh {

std::vector<std::string> collect_cli_args(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return args;
}

}  // namespace qfh
