#pragma once
// Completing an unpacked runtime: its library files, and the wsl.exe argument lists
// and output rules of the chmod, "--version" and ldd steps.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qfh {

// Writes the embedded libSM and libICE payloads into <root>/lib, then checks them.
Status install_runtime_libs(const std::filesystem::path& root);
Status write_runtime_libs(const std::filesystem::path& root, std::string_view libsm, std::string_view libice);

// "runtime_hash_mismatch:lib/<file name>".
std::string lib_hash_mismatch_code(std::string_view file_name);

std::vector<std::string> chmod_args(const std::string& distro, const std::vector<std::string>& paths);
std::vector<std::string> version_check_args(const std::string& distro, const std::string& lib_dir,
                                            const std::string& binary);
std::vector<std::string> ldd_check_args(const std::string& distro, const std::string& lib_dir,
                                        const std::string& binary);
std::vector<std::string> extract_args(const std::string& distro, const std::string& archive,
                                      const std::string& into);

bool version_output_matches(bool exit_ok, std::string_view out, std::string_view err,
                            std::string_view expected);
// "missing_shared_library:<name>", "version_permission_denied", "version_exec_format"
// or "version_check_failed".
std::string classify_version_failure(std::string_view out, std::string_view err);
std::size_t count_missing_libraries(std::string_view out, std::string_view err);

// Walks the lines of a text; each call to next_missing_library consumes lines
// up to and including the next one that names a missing library.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text);
  std::optional<std::string> next_line();

 private:
  std::string text_;
  std::size_t pos_ = 0;
  bool done_ = false;
};
std::optional<std::string> next_missing_library(LineCursor& lines);

}  // namespace qfh
