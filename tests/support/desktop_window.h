#pragma once
// The desktop node under Xvfb for window tests: a test home with its own
// display, runtime folder and data folders; the shell probe (or the real
// program) started in it; the probe page's report lines read back.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/test_env.h"
#include "support/x11_session.h"

namespace qfh::test {

inline constexpr const char* kWindowTitle = "Quibb FrameHopper";
// The first window can take a while on a loaded machine (software GL, a fresh
// web process); 15 s were seen at a load average of 31.
inline constexpr int kWindowLimitMs = 60000;

// The bridge helpers every probe page starts with: call(cmd, args) resolves with
// {cmd, ok, text}; report(value) appends value to the report file.
extern const char* const kProbeLib;

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The probe page's script: the helpers, then `body`.
  void page(const std::string& body);

  std::filesystem::path data_dir() const;

  // Starts the shell probe on the probe page; its index in `children`.
  std::size_t start(const std::vector<std::string>& extra_env = {});
  // Starts any program in the test home; its index in `children`.
  std::size_t start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& extra_env = {});

  // Polls `done` until it holds or the limit passes; whether it held.
  template <class Pred>
  static bool eventually(Pred done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The exit code within the limit, or nullopt.
  std::optional<int> wait_exit(std::size_t index, std::chrono::milliseconds limit);

  struct Ended {
    int code = -1;
    std::chrono::system_clock::time_point at;  // when the process was seen gone (a pidfd wakes at once)
  };
  // The exit code and time within the limit, or nullopt.
  std::optional<Ended> wait_ended(std::size_t index, std::chrono::milliseconds limit);

  // The report lines, once at least `count` are there.
  std::vector<nlohmann::json> wait_report(std::size_t count,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20));

  // The one window, once the probe page has sent its first report; nullopt (with
  // the reason as a test failure) when either is late.
  std::optional<X11Window> ready_window();
  // A user's click at the middle of a window.
  void click_centre(const X11Window& window);

  bool stored_available();
  void store_available_true();

  // xdg-open runs in the argv log, each as its argument list.
  std::vector<std::vector<std::string>> xdg_open_runs();

  XvfbDisplay xvfb;
  TempDir home;
  std::vector<std::string> env;
  std::vector<std::unique_ptr<ScopedEnv>> guards;
  std::unique_ptr<X11Session> x11;
  std::vector<platform::Child> children;
};

// The modification time of a file on the wall clock; nullopt when it cannot be read.
std::optional<std::chrono::system_clock::time_point> modified_at(const std::filesystem::path& path);

}  // namespace qfh::test
