// POSIX side of the platform seam.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <sys/wait.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/module_loader.h"
#include "platform/platform.h"

extern char** environ;

namespace qfh::platform {

namespace fs = std::filesystem;

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int exit_code_from_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// argv and envp as the C arrays execve wants; the strings live in the holder.
struct SpawnArrays {
  std::vector<std::string> strings_argv;
  std::vector<std::string> strings_env;
  std::vector<char*> argv;
  std::vector<char*> envp;

  explicit SpawnArrays(const SpawnOptions& o) {
    strings_argv.push_back(o.program.string());
    strings_argv.insert(strings_argv.end(), o.args.begin(), o.args.end());
    for (auto& s : strings_argv) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& extra : o.extra_env) {
        auto eq = extra.find('=');
        if (eq != std::string::npos && entry.starts_with(std::string_view(extra).substr(0, eq + 1))) replaced = true;
      }
      if (!replaced) strings_env.emplace_back(entry);
    }
    strings_env.insert(strings_env.end(), o.extra_env.begin(), o.extra_env.end());
    for (auto& s : strings_env) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

bool has_slash(const fs::path& p) { return p.string().find('/') != std::string::npos; }

// The file to exec for the program, found in the parent before any child is made
// (a child that cannot exec would end inside this process's address space, which
// costs far more than the search in a large process). A path with a slash must be
// absolute. A bare name is searched in PATH's folders in order, as execvp does,
// except that empty and relative folders (the working folder) are passed over; a
// folder that holds the name only as something not executable gives EACCES unless
// a later folder holds it executable.
Result<std::string> resolve_program(const fs::path& program) {
  if (has_slash(program)) {
    if (!program.is_absolute()) return std::unexpected(std::string(kProgramPathNotAbsolute));
    return program.string();
  }
  const std::string name = program.string();
  if (name.empty()) return std::unexpected(os_message(ENOENT));
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/bin:/usr/bin";
  bool denied = false;
  for (;;) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate(folder);
      candidate += '/';
      candidate += name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        denied = true;
      } else if (errno == EACCES) {
        denied = true;
      }
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::unexpected(os_message(denied ? EACCES : ENOENT));
}

// What the new child does before its exec; filled in by the parent, read by the
// child, which shares the parent's memory until the exec (clone with CLONE_VM and
// CLONE_VFORK, the way posix_spawn starts children). The child writes only `error`.
struct ChildStart {
  const char* file = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int out_fd = -1;  // write ends for stdout and stderr; -1: /dev/null
  int err_fd = -1;
  bool new_session = false;
  bool die_with_parent = false;
  pid_t parent = 0;
  int error = 0;  // errno of the step that failed in the child
};

// Puts `fd` at `target` with close-on-exec cleared (dup2 alone keeps the flag
// when both are the same descriptor).
bool place_fd(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// Runs in the child on its own small stack; only async-signal-safe calls.
__attribute__((no_sanitize("address", "undefined"))) int child_main(void* data) {
  auto* start = static_cast<ChildStart*>(data);
  // Every signal to its default, then the mask the parent blocked cleared.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  if (start->new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) {
    start->error = errno;
    ::_exit(127);
  }
  if (start->die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      start->error = errno;
      ::_exit(127);
    }
    // The parent may have died before the request took hold.
    if (::getppid() != start->parent) {
      start->error = ESRCH;
      ::_exit(127);
    }
  }
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0 || !place_fd(null_fd, 0) || !place_fd(start->out_fd >= 0 ? start->out_fd : null_fd, 1) ||
      !place_fd(start->err_fd >= 0 ? start->err_fd : null_fd, 2)) {
    start->error = errno;
    ::_exit(127);
  }
  if (null_fd > 2) ::close(null_fd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(start->file, start->argv, start->envp);
  start->error = errno;
  ::_exit(127);
}

// Starts the child described by `start` and waits until it has exec'd or failed.
// Returns its pid, or the OS message of the step that failed (the failed child reaped).
Result<pid_t> start_child(ChildStart& start) {
  constexpr std::size_t kStackBytes = 256 * 1024;
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(os_message(errno));
  start.parent = ::getpid();
  start.error = 0;
  // No handler of this process may run in the child while it shares the memory.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid =
      ::clone(child_main, static_cast<char*>(stack) + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kStackBytes);
  if (pid < 0) return std::unexpected(os_message(clone_errno));
  if (start.error != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_message(start.error));
  }
  return pid;
}

}  // namespace

