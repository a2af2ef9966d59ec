/*
 * Runs a program in a throwaway home on its own X display and reads back what it left there. SetUp
 * lays out the folders, page and environment, then connects to the display; a test calls page() if
 * it needs its own script, then start(), then the waits. Results come back through files in the
 * home, read afresh on each call, so the paths given to the child and the paths read later must
 * agree.
 */
#include "support/desktop_window.h"

#include <sys/stat.h>

#include <sstream>

#include "support/standins.h"

namespace qfh::test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The test's body is pasted straight after this text, so it can use bridge, call, report and root
// but can't declare them again. A rejected call becomes an ordinary value with ok false, so
// awaiting it doesn't throw.
const char* const kProbeLib = R"JS(
const bridge = window.webkit.messageHandlers.quibb;
const call = (cmd, args = {}) => bridge.postMessage(JSON.stringify({cmd, args}))
  .then(text => ({cmd, ok: true, text}), err => ({cmd, ok: false, text: String(err && err.message)}));
const report = (value) => call('probe_report', value);
const root = document.createElement('main');
root.className = 'app';
document.body.appendChild(root);
)JS";

void DesktopWindow::SetUp() {
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  for (const char* sub : {"runtime", "data", "cache", "config", "ui/assets", "bin"}) {
    fs::create_directories(home / sub);
  }
  ::chmod((home / "runtime").c_str(), 0700);
  fs::create_symlink(standins_dir() / "xdg-open", home / "bin/xdg-open");
  write_file(home / "ui/index.html",
             "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quibb FrameHopper</title>"
             "<link rel=\"stylesheet\" crossorigin href=\"./assets/probe.css\"></head>"
             "<body><div id=\"root\"></div><script type=\"module\" crossorigin src=\"./assets/probe.js\">"
             "</script></body></html>");
  write_file(home / "ui/assets/probe.css",
             "html,body{margin:0;background:#000}.app{position:fixed;inset:0;background:#12ab34}");
  page("");
  env = {"DISPLAY=" + xvfb.name(),
         "HOME=" + home.path().string(),
         "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
         "XDG_DATA_HOME=" + (home / "data").string(),
         "XDG_CACHE_HOME=" + (home / "cache").string(),
         "XDG_CONFIG_HOME=" + (home / "config").string(),
         "NO_AT_BRIDGE=1",
         "GDK_BACKEND=x11",
         "QFH_STANDIN_LOG=" + (home / "standins.log").string(),
         "QUIBB_API_BASE=http://127.0.0.1:9",
         "PATH=" + (home / "bin").string() + ":/usr/bin:/bin"};
  // Splits at the first '=', so DISPLAY=:7 gives DISPLAY and :7, and a later '=' stays in the
  // value.
  for (const auto& entry : env) {
    const auto eq = entry.find('=');
    guards.push_back(std::make_unique<ScopedEnv>(entry.substr(0, eq), entry.substr(eq + 1)));
  }
  for (const char* name : {"APPDATA", "QUIBB_FH_DATA_DIR", "WAYLAND_DISPLAY", "GDK_SCALE"}) {
    guards.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  x11 = std::make_unique<X11Session>(xvfb.name());
  ASSERT_TRUE(x11->ok());
}

void DesktopWindow::TearDown() {
  // The kills go out to all children before the first wait, so none runs on while another is being
  // reaped.
  for (auto& child : children) child.kill_tree();
  for (auto& child : children) (void)child.wait();
}

// Call this before start(): a page that has already loaded keeps its old script.
void DesktopWindow::page(const std::string& body) {
  write_file(home / "ui/assets/probe.js", std::string(kProbeLib) + body);
}

fs::path DesktopWindow::data_dir() const { return home / "data" / "com.quibb.framehopper"; }

std::size_t DesktopWindow::start(const std::vector<std::string>& extra_env) {
  return start_program(fs::path(QFH_TEST_BINARY_DIR) / "shell-probe",
                       {(home / "ui").string(), (home / "report.jsonl").string()}, extra_env);
}

std::size_t DesktopWindow::start_program(const fs::path& program, const std::vector<std::string>& args,
                                         const std::vector<std::string>& extra_env) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = args;
  options.capture_output = false;
  options.extra_env = extra_env;
  auto child = platform::spawn(options);
  EXPECT_TRUE(child.has_value());
  children.push_back(std::move(*child));
  return children.size() - 1;
}

