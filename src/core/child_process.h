#pragma once
// Child processes: the one timed runner and the bound of every child.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"

namespace qfh {

struct ProcessOutput {
  std::string out;   // standard output bytes: the head kept, then any marker lines kept past it
  std::string err;   // standard error bytes, the same way
  int code = 0;
  std::uint64_t out_dropped = 0;  // bytes read past the kept head and dropped
  std::uint64_t err_dropped = 0;
};

// The code a timed run fails with at its limit unless the caller names its own.
inline constexpr std::string_view kChildTimeoutCode = "child_timeout";

// Each stream keeps this many bytes unless a bound says otherwise.
inline constexpr std::size_t kChildKeepBytes = 1024 * 1024;
// A short probe's answer is a few lines; anything longer is not its answer.
inline constexpr std::size_t kProbeKeepBytes = 64 * 1024;
// A render's log is kept whole up to several megabytes a stream.
inline constexpr std::size_t kRenderKeepBytes = 10 * 1024 * 1024;

// Every child program the node runs, with its bound.
enum class ChildStep {
  WindowsGpuQuery,   // nvidia-smi in Windows
  WslGpuQuery,       // nvidia-smi inside the distribution
  WslList,           // wsl.exe -l -v
  WslStatus,         // wsl.exe --status
  WslKernel,         // uname -r inside the distribution
  WslPathToLinux,    // wslpath -u
  BenchEnsure,       // the benchmark bootstrap's "ensure"
  BenchRun,          // the benchmark run itself (minutes)
  BenchBundle,       // packing the submission bundle
  BenchBundlePath,   // wslpath -w of a file of the run (the bundle, the kit's result)
  BenchHome,         // printenv HOME inside the distribution
  BlenderRender,     // a job's render (its limit comes from the caller)
  BlenderPkill,      // ending the job's Blender inside the distribution
  SignatureQuery,    // PowerShell's publisher-signature query
  WslTimedStep,      // run_wsl_with_timeout: the caller's time-out in seconds
};

struct ChildBound {
  ChildStep step;
  std::string_view name;
  std::chrono::seconds limit;
  std::size_t keep_bytes;    // per stream
  bool overflow_fails;       // output past keep_bytes ends the child and fails the step
};

// The one table of bounds.
inline constexpr ChildBound kChildBounds[] = {
    {ChildStep::WindowsGpuQuery, "nvidia-smi query", std::chrono::seconds(15), kProbeKeepBytes, true},
    {ChildStep::WslGpuQuery, "nvidia-smi in WSL", std::chrono::seconds(30), kProbeKeepBytes, true},
    {ChildStep::WslList, "wsl -l -v", std::chrono::seconds(30), kProbeKeepBytes, true},
    {ChildStep::WslStatus, "wsl --status", std::chrono::seconds(30), kProbeKeepBytes, true},
    {ChildStep::WslKernel, "uname -r in WSL", std::chrono::seconds(30), kProbeKeepBytes, true},
    {ChildStep::WslPathToLinux, "wslpath -u", std::chrono::seconds(30), kProbeKeepBytes, true},
    {ChildStep::BenchEnsure, "bench ensure", std::chrono::seconds(1800), kChildKeepBytes, false},
    {ChildStep::BenchRun, "bench run", std::chrono::seconds(3600), kChildKeepBytes, false},
    {ChildStep::BenchBundle, "bench bundle", std::chrono::seconds(600), kChildKeepBytes, false},
    {ChildStep::BenchBundlePath, "wslpath -w of a run file", std::chrono::seconds(30), kProbeKeepBytes, true},
    {ChildStep::BenchHome, "HOME in WSL", std::chrono::seconds(30), kProbeKeepBytes, true},
    {ChildStep::BlenderRender, "Blender render", std::chrono::seconds(600), kRenderKeepBytes, false},
    {ChildStep::BlenderPkill, "pkill of Blender", std::chrono::seconds(30), kProbeKeepBytes, false},
    {ChildStep::SignatureQuery, "signature query", std::chrono::seconds(30), kProbeKeepBytes, true},
    {ChildStep::WslTimedStep, "timed wsl.exe step", std::chrono::seconds(0), kChildKeepBytes, false},
};

// Every lock wait is bounded too, and then fails with its code, nothing written.
// "state-files.lock": held only for local file work, so a few seconds.
inline constexpr std::chrono::milliseconds kStateLockWait = std::chrono::seconds(5);
inline constexpr std::string_view kStateLockBusy = "state_lock_busy";
inline constexpr std::string_view kStateLockUnusable = "state_lock_unusable";
// "credential-renew.lock": held across the renewal's request and the store of its
// answer, so the request's own time-out (kRenewTimeoutSecs of identity/renewal.h)
// and the state lock's bound for the store.
inline constexpr std::chrono::milliseconds kRenewLockWait = std::chrono::seconds(15) + kStateLockWait;

constexpr const ChildBound& child_bound(ChildStep step) {
  for (const ChildBound& bound : kChildBounds)
    if (bound.step == step) return bound;
  return kChildBounds[std::size(kChildBounds) - 1];
}

// What a timed run does at its limit: the whole process group is killed while the
// child still lives, the child is reaped, `after_kill` runs (with the child's pid),
// the pipes are closed unread, and the run fails with `code`.
struct TimeoutPolicy {
  std::chrono::milliseconds limit{0};
  std::string code = std::string(kChildTimeoutCode);
  std::function<void(pid_t pid)> after_kill;
  // Told the child's pid (its process group's id) once it runs, before any output is read.
  std::function<void(pid_t pid)> on_start;
  // Bytes of each stream kept; the rest is read, counted and dropped.
  std::size_t keep_bytes = kChildKeepBytes;
  // Output past keep_bytes kills the group at once and fails the run with `code`.
  bool overflow_fails = false;
  // Sees every line of both streams (1 stdout, 2 stderr; the line without its
  // "\n"; lines longer than 4 KiB only as their start). A line past the kept head
  // for which it answers true is kept after the head (at most 64 lines a stream).
  std::function<bool(int stream, std::string_view line)> scan_line;
  // Sees every byte of both streams as it is read (1 stdout, 2 stderr), kept or not.
  std::function<void(int stream, std::string_view bytes)> on_output;
};

// The policy of a step: its limit, cap and overflow rule from the table, and `code`.
TimeoutPolicy child_policy(ChildStep step, std::string_view code);

// Runs the child to its end under the policy, reading both pipes and watching the
// child in one poll loop on the calling thread. The child's end is noticed at once;
// the limit is checked at least every 200 ms. The child is killed (SIGKILL) if the
// node dies first. Once the child has ended, output still arriving from processes
// that kept its pipes is read for at most a short grace; then the rest of its group
// is killed and the pipes closed, and the result stands.
Result<ProcessOutput> run_with_timeout(const platform::SpawnOptions& options, const TimeoutPolicy& policy);

// The policy above with the limit in whole seconds and `timeout_code`.
Result<ProcessOutput> run_with_timeout(const platform::SpawnOptions& options, int timeout_secs,
                                       std::string_view timeout_code = kChildTimeoutCode);

// The taskkill arguments of a tree kill: "/PID", n, "/T", "/F".
std::vector<std::string> taskkill_args(pid_t pid);

// For tests: every step's limit is at most `limit` while set (nullopt: the table).
void cap_child_limits_for_tests(std::optional<std::chrono::milliseconds> limit);

}  // namespace qfh