void prefer_huge_pages(char* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (size < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

bool is_valid_utf8(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string os_message(int err) {
  return std::system_category().message(err);
}

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string value(v);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

Result<fs::path> roaming_app_data_dir() {
  if (auto v = env_utf8("APPDATA"); v && !v->empty()) return fs::path(*v);
  if (auto v = env_utf8("XDG_DATA_HOME"); v && !v->empty()) return fs::path(*v);
  if (auto home = env_utf8("HOME"); home && !home->empty()) return fs::path(*home) / ".local" / "share";
  return std::unexpected(std::string("application data folder not found: HOME is not set"));
}

Result<fs::path> local_app_data_dir() {
  if (auto v = env_utf8("LOCALAPPDATA"); v && !v->empty()) return fs::path(*v);
  if (auto v = env_utf8("XDG_DATA_HOME"); v && !v->empty()) return fs::path(*v);
  if (auto home = env_utf8("HOME"); home && !home->empty()) return fs::path(*home) / ".local" / "share";
  return std::unexpected(std::string("local application data folder not found: HOME is not set"));
}

Result<fs::path> running_program_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

std::expected<int, int> create_fresh_file_errno(const fs::path& path, bool owner_only) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // A folder at the name stays and makes the create below fail.
    if (errno != EISDIR && errno != EPERM) return std::unexpected(errno);
  }
  const mode_t mode = owner_only ? 0600 : 0666;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  if (owner_only && ::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

Result<int> create_fresh_file(const fs::path& path, bool owner_only) {
  auto fd = create_fresh_file_errno(path, owner_only);
  if (!fd) return std::unexpected(os_message(fd.error()));
  return *fd;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { close_fd(fd_); }  // closing the last descriptor releases the lock

namespace {

void lock_wait_wake(int) {}

// The signal that ends a lock wait at its bound: a handler that does nothing, set
// without SA_RESTART, so that the blocked flock returns EINTR.
int lock_wait_signal() {
  static const int signal_number = [] {
    const int sig = SIGRTMAX - 3;
    struct sigaction action {};
    action.sa_handler = lock_wait_wake;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    return sig;
  }();
  return signal_number;
}

// Blocks in flock until the lock is this caller's or the deadline passes: a timer
// of this thread interrupts the wait at the deadline, and again every 20 ms after
// it in case its first signal came before the call.
Result<void> flock_until(int fd, std::chrono::steady_clock::time_point deadline) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(os_message(errno));
  const int sig = lock_wait_signal();
  sigevent event {};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = sig;
  event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
  timer_t timer {};
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return std::unexpected(os_message(errno));
  sigset_t wake, saved;
  sigemptyset(&wake);
  sigaddset(&wake, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &wake, &saved);
  const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
  itimerspec when {};
  when.it_value.tv_sec = secs.count();
  when.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count();
  when.it_interval.tv_nsec = 20'000'000;
  ::timer_settime(timer, 0, &when, nullptr);
  Result<void> outcome;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      outcome = std::unexpected(os_message(errno));
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome = std::unexpected(std::string(kLockBusy));
      break;
    }
  }
  ::timer_delete(timer);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return outcome;
}

}  // namespace

Result<FileLock> lock_file_exclusive(const fs::path& path, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // A few rounds: the file may be removed or replaced between the open and the lock.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0 && errno == ELOOP) {
      // A link is never a lock file anyone holds: remove it and create the file.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_message(errno));
      continue;
    }
    if (fd < 0 && errno == EROFS) return std::unexpected(std::string(kLockReadOnly));
    if (fd < 0 && (errno == ENOSPC || errno == EDQUOT)) return std::unexpected(std::string(kLockNoSpace));
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
      // No file: the folder refuses the new one. Else the file is another's.
      struct stat named {};
      const bool absent = ::lstat(path.c_str(), &named) != 0 && errno == ENOENT;
      return std::unexpected(std::string(absent ? kLockReadOnly : kLockUnusable));
    }
    // A folder at the name, or a FIFO without a reader.
    if (fd < 0 && (errno == EISDIR || errno == ENXIO)) return std::unexpected(std::string(kLockUnusable));
    if (fd < 0) return std::unexpected(os_message(errno));
    FileLock lock(fd);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return std::unexpected(os_message(errno));
    if (!S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) return std::unexpected(std::string(kLockUnusable));
    if (Result<void> held = flock_until(fd, deadline); !held) return std::unexpected(held.error());
    // Still the file at the name: else a later caller locks another file; start again.
    struct stat named {};
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
      return lock;
  }
  return std::unexpected(os_message(EAGAIN));
}

