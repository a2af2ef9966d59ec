/*
 * Gives tests temporary folders, scoped environment variables, file helpers, child processes with
 * a time limit, and waits. A captured run is spawned, its pipes are drained and the child is
 * reaped, all against one deadline, and whatever is left at the deadline is killed. The bound's
 * witness runs a plain sleep beside the test and turns its lateness into extra time for a slow
 * machine. Process and lock checks rest on Linux's pidfd calls and /proc.
 */
#include "support/test_env.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qfh::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() / ("qfh-test-" + std::to_string(rd()));
    std::error_code ec;
    // Returns false for a name that exists, so another run's folder is not taken over; the next
    // attempt draws a new number.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // A destructor must not throw, so a failed removal is ignored.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before setenv can invalidate the pointer. An unset variable leaves previous_ empty,
  // which the destructor tells apart from one set to "".
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (previous_)
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// A missing or unreadable file gives "", which the /proc readers count on when a process ends
// under them. Reading to the end also suits /proc files, whose reported size is 0.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

fs::path source_dir() { return QFH_SOURCE_DIR; }
fs::path standins_dir() { return QFH_STANDINS_DIR; }
fs::path node_exe() { return QFH_EXE_PATH; }

namespace {

// This process's environment with the run's changes applied in order.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  // An entry "NAME=value" sets and "-NAME" removes; with {"A=1", "-A"} the later one wins and A is
  // absent.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& entry : changes) {
    const std::string name = entry[0] == '-' ? entry.substr(1) : entry.substr(0, entry.find('='));
    // The "=" belongs to the match, so a change to PATH leaves PATHEXT alone.
    std::erase_if(envs, [&](const std::string& s) { return s.starts_with(name + "="); });
    if (entry[0] != '-') envs.push_back(entry);
  }
  return envs;
}

