// The real binary under Xvfb showing the built web UI, paired through the
// worker-double program: the window's fit, clicks on Settings, Details and Logs,
// the poll's pickups.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/x11_session.h"
#include "support/x11_tools.h"

namespace qfh::ui_window_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTitle = "Quibb FrameHopper";
// A fresh web process with software rendering under sanitizers is slow on a loaded machine.
constexpr int kWindowLimitMs = 60000;
constexpr const char* kPickup = "/node/v1/worker/pair/pickup";
constexpr const char* kStart = "/node/v1/worker/pair/start";
// Run by the dependency check that ends every status poll.
constexpr const char* kPollMarker = "distro:nvidia-smi";

class UiWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    const fs::path root = standins.root();
    for (const char* sub : {"home", "runtime", "appdata", "xdg-data", "xdg-cache", "xdg-config"}) fs::create_directories(root / sub);
    ::chmod((root / "runtime").c_str(), 0700);
    start_double();
    const std::vector<std::pair<std::string, std::string>> set = {
        {"DISPLAY", xvfb.name()},
        {"HOME", (root / "home").string()},
        {"APPDATA", (root / "appdata").string()},  // the node's state files live under it
        {"XDG_RUNTIME_DIR", (root / "runtime").string()},
        {"XDG_DATA_HOME", (root / "xdg-data").string()},
        {"XDG_CACHE_HOME", (root / "xdg-cache").string()},
        {"XDG_CONFIG_HOME", (root / "xdg-config").string()},
        {"NO_AT_BRIDGE", "1"},
        {"GDK_BACKEND", "x11"},
        {"QUIBB_API_BASE", origin}};
    for (const auto& [name, value] : set) guards.push_back(std::make_unique<test::ScopedEnv>(name, value));
    for (const char* name : {"QUIBB_FH_DATA_DIR", "WAYLAND_DISPLAY", "GDK_SCALE"})
      guards.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
    x11 = std::make_unique<test::X11Session>(xvfb.name());
    ASSERT_TRUE(x11->ok());
  }

  void TearDown() override {
    for (auto* child : {&node, &double_}) {
      if (*child) {
        (*child)->kill_tree();
        (void)(*child)->wait();
      }
    }
    watching = false;
    if (watcher.joinable()) watcher.join();
    for (auto& reader : readers) reader.join();
  }

  // The worker-double program, its record followed: each request's path with the
  // time it showed up there (polled every 20 ms).
  void start_double() {
    const fs::path record = standins.root() / "double.jsonl";
    const fs::path port_file = standins.root() / "double.port";
    platform::SpawnOptions options;
    options.program = fs::path(QFH_TEST_BINARY_DIR) / "worker-double";
    options.args = {"--record", record.string(), "--port-file", port_file.string()};
    options.capture_output = false;
    auto child = platform::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error();
    double_ = std::move(*child);
    ASSERT_TRUE(test::wait_until([&] { return !test::read_file(port_file).empty(); })) << "worker-double did not start";
    origin = "http://127.0.0.1:" + std::to_string(std::stoi(test::read_file(port_file)));
    watcher = std::thread([this, record] {
      std::size_t lines = 0;
      while (watching) {
        std::ifstream in(record);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line); ++n) {
          if (n < lines || line.empty()) continue;
          const auto request = nlohmann::json::parse(line, nullptr, false);
          std::lock_guard lock(mutex);
          arrivals.emplace_back(request.is_object() ? request.value("path", "") : "", Clock::now());
        }
        lines = std::max(lines, n);
        lines_read = lines;
        std::this_thread::sleep_for(20ms);
      }
    });
  }

  // `worker-double --control ORIGIN ARGS...`; its exit code.
  int control(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--control", origin};
    all.insert(all.end(), args.begin(), args.end());
    return test::run_program(fs::path(QFH_TEST_BINARY_DIR) / "worker-double", all).code;
  }

  void start() {
    platform::SpawnOptions options;
    options.program = QFH_EXE_PATH;
    options.capture_output = true;
    // A sanitizer report goes to a file the failure message shows. No suppression
    // file is named: the program carries its own.
    options.extra_env = {"ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:log_path=" +
                             (standins.root() / "node-asan").string(),
                         "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"};
    auto child = platform::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error();
    node = std::move(*child);
    // Both streams drained into one text (the failure message shows it).
    for (const int fd : {node->take_stdout_fd(), node->take_stderr_fd()}) {
      readers.emplace_back([this, fd] {
        char buf[4096];
        for (long n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
          std::lock_guard lock(mutex);
          node_output.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
      });
    }
  }

  // Arrival times of the requests to `path`.
  std::vector<Clock::time_point> arrivals_of(const std::string& path) {
    std::lock_guard lock(mutex);
    std::vector<Clock::time_point> times;
    for (const auto& [p, at] : arrivals)
      if (p == path) times.push_back(at);
    return times;
  }

  // Empty while the node runs; else how it ended, with any sanitizer report.
  std::string node_ended() {
    auto code = node->try_wait();
    if (code && !code->has_value()) return "";
    std::string text = "the node ended";
    if (code) text += " with code " + std::to_string(**code);
    {
      std::lock_guard lock(mutex);
      text += "\n" + node_output.substr(node_output.size() > 4000 ? node_output.size() - 4000 : 0);
    }
    for (const auto& entry : fs::directory_iterator(standins.root()))
      if (entry.path().filename().string().starts_with("node-asan")) text += "\n" + test::read_file(entry.path());
    return text;
  }

  // Every path the double saw, in order (for failure messages).
  std::string paths_seen() {
    std::lock_guard lock(mutex);
    std::string text;
    for (const auto& [p, at] : arrivals) text += p + " ";
    text += "\nstand-in runs:";
    for (const auto& run : standins.runs()) {
      text += "\n  " + run.program;
      for (const auto& arg : run.args) text += " " + arg;
    }
    return text;
  }

  bool wait_count(const std::string& path, std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (arrivals_of(path).size() < count) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // The window's geometry once its picture has stopped changing (a scroll or a
  // fit has ended): the same pixels for a third of a second.
  test::X11Window settled_geometry(unsigned long id) {
    test::X11Window seen;
    std::vector<std::uint32_t> last;
    auto since = Clock::now();
    const bool settled = test::wait_until([&] {
      for (const auto& w : x11->titled_windows())
        if (w.id == id) seen = w;
      auto now = x11->area(seen.x, seen.y, seen.width, seen.height);
      if (now.empty() || now != last) {
        last = std::move(now);
        since = Clock::now();
        return false;
      }
      return Clock::now() - since >= 300ms;
    });
    EXPECT_TRUE(settled) << "the window's picture kept changing";
    return seen;
  }

  // Requests in the double's record, and those the watcher has taken in.
  std::size_t record_lines() {
    const std::string text = test::read_file(standins.root() / "double.jsonl");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  std::size_t seen_lines() { return lines_read.load(); }

  // The stand-in runs of the render environment's check, one in each status poll.
  std::size_t environment_checks() { return standins.runs_of(kPollMarker).size(); }

  // The window's geometry once `done` holds for it, or the last seen after the limit.
  template <typename Done>
  test::X11Window wait_geometry(unsigned long id, std::chrono::milliseconds limit, Done done) {
    const auto deadline = Clock::now() + limit;
    test::X11Window seen;
    for (;;) {
      for (const auto& w : x11->titled_windows())
        if (w.id == id) seen = w;
      if (done(seen) || Clock::now() >= deadline) return seen;
      std::this_thread::sleep_for(50ms);
    }
  }

  fs::path shot(const std::string& name) {
    const fs::path dir = fs::path(QFH_TEST_BINARY_DIR) / "screenshots";
    fs::create_directories(dir);
    return dir / (name + ".png");
  }

  test::XvfbDisplay xvfb;
  test::StandinEnv standins;
  std::optional<platform::Child> double_;
  std::string origin;
  std::atomic<bool> watching{true};
  std::atomic<std::size_t> lines_read{0};
  std::thread watcher;
  std::mutex mutex;
  std::vector<std::pair<std::string, Clock::time_point>> arrivals;
  std::vector<std::unique_ptr<test::ScopedEnv>> guards;
  std::unique_ptr<test::X11Session> x11;
  std::optional<platform::Child> node;
  std::vector<std::thread> readers;
  std::string node_output;
};

TEST_F(UiWindow, ShowsThePageFitsItsHeightPairsAndPollsAtItsPace) {
  start();
  const auto windows = x11->wait_viewable(kTitle, 1, kWindowLimitMs);
  ASSERT_EQ(windows.size(), 1u);
  const auto id = windows[0].id;
  EXPECT_EQ(windows[0].title, kTitle);

  // The page asks for a code, then fits the window to its content: 460 wide,
  // a height of its own (the window opens at 640).
  ASSERT_TRUE(wait_count(kStart, 1, 60s));
  const auto shown = Clock::now();
  const auto fitted = wait_geometry(id, 60s, [](const test::X11Window& w) { return w.height != 640; });
  std::cout << "fitted " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - shown).count()
            << " ms after pair/start\n";
  EXPECT_EQ(fitted.width, 460);
  EXPECT_GE(fitted.height, 360);
  EXPECT_LE(fitted.height, 720);
  ASSERT_NE(fitted.height, 640);

  // Settings replaces the home section: the window follows the new height.
  ASSERT_TRUE(test::x_click(xvfb.name(), id, fitted.width - 30, 30));
  const auto settings = wait_geometry(id, 20s, [&](const test::X11Window& w) { return w.height != fitted.height; });
  EXPECT_NE(settings.height, fitted.height);
  EXPECT_EQ(settings.width, 460);
  EXPECT_TRUE(test::x_capture(xvfb.name(), id, shot("ui-window-settings")));
  ASSERT_TRUE(test::x_click(xvfb.name(), id, fitted.width - 30, 30));

  // The first poll has ended (the code is on show) once the next one picks up.
  ASSERT_TRUE(wait_count(kPickup, 1, 60s)) << paths_seen();
  const auto home = settled_geometry(id);
  // Details, the home section's last control, opens its drawer, which fits the
  // window again. The drawer's last control, Logs, opens the log list below it:
  // the column grows, the window keeps its height and the page scrolls instead.
  // Each control is clicked on the last row of the column, scrolled to its foot.
  const auto to_foot = [&](const test::X11Window& w) {
    EXPECT_TRUE(test::x_scroll(xvfb.name(), id, w.width / 2, w.height / 2, 20));
    (void)settled_geometry(id);
  };
  const auto last_row = [](const test::X11Window& w) { return w.height - 28; };
  // Right of the short last control, just above the column's bottom padding: the
  // page's background, or the inside of the log box (padding) once that opens.
  const auto right_of_last = [&](const test::X11Window& w) {
    return x11->pixel(w.x + w.width - 30, w.y + w.height - 18);
  };
  constexpr std::uint32_t kPageBackground = 0x0b0e13;
  constexpr std::uint32_t kLogBox = 0x070a0e;
  to_foot(home);
  ASSERT_TRUE(test::x_click(xvfb.name(), id, 40, last_row(home)));  // "Details ▾"
  const auto details = wait_geometry(id, 5s, [&](const test::X11Window& w) { return w.height != home.height; });
  std::cout << "home " << home.height << " px, with Details " << details.height << " px\n";
  EXPECT_GE(details.height, home.height);
  EXPECT_EQ(details.width, 460);
  to_foot(details);
  EXPECT_EQ(right_of_last(details), kPageBackground) << std::hex << "Logs is not the column's last row";
  ASSERT_TRUE(test::x_click(xvfb.name(), id, 30, last_row(details)));  // "Logs"
  const auto logs = wait_geometry(id, 3s, [&](const test::X11Window& w) { return w.height != details.height; });
  EXPECT_EQ(logs.height, details.height) << "opening the log list changed the window's height";
  EXPECT_EQ(logs.width, 460);
  to_foot(logs);
  EXPECT_EQ(right_of_last(logs), kLogBox) << std::hex << "the log list is not shown at the column's foot";
  EXPECT_TRUE(test::x_capture(xvfb.name(), id, shot("ui-window-logs")));
  EXPECT_EQ(settled_geometry(id).height, details.height);

  // Settings closes the Details drawer; closing Settings shows the home section again.
  EXPECT_TRUE(test::x_scroll(xvfb.name(), id, logs.width / 2, logs.height / 2, -40));
  (void)settled_geometry(id);
  ASSERT_TRUE(test::x_click(xvfb.name(), id, fitted.width - 30, 30));
  (void)wait_geometry(id, 20s, [&](const test::X11Window& w) { return w.height != details.height; });
  ASSERT_TRUE(test::x_click(xvfb.name(), id, fitted.width - 30, 30));
  EXPECT_EQ(wait_geometry(id, 20s, [&](const test::X11Window& w) { return w.height == home.height; }).height,
            home.height);

  // One code; the pickups come with the status poll, one at a time, 15 s apart.
  const bool polled = wait_count(kPickup, 3, 90s);
  ASSERT_EQ(node_ended(), "");
  ASSERT_TRUE(polled) << paths_seen();
  EXPECT_EQ(arrivals_of(kStart).size(), 1u);
  EXPECT_TRUE(test::x_capture(xvfb.name(), id, shot("ui-window-pairing")));  // the code on show
  ASSERT_EQ(control({"approve", "--display", "Ada Owner"}), 0);
  const std::size_t before = arrivals_of(kPickup).size();
  ASSERT_TRUE(wait_count(kPickup, before + 1, 30s));  // the pickup that takes the credential
  // More than one poll period: the poll of that pickup has at most one check of
  // the render environment left; the second one ends the next poll.
  const std::size_t checks = environment_checks();
  ASSERT_TRUE(test::wait_until([&] { return environment_checks() >= checks + 2; })) << paths_seen();
  const std::size_t recorded = record_lines();
  ASSERT_TRUE(test::wait_until([&] { return seen_lines() >= recorded; }));  // the watcher has read them all
  const auto pickups = arrivals_of(kPickup);
  EXPECT_EQ(pickups.size(), before + 1) << "pickups went on after the approval";
  for (std::size_t i = 1; i < pickups.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(pickups[i] - pickups[i - 1]);
    EXPECT_GE(gap.count(), 14500) << "pickup " << i;
  }
  EXPECT_EQ(arrivals_of(kStart).size(), 1u);
  const auto identity = nlohmann::json::parse(
      test::read_file(standins.root() / "appdata" / "com.quibb.framehopper" / "worker-identity.json"), nullptr, false);
  ASSERT_TRUE(identity.is_object());
  EXPECT_EQ(identity.value("account_display", ""), "Ada Owner");
  EXPECT_TRUE(fs::exists(standins.root() / "appdata" / "com.quibb.framehopper" / "worker-identity.json"));
  EXPECT_TRUE(test::x_capture(xvfb.name(), id, shot("ui-window-paired")));
}

}  // namespace
}  // namespace qfh::ui_window_test