Result<void> restrict_to_owner(const fs::path& path) {
  // On the opened file, never by name: a link at the name is refused, not followed,
  // and a FIFO opens without waiting.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_message(errno));
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (::fchmod(fd, 0600) != 0) {
    err = errno;
  }
  ::close(fd);
  if (err != 0) return std::unexpected(os_message(err));
  return {};
}

Result<std::uint64_t> disk_free_bytes(const fs::path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(os_message(errno));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// ---- Child -------------------------------------------------------------------

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    close_fd(out_fd_);
    close_fd(err_fd_);
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

Child::~Child() {
  close_fd(out_fd_);
  close_fd(err_fd_);
}

int Child::take_stdout_fd() { return std::exchange(out_fd_, -1); }
int Child::take_stderr_fd() { return std::exchange(err_fd_, -1); }

Result<std::optional<int>> Child::try_wait() {
  if (pid_ <= 0) return std::unexpected(std::string("no child process"));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(os_message(errno));
  if (r == 0) return std::optional<int>{};
  reaped_ = true;
  return std::optional<int>{exit_code_from_status(status)};
}

Result<std::optional<int>> Child::ended() {
  if (pid_ <= 0) return std::unexpected(std::string("no child process"));
  if (reaped_) return try_wait();
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(os_message(errno));
  if (info.si_pid == 0) return std::optional<int>{};
  if (info.si_code == CLD_EXITED) return std::optional<int>{info.si_status};
  return std::optional<int>{128 + info.si_status};
}

Result<int> Child::wait() {
  if (pid_ <= 0) return std::unexpected(std::string("no child process"));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(os_message(errno));
  reaped_ = true;
  return exit_code_from_status(status);
}

Result<std::optional<int>> Child::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::unexpected(std::string("no child process"));
  if (reaped_) return try_wait();
  // A pidfd turns readable when the child ends; the zombie keeps its pid (and its
  // group) until try_wait reaps it, so a kill after this wait is still safe.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, limit.count()));
    while (::poll(&p, 1, ms) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    return try_wait();
  }
  // No pidfd: look again every few milliseconds.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto ended = try_wait();
    if (!ended || *ended || std::chrono::steady_clock::now() >= until) return ended;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Child::kill_tree() {
  // Once reaped, the id may already name another process's group.
  if (pid_ > 0 && !reaped_) ::killpg(pid_, SIGKILL);
}

Result<Child> spawn(const SpawnOptions& options) {
  auto file = resolve_program(options.program);
  if (!file) return std::unexpected(file.error());
  SpawnArrays arrays(options);
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (options.capture_output) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_message(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      int err = errno;
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return std::unexpected(os_message(err));
    }
  }
  ChildStart start;
  start.file = file->c_str();
  start.argv = arrays.argv.data();
  start.envp = arrays.envp.data();
  start.out_fd = out_pipe[1];
  start.err_fd = err_pipe[1];
  start.die_with_parent = options.die_with_parent;
  auto pid = start_child(start);
  if (options.capture_output) {
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
  }
  if (!pid) {
    if (options.capture_output) {
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
    }
    return std::unexpected(pid.error());
  }
  return Child(*pid, out_pipe[0], err_pipe[0]);
}

