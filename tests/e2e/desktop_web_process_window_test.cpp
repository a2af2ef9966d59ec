// SIGTERM to the desktop node under Xvfb: it ends with 0 and leaves the owner's
// switch as it was, and the window's WebKit processes have ended by the time the
// node has.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/desktop_window.h"
#include "support/test_env.h"

namespace qfh::desktop_web_process_window_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DesktopWindow;

// The process's state letter and parent from /proc; nullopt once it is gone.
struct ProcState {
  char state = 0;
  long parent = 0;
  std::string comm;
};
std::optional<ProcState> proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcState out;
  out.comm = line.substr(open + 1, close - open - 1);
  if (std::sscanf(line.c_str() + close + 1, " %c %ld", &out.state, &out.parent) != 2) return std::nullopt;
  return out;
}

// The WebKit processes whose parent is `parent`.
std::vector<pid_t> webkit_children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const auto st = proc_state(pid);
    if (st && st->parent == parent && st->comm.starts_with("WebKit") && st->state != 'Z') found.push_back(pid);
  }
  return found;
}

bool still_running(pid_t pid) {
  const auto st = proc_state(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

TEST_F(DesktopWindow, SigtermEndsTheNodeAfterItsWebProcessesAndKeepsTheSwitch) {
  page("report({ready: true});");
  const auto node = start();
  const auto windows = x11->wait_viewable(test::kWindowTitle, 1, test::kWindowLimitMs);
  ASSERT_EQ(windows.size(), 1u);
  ASSERT_EQ(wait_report(1).size(), 1u);  // the page runs: its web process is up
  // The owner's switch on, after the start-up's own reconcile of it.
  store_available_true();
  const std::string stored = test::read_file(data_dir() / "availability.json");
  const pid_t pid = children[node].pid();
  std::vector<pid_t> web;
  ASSERT_TRUE(eventually(
      [&] {
        web = webkit_children_of(pid);
        return !web.empty();
      },
      30s));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const auto ended = wait_ended(node, 60s);
  ASSERT_TRUE(ended.has_value()) << "the node did not end after SIGTERM";
  // Looked at once the node is gone, with no grace: each has ended before it.
  for (const pid_t child : web) EXPECT_FALSE(still_running(child)) << "WebKit process " << child << " outlived the node";
  EXPECT_EQ(ended->code, 0);
  EXPECT_EQ(test::read_file(data_dir() / "availability.json"), stored);
  for (const pid_t child : web)
    if (still_running(child)) ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace qfh::desktop_web_process_window_test
