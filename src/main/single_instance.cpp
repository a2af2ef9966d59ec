/*
 * Decides whether a desktop start goes on or hands over to an instance already running, and lets
 * the running one react. The per-user lock is asked first; the loopback connection decides only
 * when that lock cannot be opened. The listener raises the window on a connection without reading
 * from it, so connecting is the signal and the bytes sent carry no decision.
 */
#include "main/single_instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace qfh {

namespace {

constexpr int kConnectLimitMs = 2000;
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);

sockaddr_in loopback_endpoint() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kSingleInstancePort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A connect that gives up after the limit; true once a listener answered.
bool connect_bounded(int fd, const sockaddr_in& addr) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // An interrupted connect goes on in the background, so EINTR is waited out like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return false;
    pollfd pfd{fd, POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectLimitMs);
    for (;;) {
      // Recomputed each round so signals cannot stretch the limit: an EINTR after 500 ms leaves
      // 1500 ms.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (rc > 0) break;
      if (rc == 0) return false;
      if (errno != EINTR) return false;
    }
    // A reset means the listener took the connection and dropped it: someone is there.
    int err = 0;
    socklen_t len = sizeof(err);
    // Poll also wakes for a refused connection; only SO_ERROR tells the two apart.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || (err != 0 && err != ECONNRESET)) return false;
  }
  // Back to the caller's flags, so the send that follows blocks as usual.
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

bool signal_running_instance() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (!connect_bounded(fd, loopback_endpoint())) {
    ::close(fd);
    return false;
  }
  static constexpr char kShow[] = "show\n";
  std::size_t sent = 0;
  while (sent < sizeof(kShow) - 1) {
    // The listener may already have closed its end; MSG_NOSIGNAL turns the SIGPIPE that would end
    // this process into an error.
    const ssize_t n = ::send(fd, kShow + sent, sizeof(kShow) - 1 - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

void single_instance_listener(AppHandleRef app) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  const sockaddr_in addr = loopback_endpoint();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return;
  }
  for (;;) {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    app->show_main_window();
    app->focus_main_window();
    if (conn >= 0) {
      ::close(conn);
    } else {
      // A lasting accept error, such as no free descriptors, would otherwise spin this loop.
      std::this_thread::sleep_for(kAcceptErrorPause);
    }
  }
}

DesktopStart claim_single_instance() {
  switch (platform::instance_lock()) {
    case platform::InstanceLock::Acquired:
      return DesktopStart::RunDesktop;
    case platform::InstanceLock::Held:
      // The result is ignored because the held lock already proves another instance, even one not
      // listening yet.
      signal_running_instance();
      return DesktopStart::ExitSignalled;
    case platform::InstanceLock::Unopenable:
      break;
  }
  return signal_running_instance() ? DesktopStart::ExitSignalled : DesktopStart::RunDesktop;
}

}  // namespace qfh