Result<void> spawn_detached(const SpawnOptions& options) {
  auto file = resolve_program(options.program);
  if (!file) return std::unexpected(file.error());
  SpawnArrays arrays(options);
  ChildStart start;
  start.file = file->c_str();
  start.argv = arrays.argv.data();
  start.envp = arrays.envp.data();
  start.new_session = true;
  auto pid = start_child(start);
  if (!pid) return std::unexpected(pid.error());
  // Reap it in the background so it never lingers as a zombie of ours.
  std::thread([pid = *pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::string read_fd_to_end(int fd) {
  std::string bytes;
  if (fd < 0) return bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return bytes;
}

InstanceLock instance_lock() {
  constexpr const char* kLockName = "com.quibb.framehopper.instance.lock";
  fs::path path;
  if (auto runtime = env_utf8("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    path = fs::path(*runtime) / kLockName;
  } else if (auto roaming = roaming_app_data_dir()) {
    path = *roaming / kLockName;
  } else {
    return InstanceLock::Unopenable;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return InstanceLock::Unopenable;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceLock::Acquired;  // fd kept open for life
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? InstanceLock::Held : InstanceLock::Unopenable;
  }
}

namespace {
struct ThreadStart {
  void (*fn)(void*);
  void* arg;
};
void* thread_trampoline(void* data) {
  auto* start = static_cast<ThreadStart*>(data);
  start->fn(start->arg);
  return nullptr;
}
}  // namespace

Result<void> run_on_thread_with_stack(std::size_t bytes, void (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(os_message(rc));
  int rc = pthread_attr_setstacksize(&attr, bytes);
  ThreadStart start{fn, arg};
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_trampoline, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_message(rc));
  pthread_join(thread, nullptr);
  return {};
}

void end_process_now(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

// ---- the processes of a job ----------------------------------------------------

Result<void> set_child_subreaper(bool on) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, on ? 1 : 0, 0, 0, 0) != 0) return std::unexpected(os_message(errno));
  return {};
}

namespace {

// A /proc file of a process that may end while it is read: a read error (ESRCH)
// gives what was read so far, never an exception.
std::string read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::string proc_path(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

}  // namespace

std::optional<ProcessStat> process_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string text = read_small_file(proc_path(pid, "stat"));
  // "pid (comm) state ppid pgrp session tty tpgid flags ... starttime": the name may
  // hold blanks and parentheses, so the fields are counted from its last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  long long ppid = 0, pgrp = 0, session = 0;
  if (!(fields >> state >> ppid >> pgrp >> session)) return std::nullopt;
  std::string skip;
  for (int field = 7; field < 22; ++field)
    if (!(fields >> skip)) return std::nullopt;
  std::uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  return ProcessStat{static_cast<pid_t>(ppid), static_cast<pid_t>(pgrp), static_cast<pid_t>(session), start,
                     state == "Z" || state == "X"};
}

std::uint64_t boot_clock_ticks() {
  timespec now {};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return 0;
  // As the kernel counts a start: nanoseconds since boot in whole ticks, rounded down.
  const std::uint64_t ns = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
                           static_cast<std::uint64_t>(now.tv_nsec);
  return ns / (1'000'000'000u / static_cast<std::uint64_t>(hz));
}

std::string boot_id() {
  std::string id = read_small_file("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

namespace {

// The process ids /proc lists now.
std::vector<pid_t> proc_pids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
  }
  return pids;
}

}  // namespace

std::vector<pid_t> process_group_members(pid_t pgid) {
  std::vector<pid_t> members;
  if (pgid <= 0) return members;
  for (const pid_t pid : proc_pids()) {
    const auto stat = process_stat(pid);
    if (stat && stat->pgid == pgid && !stat->zombie) members.push_back(pid);
  }
  return members;
}

namespace {

// The NUL-ended entries of a /proc file (cmdline, environ).
std::vector<std::string> nul_separated(const std::string& raw) {
  std::vector<std::string> entries;
  std::size_t from = 0;
  while (from < raw.size()) {
    const auto nul = raw.find('\0', from);
    const auto to = nul == std::string::npos ? raw.size() : nul;
    entries.push_back(raw.substr(from, to - from));
    from = to + 1;
  }
  return entries;
}

}  // namespace

std::vector<std::string> process_args(pid_t pid) { return nul_separated(read_small_file(proc_path(pid, "cmdline"))); }

bool process_env_has(pid_t pid, std::string_view entry) {
  if (pid <= 0 || entry.empty()) return false;
  for (const std::string& held : nul_separated(read_small_file(proc_path(pid, "environ"))))
    if (held == entry) return true;
  return false;
}

std::vector<pid_t> processes_with_env_entry(std::string_view entry) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  for (const pid_t pid : proc_pids()) {
    if (pid == self) continue;
    const auto stat = process_stat(pid);
    if (stat && !stat->zombie && process_env_has(pid, entry)) found.push_back(pid);
  }
  return found;
}

bool kill_marked_process(pid_t pid, std::string_view entry, std::uint64_t not_before) {
  if (pid <= 0 || pid == ::getpid()) return false;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  // Judged after the pidfd is open: the signal reaches the process it names or none,
  // never a later holder of the pid.
  const auto stat = process_stat(pid);
  bool sent = false;
  if (stat && stat->start_ticks >= not_before && process_env_has(pid, entry))
    sent = ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
  ::close(pidfd);
  return sent;
}

void reap_adopted_children(std::uint64_t not_before) {
  const pid_t self = ::getpid();
  const auto me = process_stat(self);
  if (!me) return;
  // waitid's P_PIDFD (linux/wait.h), which glibc's headers do not name.
  constexpr auto kByPidfd = static_cast<idtype_t>(3);
  const auto adopted = [&](pid_t pid) {
    const auto stat = process_stat(pid);
    return stat && stat->ppid == self && stat->zombie && stat->start_ticks >= not_before &&
           (stat->session != me->session || (stat->pgid != pid && stat->pgid != me->pgid));
  };
  for (const pid_t pid : proc_pids()) {
    if (!adopted(pid)) continue;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) continue;
    // Judged again once the pidfd is open: what is reaped is the child judged here.
    if (adopted(pid)) {
      siginfo_t info {};
      while (::waitid(kByPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
      }
    }
    ::close(pidfd);
  }
}

bool kill_group_member(pid_t pid, pid_t pgid, std::uint64_t not_before) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  // Judged after the pidfd is open: it names the process judged here, never a later
  // holder of the pid.
  const auto stat = process_stat(pid);
  bool sent = false;
  if (stat && stat->pgid == pgid && stat->start_ticks >= not_before)
    sent = ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
  ::close(pidfd);
  return sent;
}

void reap_group(pid_t pgid) {
  if (pgid <= 0) return;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(-pgid, &status, WNOHANG);
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    return;
  }
}

