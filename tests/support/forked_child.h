// A body run in a forked child of the test, its text handed back: for a case that
// changes what only a child should (its own mount namespace with a small tmpfs, say).
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qfh::test {

struct ForkedRun {
  int code = -1;    // the child's exit code; -1 when it did not exit
  std::string out;  // what `body` returned
};

// Runs `body` in a forked child and hands back what it returned. The child exits 0
// after `body`, or with the code `body` gave `_exit` itself (a case's own skip code).
inline ForkedRun run_forked(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const std::string out = body();
    for (std::string_view rest = out; !rest.empty();) {
      const ssize_t n = ::write(pipe_fds[1], rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(94);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  ForkedRun run;
  char buf[4096];
  for (ssize_t n; pid > 0 && (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.code = WEXITSTATUS(status);
  return run;
}

// In the calling process (a forked child): a mount namespace of its own, with a tmpfs
// of `options` on `dir`. False where this process may not mount.
inline bool mount_private_tmpfs(const std::filesystem::path& dir, const char* options) {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
}

}  // namespace qfh::test
