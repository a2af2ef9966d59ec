// POSIX side of the platform seam.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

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

// argv and envp as the C arrays posix_spawn wants; the strings live in the holder.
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

// True when no folder of PATH (the same list and order posix_spawnp searches)
// holds an entry of that name, so the search could only end in ENOENT. Checked
// before spawning because a child that cannot exec ends inside this process's
// address space, and tearing that down costs far more than the search in a
// large process (a window with its web engine).
bool absent_from_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/bin:/usr/bin";
  for (;;) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    const std::string candidate = folder.empty() ? name : std::string(folder) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return false;
    if (errno != ENOENT && errno != ENOTDIR) return false;  // let the search report it
    if (colon == std::string_view::npos) return true;
    folders.remove_prefix(colon + 1);
  }
}

}  // namespace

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
  if (auto v = env_utf8("APPDATA")) return fs::path(*v);
  if (auto v = env_utf8("XDG_DATA_HOME"); v && !v->empty()) return fs::path(*v);
  if (auto home = env_utf8("HOME"); home && !home->empty()) return fs::path(*home) / ".local" / "share";
  return std::unexpected(std::string("application data folder not found: HOME is not set"));
}

Result<fs::path> local_app_data_dir() {
  if (auto v = env_utf8("LOCALAPPDATA")) return fs::path(*v);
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

Result<int> create_fresh_file(const fs::path& path, bool owner_only) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // A folder at the name stays and makes the create below fail.
    if (errno != EISDIR && errno != EPERM) return std::unexpected(os_message(errno));
  }
  const mode_t mode = owner_only ? 0600 : 0666;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_message(errno));
  if (owner_only && ::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_message(err));
  }
  return fd;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { close_fd(fd_); }  // closing the last descriptor releases the lock

Result<FileLock> lock_file_exclusive(const fs::path& path) {
  // A few rounds: the file may be removed or replaced between the open and the lock.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0 && errno == ELOOP) {
      // A link is never a lock file anyone holds: remove it and create the file.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_message(errno));
      continue;
    }
    if (fd < 0) return std::unexpected(os_message(errno));
    FileLock lock(fd);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return std::unexpected(os_message(errno));
    if (!S_ISREG(opened.st_mode)) return std::unexpected(os_message(EINVAL));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(os_message(errno));
    }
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
  if (pid_ > 0) ::killpg(pid_, SIGKILL);
}

Result<Child> spawn(const SpawnOptions& options) {
  if (!has_slash(options.program) && absent_from_path(options.program.string()))
    return std::unexpected(os_message(ENOENT));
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_output) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  int rc = has_slash(options.program)
               ? posix_spawn(&pid, options.program.c_str(), &actions, &attr, arrays.argv.data(), arrays.envp.data())
               : posix_spawnp(&pid, options.program.c_str(), &actions, &attr, arrays.argv.data(), arrays.envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (options.capture_output) {
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
  }
  if (rc != 0) {
    if (options.capture_output) {
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
    }
    return std::unexpected(os_message(rc));
  }
  return Child(pid, out_pipe[0], err_pipe[0]);
}

Result<void> spawn_detached(const SpawnOptions& options) {
  if (!has_slash(options.program) && absent_from_path(options.program.string()))
    return std::unexpected(os_message(ENOENT));
  SpawnArrays arrays(options);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = has_slash(options.program)
               ? posix_spawn(&pid, options.program.c_str(), &actions, &attr, arrays.argv.data(), arrays.envp.data())
               : posix_spawnp(&pid, options.program.c_str(), &actions, &attr, arrays.argv.data(), arrays.envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(os_message(rc));
  // Reap it in the background so it never lingers as a zombie of ours.
  std::thread([pid] {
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

Result<void> open_in_browser(const std::string& url) {
  SpawnOptions options;
  options.program = "xdg-open";
  options.args = {url};
  options.capture_output = false;
  return spawn_detached(options);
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
