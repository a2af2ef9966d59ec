#pragma once

#include <string>
#include <vector>

namespace qfh {

// The process arguments as texts, element 0 the program.
std::vector<std::string> collect_cli_args(int argc, char** argv);

}  // namespace qfh
