#pragma once
// The OS seam's loader of shared modules (dlopen on Linux); posix.cpp is its Linux side.

#include <filesystem>
#include <string_view>

#include "platform/platform.h"

namespace qfh::platform {

// Loads the shared module at `path` with every symbol bound at once (its libraries
// join the program's global scope) and returns the address of its `symbol`. The
// path must be absolute: nothing is looked for in the working folder or on the
// loader's search path. The module stays loaded until the process ends. Error text
// (the loader's message) when it cannot be loaded or has no such symbol.
Result<void*> load_module_symbol(const std::filesystem::path& path, const char* symbol);

// The text of a refused relative module path.
inline constexpr std::string_view kModulePathNotAbsolute = "module path is not absolute";

}  // namespace qfh::platform
