// The per-user lock, the loopback handshake and the exit paths, in process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/flags.h"
#include "main/exit_paths.h"
#include "main/single_instance.h"
#include "platform/platform.h"
#include "support/fake_app.h"
#include "support/process_state.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeApp;

int listen_on_port(bool nonblocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kSingleInstancePort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SingleInstance, NothingListeningMeansNoInstance) { EXPECT_FALSE(signal_running_instance()); }

// The listener never ends and holds the port for the life of its process, so
// it runs in a child process; the child's exit code tells what it saw.
[[noreturn]] void listener_round() {
  const auto fail = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::fflush(stderr);
    ::_exit(1);
  };
  auto app = std::make_shared<FakeApp>(std::nullopt);
  std::thread(single_instance_listener, app).detach();
  if (!test::wait_until([] { return signal_running_instance(); })) fail("the listener never accepted");
  if (!app->wait_calls(2, 10s)) fail("no show and focus after the signal");
  // A bare connection with no bytes counts the same.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kSingleInstancePort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) fail("bare connect failed");
  ::close(fd);
  if (!app->wait_calls(4, 10s)) fail("no show and focus after a bare connection");
  if (app->calls() != std::vector<std::string>{"show", "focus", "show", "focus"}) fail("calls out of order");
  // A second listener cannot bind and ends at once.
  auto other = std::make_shared<FakeApp>(std::nullopt);
  single_instance_listener(other);
  if (!other->calls().empty()) fail("a second listener served");
  ::_exit(0);
}

TEST(SingleInstance, ListenerShowsAndFocusesForEveryConnection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(listener_round(), ::testing::ExitedWithCode(0), "");
  // The child is gone, and the port with it.
  EXPECT_FALSE(signal_running_instance());
}

TEST(SingleInstance, AListenerThatResetsDoesNotKillTheClient) {
  const int fd = listen_on_port(false);
  ASSERT_GE(fd, 0);
  std::thread server([fd] {
    const int conn = ::accept(fd, nullptr, nullptr);
    linger reset{1, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(conn);
  });
  EXPECT_TRUE(signal_running_instance());
  server.join();
  ::close(fd);
}

TEST(SingleInstance, PerUserLockIsTakenOnceAndNeverThroughALink) {
  test::TempDir runtime;
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  test::keep_open_on_purpose("com.quibb.framehopper.instance.lock");  // held for the process's life
  EXPECT_EQ(platform::instance_lock(), platform::InstanceLock::Acquired);
  EXPECT_EQ(platform::instance_lock(), platform::InstanceLock::Held);
  const fs::path lock = runtime / "com.quibb.framehopper.instance.lock";
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  test::TempDir other;
  test::ScopedEnv env2("XDG_RUNTIME_DIR", other.path().string());
  fs::create_symlink(other / "elsewhere", other / "com.quibb.framehopper.instance.lock");
  EXPECT_EQ(platform::instance_lock(), platform::InstanceLock::Unopenable);
  EXPECT_FALSE(fs::exists(other / "elsewhere"));
  // Unopenable: the handshake decides; nothing listens here.
  EXPECT_EQ(claim_single_instance(), DesktopStart::RunDesktop);
}

// The bytes of every connection waiting on a non-blocking listener, one entry each.
std::vector<std::string> connections_seen(int listener) {
  std::vector<std::string> seen;
  for (;;) {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return seen;
    std::string bytes;
    char buf[64];
    ssize_t n;
    while ((n = ::read(conn, buf, sizeof(buf))) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    ::close(conn);
    seen.push_back(bytes);
  }
}

// A second start signals the running window and ends as a second start does,
// whatever state the window module beside it is in: it never needs the module.
TEST(SingleInstance, ASecondStartSignalsTheRunningWindowWithoutItsModule) {
  test::TempDir install;  // a copy of the program, and what a case puts beside it
  test::TempDir runtime;
  const fs::path program = install / test::node_exe().filename().string();
  fs::copy_file(test::node_exe(), program);
  // The running window: the per-user lock held, the port listening.
  const int lock = ::open((runtime / "com.quibb.framehopper.instance.lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const int listener = listen_on_port(true);
  ASSERT_GE(listener, 0);
  const std::vector<std::string> env{"-QUIBB_FH_DATA_DIR", "-APPDATA", "-DISPLAY", "-WAYLAND_DISPLAY",
                                     "-LD_LIBRARY_PATH", "XDG_RUNTIME_DIR=" + runtime.path().string()};
  struct Case {
    const char* label;
    std::optional<std::string> module;  // the file beside the program; none when nullopt
  } cases[] = {{"missing", std::nullopt}, {"not a module", "not a shared object"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(install / "qfh-desktop.so");
    if (c.module) test::write_file(install / "qfh-desktop.so", *c.module);
    const auto r = test::run_program(program, {}, env, install.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("desktop module"), std::string::npos) << r.err;
    EXPECT_EQ(connections_seen(listener), std::vector<std::string>{"show\n"});
  }
  ::close(listener);
  ::close(lock);
}

TEST(ExitPaths, CloseRequestMarksWritesOffAndAsksForZero) {
  test::TempDir dir;
  test::ScopedEnv data("QUIBB_FH_DATA_DIR", std::nullopt);
  auto app = std::make_shared<FakeApp>(dir.path());
  test::write_file(dir / "availability.json", R"({"available": true})");
  SHUTDOWN_REQUESTED.store(false);  // an earlier case of this process may have set it
  handle_window_event(app, WindowEvent::Other);
  EXPECT_FALSE(SHUTDOWN_REQUESTED.load());
  EXPECT_TRUE(app->calls().empty());
  handle_window_event(app, WindowEvent::CloseRequested);
  EXPECT_TRUE(SHUTDOWN_REQUESTED.load());
  EXPECT_EQ(app->calls(), std::vector<std::string>{"exit 0"});
  EXPECT_FALSE(nlohmann::json::parse(test::read_file(dir / "availability.json")).value("available", true));
}

TEST(ExitPaths, CloseWhoseOffCannotBeStoredSaysSoAndStillExits) {
  test::TempDir dir;
  test::ScopedEnv data("QUIBB_FH_DATA_DIR", std::nullopt);
  auto app = std::make_shared<FakeApp>(dir.path());
  std::filesystem::create_directories(dir / "availability.json" / "in-the-way");
  SHUTDOWN_REQUESTED.store(false);
  EXPECT_FALSE(mark_shutdown_and_go_unavailable(app));
  ::testing::internal::CaptureStderr();
  handle_window_event(app, WindowEvent::CloseRequested);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("could not store availability off"), std::string::npos) << said;
  EXPECT_TRUE(SHUTDOWN_REQUESTED.load());
  EXPECT_EQ(app->calls(), std::vector<std::string>{"exit 0"});
}

TEST(ExitPaths, CloseWithoutADataDirectoryStillExits) {
  test::ScopedEnv data("QUIBB_FH_DATA_DIR", std::nullopt);
  auto app = std::make_shared<FakeApp>(std::nullopt);
  handle_window_event(app, WindowEvent::CloseRequested);
  EXPECT_EQ(app->calls(), std::vector<std::string>{"exit 0"});
}

}  // namespace
}  // namespace qfh
