#pragma once
// Helpers every test layer shares: temporary folders, environment guards, paths.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace qfh::test {

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the guard's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

std::filesystem::path source_dir();
std::filesystem::path standins_dir();
std::filesystem::path node_exe();

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
  bool ended = false;  // false: not started, or still running at its limit and killed
};

// One run of a program: its arguments, its environment as changes to this process's
// ("NAME=value" sets, "-NAME" unsets, in order, so a later entry wins), its working
// folder (this process's when unset) and the bound on the whole run.
struct ProgramRun {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::optional<std::filesystem::path> cwd;
  std::chrono::milliseconds limit = std::chrono::minutes(8);
  bool own_group = false;  // a process group of its own, which the limit kills whole
  bool capture = true;     // false: stdout and stderr go to /dev/null
};

// Runs the program with stdin from /dev/null and waits for it; past the limit it is
// killed (its group with `own_group`) and the result has ended false and code -1.
RunResult run_program(const std::filesystem::path& program, const ProgramRun& run);
inline RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {},
                             const std::optional<std::filesystem::path>& cwd = std::nullopt) {
  return run_program(program, ProgramRun{.args = args, .env = env, .cwd = cwd});
}

// Starts the program without waiting for it, stdin, stdout and stderr on /dev/null;
// the process id, or -1 with the reason in `error`. The caller reaps it.
pid_t start_program(const std::filesystem::path& program, const ProgramRun& run,
                    std::string* error = nullptr);

// How far past its own bound a bounded wait may end on a loaded machine, where a
// stand-in's Python start alone takes seconds. What the tests bound holds on for 30 s
// or more (a hang, a stall, a sleeping survivor), so a wait that was not bounded still
// overruns bound + slack.
inline constexpr std::chrono::seconds kLoadedSlack{10};

// A plain child that sleeps `bound`, started beside a bounded call: how late it ends is
// how late this machine runs at this moment. `slack()` waits for it and gives how far past
// its bound the call may end: a second and a half plus twice the witness's lateness, so a
// busy machine widens it and a bound kept a few seconds late still fails. `slack_for` is
// the same for a call that took `took`, waiting for the witness only when the call ran
// past the least slack (a call that ended early costs no wait). A witness not waited for
// is ended with the object.
class BoundWitness {
 public:
  explicit BoundWitness(std::chrono::milliseconds bound);
  ~BoundWitness();
  BoundWitness(const BoundWitness&) = delete;
  BoundWitness& operator=(const BoundWitness&) = delete;

  std::chrono::milliseconds slack();
  std::chrono::milliseconds slack_for(std::chrono::steady_clock::duration took);

 private:
  std::chrono::milliseconds bound_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point ended_;
  int pidfd_ = -1;
  std::thread reaper_;
};

// Polls `done` until it holds or `limit` passes; true when it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::minutes(2));

// The id of the calling thread, for `wait_blocked_on_lock`.
int this_thread_id();

// Waits until the thread of this process sleeps in a lock call (a futex, which a
// mutex uses, or flock); true when it did. A thread seen there has not got past
// the lock it waits for.
bool wait_blocked_on_lock(int thread_id, std::chrono::milliseconds limit = std::chrono::minutes(2));

}  // namespace qfh::test