std::optional<int> DesktopWindow::wait_exit(std::size_t index, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto code = children[index].try_wait();
    // The outer value is missing when the check itself failed, the inner one while the child still
    // runs; both mean another try until the deadline.
    if (code && code->has_value()) return **code;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

std::optional<DesktopWindow::Ended> DesktopWindow::wait_ended(std::size_t index, std::chrono::milliseconds limit) {
  auto code = children[index].wait_for(limit);
  // Taken before the result is looked at, and on the wall clock so that it can be compared with
  // modified_at().
  const auto at = std::chrono::system_clock::now();
  if (!code || !code->has_value()) return std::nullopt;
  return Ended{**code, at};
}

std::vector<json> DesktopWindow::wait_report(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<json> lines;
  for (;;) {
    lines.clear();
    if (fs::exists(home / "report.jsonl")) {
      std::istringstream in(read_file(home / "report.jsonl"));
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(json::parse(line));
      }
    }
    // The file is looked for at least once, even with a zero limit. At the deadline the lines so
    // far are returned, so callers must check the size, which can also exceed count.
    if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(50ms);
  }
}

std::optional<X11Window> DesktopWindow::ready_window() {
  const auto windows = x11->wait_viewable(kWindowTitle, 1, kWindowLimitMs);
  // A second window fails here just as none does, and so does a second report below: a probe page
  // must send exactly one report before the test acts.
  if (windows.size() != 1) {
    ADD_FAILURE() << windows.size() << " windows titled \"" << kWindowTitle << "\" instead of one";
    return std::nullopt;
  }
  if (const auto lines = wait_report(1, 60s); lines.size() != 1) {
    ADD_FAILURE() << "the probe page sent " << lines.size() << " first reports instead of one";
    return std::nullopt;
  }
  return windows[0];
}

void DesktopWindow::click_centre(const X11Window& window) {
  x11->click(window.x + window.width / 2, window.y + window.height / 2);
}

bool DesktopWindow::stored_available() {
  auto text = read_file(data_dir() / "availability.json");
  // With exceptions off, broken text gives a discarded value, which is no object, so it reads as
  // false, like a missing key.
  auto value = json::parse(text, nullptr, false);
  return value.is_object() && value.value("available", false);
}

void DesktopWindow::store_available_true() {
  fs::create_directories(data_dir());
  write_file(data_dir() / "availability.json", R"({"available": true})");
}

std::vector<std::vector<std::string>> DesktopWindow::xdg_open_runs() {
  std::vector<std::vector<std::string>> runs;
  if (!fs::exists(home / "standins.log")) return runs;
  const std::string log = read_file(home / "standins.log");
  // The log is a row of NUL-ended fields: program name, argument count, arguments. Fields
  // xdg-open, 2, a, b give n = 2 and the run {a, b}, and i moves from 0 to 4. While b has no NUL
  // yet there are three fields, 0 + 2 + 2 > 3, and the loop stops.
  std::vector<std::string> fields;
  std::string field;
  for (char c : log) {
    if (c == '\0') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  for (std::size_t i = 0; i + 1 < fields.size();) {
    const std::size_t n = std::stoul(fields[i + 1]);
    if (i + 2 + n > fields.size()) break;  // a run still being written
    if (fields[i] == "xdg-open") runs.emplace_back(fields.begin() + i + 2, fields.begin() + i + 2 + n);
    i += 2 + n;
  }
  return runs;
}

std::optional<std::chrono::system_clock::time_point> modified_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Both parts are added before the cast, so 5 s and 250,000,000 ns make 5.25 s after the epoch.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace qfh::test
