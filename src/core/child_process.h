#pragma once
// Child processes: wsl.exe location, short runs, runs under a time limit.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/platform.h"

namespace qfh {

struct ProcessOutput {
  std::string out;   // standard output bytes
  std::string err;   // standard error bytes
  int code = 0;
};

inline constexpr std::string_view kChildTimeoutCode = "python3_install_timeout";

// $SYSTEMROOT (untrimmed) or "C:\Windows", joined with System32 and wsl.exe.
std::filesystem::path wsl_exe_path();

// A console-less wsl.exe process description with no arguments yet.
platform::SpawnOptions wsl_command();

// Starts the child, reads both pipes on two threads and waits; no time limit.
Result<ProcessOutput> run_and_wait(const platform::SpawnOptions& options);

// As run_and_wait, polling every 200 ms; past the time-out the whole process group
// is killed, then waited for, and the result is "python3_install_timeout".
Result<ProcessOutput> run_with_timeout(const platform::SpawnOptions& options, int timeout_secs);

Result<ProcessOutput> run_wsl_with_timeout(const std::vector<std::string>& args, int timeout_secs);

// The taskkill arguments of a tree kill: "/PID", n, "/T", "/F".
std::vector<std::string> taskkill_args(pid_t pid);

std::string read_pipe_to_end(int fd);

// UTF-8 when no byte is 0, else UTF-16LE (a leading FF FE skipped).
std::string decode_wsl_output(std::string_view bytes);

}  // namespace qfh