Result<void> open_in_browser(const std::string& url) {
  SpawnOptions options;
  options.program = "xdg-open";
  options.args = {url};
  options.capture_output = false;
  return spawn_detached(options);
}

Result<void*> load_module_symbol(const std::filesystem::path& path, const char* symbol) {
  if (!path.is_absolute()) return std::unexpected(std::string(kModulePathNotAbsolute));
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(why != nullptr ? std::string(why) : "the module could not be loaded");
  }
  ::dlerror();
  void* address = ::dlsym(module, symbol);
  if (address == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(why != nullptr ? std::string(why) : std::string("the module has no ") + symbol);
  }
  return address;
}

std::vector<pid_t> running_children_named(std::string_view prefix) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold blanks and brackets, so the
    // fields after it are read from its last ')'.
    FILE* stat = std::fopen((it->path() / "stat").c_str(), "re");
    if (!stat) continue;
    char line[512] = {};
    const std::size_t n = std::fread(line, 1, sizeof(line) - 1, stat);
    std::fclose(stat);
    const std::string_view text(line, n);
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    const std::string_view comm = text.substr(open + 1, close - open - 1);
    char state = 0;
    long parent = 0;
    if (std::sscanf(line + close + 1, " %c %ld", &state, &parent) != 2) continue;
    if (parent != self || state == 'Z' || state == 'X' || !comm.starts_with(prefix)) continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

std::filesystem::path native_path_from_windows(std::string_view windows_path) {
  for (std::string_view prefix : {std::string_view("\\\\wsl.localhost\\"), std::string_view("\\\\wsl$\\")}) {
    if (windows_path.size() <= prefix.size() || windows_path.substr(0, prefix.size()) != prefix) continue;
    const std::string_view rest = windows_path.substr(prefix.size());
    const std::size_t slash = rest.find('\\');
    if (slash == std::string_view::npos || slash == 0) break;
    std::string path(rest.substr(slash));
    for (char& c : path)
      if (c == '\\') c = '/';
    return path;
  }
  return std::filesystem::path(std::string(windows_path));
}

}  // namespace qfh::platform
