#pragma once
// Child processes: wsl.exe location, short runs, runs under a time limit.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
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

// What a timed run does at its limit: the whole process group is killed while the
// child still lives, the child is waited for, `after_kill` runs (with the child's
// pid), and the run fails with `code`. The pipe readers are joined first, or
// detached and their bytes dropped when a process outside the group may still
// hold the pipes.
struct TimeoutPolicy {
  std::chrono::milliseconds limit{0};
  std::string code = std::string(kChildTimeoutCode);
  std::function<void(pid_t pid)> after_kill;
  bool join_readers_on_timeout = true;
};

// As run_and_wait under the policy's limit. The child's end is noticed at once
// (the wait never sleeps past it); the limit is checked at least every 200 ms.
Result<ProcessOutput> run_with_timeout(const platform::SpawnOptions& options, const TimeoutPolicy& policy);

// The policy above with the limit in whole seconds and "python3_install_timeout".
Result<ProcessOutput> run_with_timeout(const platform::SpawnOptions& options, int timeout_secs);

Result<ProcessOutput> run_wsl_with_timeout(const std::vector<std::string>& args, int timeout_secs);

// The taskkill arguments of a tree kill: "/PID", n, "/T", "/F".
std::vector<std::string> taskkill_args(pid_t pid);

std::string read_pipe_to_end(int fd);

// UTF-8 when no byte is 0, else UTF-16LE (a leading FF FE skipped).
std::string decode_wsl_output(std::string_view bytes);

}  // namespace qfh