// The pointers lead into the given strings, which must outlive the list unchanged. The closing
// null marks the end for posix_spawn.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// posix_spawn of the run: stdin from /dev/null, stdout and stderr to the given
// descriptors or, when -1, to /dev/null. Returns posix_spawn's code.
int spawn_run(pid_t& pid, const fs::path& program, const ProgramRun& run, int out_fd, int err_fd) {
  std::vector<std::string> envs = child_environment(run.env);
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), run.args.begin(), run.args.end());
  std::vector<char*> envp = c_strings(envs);
  std::vector<char*> argv = c_strings(argv_s);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 stays open across exec, while the pipe's own descriptors are closed
  // there by O_CLOEXEC.
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (err_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (run.cwd) posix_spawn_file_actions_addchdir_np(&actions, run.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new group whose id is its pid, so run_program can kill
  // the group by -pid.
  if (run.own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Reads both pipes to their end or to the deadline; false when the deadline came first.
bool drain_until(int out_fd, int err_fd, std::string& out, std::string& err,
                 std::chrono::steady_clock::time_point deadline) {
  // Both pipes are watched together: reading one to its end first could leave the child stuck on
  // the other once that is full. A descriptor set to -1 is ignored by poll and marks a finished
  // pipe.
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0)
        sinks[i]->append(buf, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        fds[i].fd = -1;
    }
  }
  return true;
}

// The status is filled for ended; running means the deadline came first; failed means waitpid gave
// an error.
enum class Reaped { ended, running, failed };

// Waits for the child to end, up to the deadline (its pidfd says when; without one,
// a short poll), and reaps it.
Reaped reap_until(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  Reaped outcome = Reaped::running;
  for (;;) {
    // Asked before the deadline is checked, so a child that has already ended counts as ended even
    // when time is up.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      outcome = Reaped::ended;
      break;
    }
    if (done < 0 && errno != EINTR) {
      outcome = Reaped::failed;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      struct pollfd ended = {pidfd, POLLIN, 0};
      (void)::poll(&ended, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return outcome;
}

}  // namespace

RunResult run_program(const fs::path& program, const ProgramRun& run) {
  const auto deadline = std::chrono::steady_clock::now() + run.limit;
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // With O_CLOEXEC a program started meanwhile by another thread does not inherit a write end and
  // hold the pipe open.
  if (run.capture && (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe failed");
  pid_t pid = -1;
  const int rc = spawn_run(pid, program, run, out_pipe[1], err_pipe[1]);
  // While this process holds a write end, the reads would not see the end of the output.
  for (int fd : {out_pipe[1], err_pipe[1]})
    if (fd >= 0) ::close(fd);
  RunResult result;
  if (rc != 0) {
    for (int fd : {out_pipe[0], err_pipe[0]})
      if (fd >= 0) ::close(fd);
    result.err = "spawn failed";
    return result;
  }
  // The end comes when the last writer closes, so a grandchild that keeps stdout open can use up
  // the limit after the child itself has ended.
  bool in_time = !run.capture || drain_until(out_pipe[0], err_pipe[0], result.out, result.err, deadline);
  for (int fd : {out_pipe[0], err_pipe[0]})
    if (fd >= 0) ::close(fd);
  int status = 0;
  if (in_time) {
    const Reaped reaped = reap_until(pid, status, deadline);
    if (reaped == Reaped::failed) return result;
    in_time = reaped == Reaped::ended;
  }
  // Output read so far stays in the result, with ended left unset. The wait after the kill keeps
  // the child from staying a zombie.
  if (!in_time) {
    ::kill(run.own_group ? -pid : pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
  }
  result.ended = true;
  // A death by signal gets the shell's code: SIGKILL, 9, gives 137.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The caller has to reap the returned child; limit and capture have no effect here.
pid_t start_program(const fs::path& program, const ProgramRun& run, std::string* error) {
  pid_t pid = -1;
  const int rc = spawn_run(pid, program, run, -1, -1);
  if (rc == 0) return pid;
  if (error) *error = std::strerror(rc);
  return -1;
}

namespace {
constexpr std::chrono::milliseconds kLeastSlack{1500};
}  // namespace

BoundWitness::BoundWitness(std::chrono::milliseconds bound) : bound_(bound) {
  // Adding 1000 and dropping the first digit keeps the leading zeros: 2050 ms gives "2" and
  // "1050", hence "2.050".
  const std::string seconds = std::to_string(bound.count() / 1000) + "." + std::to_string(1000 + bound.count() % 1000).substr(1);
  started_ = std::chrono::steady_clock::now();
  std::string error;
  ProgramRun run;
  run.args = {seconds};
  const pid_t pid = start_program("/bin/sleep", run, &error);
  if (pid < 0) throw std::runtime_error("the bound's witness did not start: " + error);
  // Not reaped before the reaper below: the descriptor names this child only.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Reaped at once, so the time it ended is not the time the test asks.
  reaper_ = std::thread([this, pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = std::chrono::steady_clock::now();
  });
}

BoundWitness::~BoundWitness() {
  if (reaper_.joinable()) {
    // Ends the sleep early so the join does not wait it out. The descriptor is used because the
    // reaper may have freed the pid for another process.
    if (pidfd_ >= 0) (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    reaper_.join();
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

// Waits for the sleep to end, and the join makes ended_ readable. With a bound of 2000 ms and an
// end after 2300, late is 300 and the slack 1500 + 600 = 2100 ms.
std::chrono::milliseconds BoundWitness::slack() {
  if (reaper_.joinable()) reaper_.join();
  const auto late = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - started_) - bound_,
                             std::chrono::milliseconds(0));
  return kLeastSlack + 2 * late;
}

std::chrono::milliseconds BoundWitness::slack_for(std::chrono::steady_clock::duration took) {
  // A time within the least slack needs no measurement, so the call returns without waiting for
  // the sleep.
  if (took < bound_ + kLeastSlack) return kLeastSlack;
  return slack();
}

int this_thread_id() { return static_cast<int>(::gettid()); }

// Takes the kernel's thread id, as this_thread_id() gives it. A futex sleep also covers condition
// variables, so true does not prove a mutex.
bool wait_blocked_on_lock(int thread_id, std::chrono::milliseconds limit) {
  const fs::path task = fs::path("/proc/self/task") / std::to_string(thread_id);
  return wait_until(
      [&] {
        // "S (sleeping)" in the status, and the number of the call it sleeps in first in `syscall`.
        std::istringstream stat(read_file(task / "stat"));
        std::string name_and_state;
        std::getline(stat, name_and_state);
        const auto close = name_and_state.rfind(')');
        if (close == std::string::npos || close + 2 >= name_and_state.size() || name_and_state[close + 2] != 'S')
          return false;
        long call = -1;
        std::istringstream(read_file(task / "syscall")) >> call;
        return call == SYS_futex || call == SYS_flock;
      },
      limit);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested again after the last sleep, so one met just then still gives true.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qfh::test
