// POSIX side of the platform seam.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <system_error>

#include "platform/platform.h"

extern char** environ;

namespace qfh::platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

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

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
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

Result<int> open_private_file_for_write(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(err));
  }
  return fd;
}

Result<void> restrict_to_owner(const fs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(errno_text(errno));
  return {};
}

Result<std::uint64_t> disk_free_bytes(const fs::path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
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
  if (r < 0) return std::unexpected(errno_text(errno));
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
  if (r < 0) return std::unexpected(errno_text(errno));
  reaped_ = true;
  return exit_code_from_status(status);
}

void Child::kill_tree() {
  if (pid_ > 0) ::killpg(pid_, SIGKILL);
}

Result<Child> spawn(const SpawnOptions& options) {
  SpawnArrays arrays(options);
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (options.capture_output) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      int err = errno;
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return std::unexpected(errno_text(err));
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
    return std::unexpected(errno_text(rc));
  }
  return Child(pid, out_pipe[0], err_pipe[0]);
}

Result<void> spawn_detached(const SpawnOptions& options) {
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
  if (rc != 0) return std::unexpected(errno_text(rc));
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
