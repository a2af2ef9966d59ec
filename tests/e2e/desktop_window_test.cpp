// The desktop node under Xvfb: window, single instance, bridge and exits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "support/desktop_window.h"
#include "support/host_path.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/x11_session.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

constexpr const char* kTitle = test::kWindowTitle;
using test::kWindowLimitMs;
using test::DesktopWindow;

// The switch is stored on before the start, so the off seen later must have been written during
// the run and cannot be a leftover default.
TEST_F(DesktopWindow, OpensCentredWithItsHintsAndIconAndReconcilesAvailabilityOff) {
  store_available_true();
  page("report({ready: true});");
  const auto node = start();
  const auto windows = x11->wait_viewable(kTitle, 1, kWindowLimitMs);
  ASSERT_EQ(windows.size(), 1u);
  const auto& w = windows[0];
  EXPECT_TRUE(w.viewable);
  EXPECT_EQ(w.width, 460);
  EXPECT_EQ(w.height, 640);
  // The expected corner assumes a 1920 by 1440 screen: 1460 spare pixels across and 800 down give
  // x = 730 and y = 400.
  EXPECT_EQ(w.x, (1920 - 460) / 2);
  EXPECT_EQ(w.y, (1440 - 640) / 2);
  EXPECT_EQ(w.min_width, 420);
  EXPECT_EQ(w.min_height, 360);
  EXPECT_EQ(w.icon_width, 256);
  EXPECT_EQ(w.icon_height, 256);
  // Polled because the window can be viewable before the write lands. It also has to be seen here:
  // the switch is stored on again below, and a late start-up write could then pass for the one
  // made on closing.
  EXPECT_TRUE(eventually([&] { return !stored_available(); }, 10s));

  // The module ran and the stylesheet coloured the element it created.
  ASSERT_EQ(wait_report(1).size(), 1u);
  std::uint32_t centre = 0;
  // The result of the wait is dropped on purpose. The comparison after it fails on a timeout just
  // the same, and shows the last colour read, or 0 if no pixel was ever read.
  eventually(
      [&] {
        centre = x11->pixel(w.x + w.width / 2, w.y + w.height / 2);
        return centre == 0x12ab34u;
      },
      30s);
  EXPECT_EQ(centre, 0x12ab34u);
  EXPECT_TRUE(x11->has_focus(w.id));

  // Closing: availability written off, exit 0 at once.
  store_available_true();
  x11->send_delete(w.id);
  // A timeout yields an empty optional, which differs from 0, so a node that hangs fails here just
  // as one with a wrong exit code does.
  EXPECT_EQ(wait_exit(node, 10s), std::optional<int>(0));
  // Read only after the exit, when the node can no longer change the file.
  EXPECT_FALSE(stored_available());
}

// The default 460 by 640 becomes 920 by 1280 on the X side, and the page has to be told the same
// factor. The reply arrives as text, hence the string "2" and not a number.
TEST_F(DesktopWindow, ScaleTwoDoublesTheDevicePixels) {
  page("call('plugin:window|scale_factor').then(report);");
  start({"GDK_SCALE=2"});
  const auto windows = x11->wait_viewable(kTitle, 1, kWindowLimitMs);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].width, 920);
  EXPECT_EQ(windows[0].height, 1280);
  const auto lines = wait_report(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["text"], "2");
}

TEST_F(DesktopWindow, SecondStartRaisesTheFirstAndExitsZero) {
  start();
  auto windows = x11->wait_viewable(kTitle, 1, kWindowLimitMs);
  ASSERT_EQ(windows.size(), 1u);
  // Kept to tell the first window being shown again from a new one opened under the same title.
  const unsigned long id = windows[0].id;
  // Hidden from outside, as a minimised window is.
  x11->unmap(id);
  // The unmap takes effect a little later, so the hidden state is awaited. Without this the later
  // check for a viewable window could pass on one that had not been hidden yet. The zero limit
  // makes each try a single look, and at(0) throws if no window is listed at all.
  ASSERT_TRUE(eventually([&] { return !x11->wait_viewable(kTitle, 1, 0).at(0).viewable; }, 10s));

  const auto second = start();
  // Process start alone (sanitizers, the toolkit's libraries) takes seconds on a loaded machine.
  EXPECT_EQ(wait_exit(second, 30s), std::optional<int>(0));
  windows = x11->wait_viewable(kTitle, 1, 10000);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].id, id);
  EXPECT_TRUE(windows[0].viewable);
  // Focus can follow the mapping with a delay, so it is polled and not read once.
  EXPECT_TRUE(eventually([&] { return x11->has_focus(id); }, 10s));
}

TEST_F(DesktopWindow, TwoStartsAtOnceGiveOneWindow) {
  const auto a = start();
  const auto b = start();
  // One of the two ends with 0; the other opens the window and runs on.
  std::optional<int> code;
  // Only a starting value: the assertion below stops the test unless the loop has set both the
  // code and the index.
  std::size_t ended = a;
  ASSERT_TRUE(eventually(
      [&] {
        // Either start may win, so both are polled. The outer value of try_wait says that the
        // query worked, the inner one holds the exit code once the process has ended.
        for (const auto i : {a, b}) {
          auto state = children[i].try_wait();
          if (state && state->has_value()) {
            code = **state;
            ended = i;
            return true;
          }
        }
        return false;
      },
      std::chrono::milliseconds(kWindowLimitMs)));
  EXPECT_EQ(code, std::optional<int>(0));
  const auto windows = x11->wait_viewable(kTitle, 1, kWindowLimitMs);
  EXPECT_EQ(windows.size(), 1u);
  // The survivor is whichever of the two did not end. An outer value with an empty inner one means
  // that it still runs, so the single window is not left over from a process that is gone.
  auto running = children[ended == a ? b : a].try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
}

TEST_F(DesktopWindow, AForeignListenerOnThePortNeitherStopsNorSeesTheStart) {
  // Non-blocking, so that the accept at the end returns at once when nobody has connected. A
  // blocking socket would hang the test in exactly the case it hopes for.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(39291);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound and listening before the node starts, so the port is already taken throughout the start.
  // If something else holds the port, the test stops here.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  start();
  EXPECT_EQ(x11->wait_viewable(kTitle, 1, kWindowLimitMs).size(), 1u);
  // The backlog would keep a connection made during the start waiting for this call, so a negative
  // result means none was queued by the time the window showed.
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0);
  ::close(fd);
}

TEST_F(DesktopWindow, UnusableDataDirectoryStillOpensAndClosesWithZero) {
  // A regular file stands where a parent directory is needed, so the data directory below it
  // cannot be created, whatever rights the test runs with.
  write_file(home / "plain-file", "x");
  const std::string override_dir = (home / "plain-file" / "data").string();
  const auto node = start({"QUIBB_FH_DATA_DIR=" + override_dir});
  const auto windows = x11->wait_viewable(kTitle, 1, kWindowLimitMs);
  ASSERT_EQ(windows.size(), 1u);
  x11->send_delete(windows[0].id);
  EXPECT_EQ(wait_exit(node, 10s), std::optional<int>(0));
  // Neither path may exist: the first cannot, and the second shows that the node did not quietly
  // fall back to its usual data directory.
  EXPECT_FALSE(fs::exists(override_dir));
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(DesktopWindow, BridgeAnswersEveryCallAsItsRow) {
  // The calls are awaited one by one, so the result at index i belongs to the call at index i and
  // the row checks below rely on that order. A call added in the middle shifts every later row.
  page(R"JS(
(async () => {
  const results = [];
  const calls = [
    ['plugin:window|inner_size', {}],
    ['plugin:window|set_size', {width: 300, height: 200}],
    ['plugin:window|close', {}],
    ['plugin:window|title', {}],
    ['plugin:app|name', {}],
    ['plugin:app|version', {}],
    ['plugin:app|identifier', {}],
    ['runtime_setup_status_native', {}],
    ['gpu_public', {}],
    ['gpus_public', {}],
    ['identity_public', {}],
    ['availability_public', {}],
    ['account_display_public_cmd', {}],
    ['dependency_preflight_native', {}],
    ['connect_gpu_public', {}],
    ['availability_set', {}],
    ['availability_set', {available: 'true'}],
    ['dependency_repair_native', {action: 7}],
    ['dependency_repair_native', {action: 'format_disk'}],
    ['new_pairing_code_native', {}],
    ['run_blender_benchmark_native', {available: true}],
    ['Identity_public', {}],
    ['identity_public ', {}],
    ['gpu_publi', {}],
  ];
  for (const [cmd, args] of calls) results.push(await call(cmd, args));
  // The resize lands when the window system answers: ask until the size moves.
  let size;
  for (const until = Date.now() + 30000; Date.now() < until;) {
    size = await call('plugin:window|inner_size', {});
    if (size.text !== results[0].text) break;
    await new Promise(r => setTimeout(r, 20));
  }
  results.push(size);
  results.push(await bridge.postMessage('not json').then(t => ({ok: true, text: t}),
                                                         e => ({cmd: 'raw', ok: false, text: e.message})));
  // The page comes without a content-security-policy header.
  const served = await fetch('./index.html').then(r => ({status: r.status, csp: r.headers.get('content-security-policy')}),
                                                  e => ({error: String(e)}));
  report({results, served});
})();
)JS");
  // The GPU rows answer for no GPU: the host's own nvidia-smi stays out of reach.
  test::TempDir links;
  // getenv gives null when PATH is unset, and building a string from null is undefined, hence the
  // fallback.
  const char* path = std::getenv("PATH");
  start({"PATH=" + test::path_without_host_nvidia_smi(path ? path : "/usr/bin:/bin", links.path())});
  const auto lines = wait_report(1, 60s);
  ASSERT_EQ(lines.size(), 1u);
  const json& results = lines[0]["results"];
  // 24 calls from the table, then the size after the resize at index 24 and the malformed message
  // at index 25.
  ASSERT_EQ(results.size(), 26u);
  const auto row = [&](std::size_t i) { return std::make_pair(results[i]["ok"].get<bool>(), results[i]["text"].get<std::string>()); };
  using Row = std::pair<bool, std::string>;
  EXPECT_EQ(row(0), Row(true, R"({"height":640,"width":460})"));
  // The reply does not tell that the size asked for, 300 by 200, is below the minimum. That shows
  // only in row 24, where the window has stopped at 420 by 360.
  EXPECT_EQ(row(1), Row(true, "null"));
  // Two different refusals: close is a known command that the page may not use, while title in the
  // next row is not known at all.
  EXPECT_EQ(row(2), Row(false, "Command plugin:window|close not allowed by ACL"));
  EXPECT_EQ(row(3), Row(false, "Command plugin:window|title not found"));
  EXPECT_EQ(row(4), Row(true, R"("Quibb FrameHopper")"));
  EXPECT_EQ(row(5), Row(true, R"("0.1.14")"));
  EXPECT_EQ(row(6), Row(true, R"("com.quibb.framehopper")"));
  ASSERT_TRUE(row(7).first);
  EXPECT_EQ(json::parse(row(7).second)["phase"], "idle");
  EXPECT_EQ(row(8), Row(true, R"({"driver":"","execution_backend":"","gpu_uuid":"","model":"","vram":""})"));
  EXPECT_EQ(row(9), Row(true, R"({"gpus":[]})"));
  ASSERT_TRUE(row(10).first);
  EXPECT_EQ(json::parse(row(10).second)["paired"], false);
  EXPECT_EQ(row(11), Row(true, R"({"available":false})"));
  // For this row and the next two only success is checked, not the text of the answer.
  EXPECT_TRUE(row(12).first);
  EXPECT_TRUE(row(13).first);
  EXPECT_TRUE(row(14).first);
  // Rows 15 to 18 go from the outside in: a missing key, a value of the wrong type for two
  // commands, then a value of the right type that names a forbidden action.
  EXPECT_EQ(row(15), Row(false,
                         "invalid args `available` for command `availability_set`: command availability_set missing "
                         "required key available"));
  EXPECT_EQ(row(16), Row(false,
                         "invalid args `available` for command `availability_set`: invalid type: string \"true\", "
                         "expected a boolean"));
  EXPECT_EQ(row(17), Row(false,
                         "invalid args `action` for command `dependency_repair_native`: invalid type: integer `7`, "
                         "expected a string"));
  EXPECT_EQ(row(18), Row(false, "repair_action_forbidden"));
  EXPECT_EQ(row(20), Row(false, "use_quibb_bench_v6"));
  // Names must match exactly: a capital letter, a trailing space or a missing last letter each
  // make an unknown command. The double space in row 22 is the name's own blank followed by the
  // message's.
  EXPECT_EQ(row(21), Row(false, "Command Identity_public not found"));
  EXPECT_EQ(row(22), Row(false, "Command identity_public  not found"));
  EXPECT_EQ(row(23), Row(false, "Command gpu_publi not found"));
  EXPECT_EQ(row(24), Row(true, R"({"height":360,"width":420})"));
  EXPECT_EQ(row(25), Row(false, "invalid_command_message"));
  EXPECT_EQ(lines[0]["served"], json::parse(R"({"status": 200, "csp": null})"));
}

// A slow body holds no other call: with apt-get taking 5 s inside the
// distribution, gpus_public answers first, and each reply comes when its body ends.
TEST_F(DesktopWindow, ASlowBodyHoldsUpNoOtherCall) {
  test::StandinEnv standins(test::Scenario().python3_missing().apt_get("install", test::Behaviour::slow(5)));
  // Each name is noted when its reply arrives, not when the call is sent. The repair is sent
  // first, so a bridge that ran calls one after another would put it first in the order.
  page(R"JS(
(async () => {
  const order = [];
  const note = (p) => p.then(r => { order.push(r.cmd); return r; });
  const repair = note(call('dependency_repair_native', {action: 'install_python3'}));
  const gpus = await note(call('gpus_public'));
  const fixed = await repair;
  report({order, gpus, fixed});
})();
)JS");
  start();
  const auto lines = wait_report(1, 120s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["order"], json::parse(R"(["gpus_public", "dependency_repair_native"])")) << lines[0].dump();
  EXPECT_EQ(lines[0]["gpus"]["ok"], true);
  ASSERT_EQ(lines[0]["fixed"]["ok"], true) << lines[0].dump();
  EXPECT_EQ(json::parse(lines[0]["fixed"]["text"].get<std::string>())["python3"], true);
  // Proves that the repair really went through the slow install. Had it returned early, the order
  // above would say little about a body that is still running.
  const auto apt = standins.runs_of("distro:apt-get");
  EXPECT_TRUE(std::any_of(apt.begin(), apt.end(), [](const test::StandinRun& run) {
    return std::find(run.args.begin(), run.args.end(), "install") != run.args.end();
  }));
}

// Closing ends the node at once, whatever body still runs.
TEST_F(DesktopWindow, CloseDuringALongBodyExitsZeroAtOnce) {
  test::StandinEnv standins(test::Scenario().python3_missing().apt_get("install", test::Behaviour::slow(60)));
  store_available_true();
  page("call('dependency_repair_native', {action: 'install_python3'}).then(report);");
  const auto node = start();
  const auto windows = x11->wait_viewable(kTitle, 1, kWindowLimitMs);
  ASSERT_EQ(windows.size(), 1u);
  // The close must fall inside the running body, so the test waits until apt-get has been started.
  ASSERT_TRUE(eventually([&] { return !standins.runs_of("distro:apt-get").empty(); }, 60s));
  // Stored on again because start-up writes the switch off. Otherwise the off found after the exit
  // could date from then and not from the close.
  store_available_true();
  x11->send_delete(windows[0].id);
  // Well inside the body's 60 s.
  EXPECT_EQ(wait_exit(node, 10s), std::optional<int>(0));
  EXPECT_FALSE(stored_available());
  // The page reports nothing but the repair's reply, so an empty report means that the node ended
  // without answering the call.
  EXPECT_TRUE(wait_report(1, 0s).empty());
  // The node left apt-get running, as it leaves every child.
  for (const pid_t pid : standins.live_processes()) ::kill(pid, SIGKILL);
}

// An update action's reply reaches the page; then the node ends with 0 on its
// own, availability written off. (This build is unsigned: the action answers
// with the private channel's status.)
TEST_F(DesktopWindow, UpdateActionRepliesThenEndsTheNodeWithZero) {
  // The action waits for a click so that the test can store the switch on between the page being
  // ready and the update call.
  page(R"JS(
root.addEventListener('click', () => call('update_apply_native').then(report));
report({ready: true});
)JS");
  const auto node = start();
  const auto window = ready_window();
  ASSERT_TRUE(window);
  store_available_true();
  click_centre(*window);
  const auto lines = wait_report(2, 30s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["cmd"], "update_apply_native");
  ASSERT_EQ(lines[1]["ok"], true) << lines[1].dump();
  EXPECT_TRUE(json::parse(lines[1]["text"].get<std::string>()).is_object());
  // No close is sent in this test, so the exit comes from the action itself.
  EXPECT_EQ(wait_exit(node, 30s), std::optional<int>(0));
  EXPECT_FALSE(stored_available());
}

// A file dropped on the window does not take the page away.
TEST_F(DesktopWindow, ADroppedFileKeepsThePage) {
  // The dragenter listener fires once only, since the event can repeat as the pointer crosses
  // elements and extra lines would upset the count of three.
  page(R"JS(
document.addEventListener('dragenter', () => report({dragenter: true}), {once: true});
root.addEventListener('click', () => report({where: location.href}));
report({ready: true});
)JS");
  start();
  const auto window = ready_window();
  ASSERT_TRUE(window);
  const auto& w = *window;
  write_file(home / "dropped.html", "<!doctype html><title>elsewhere</title>");
  const std::string uri = "file://" + (home / "dropped.html").string();
  ASSERT_TRUE(x11->drop_uri(w.id, w.x + w.width / 2, w.y + w.height / 2, uri, 30000));
  // The click is the real check: had the view opened the dropped file, the listener would be gone
  // with the page and the third line would not come.
  click_centre(w);
  const auto lines = wait_report(3, 30s);
  ASSERT_EQ(lines.size(), 3u) << "the page did not answer the click";
  EXPECT_EQ(lines[1], json::parse(R"({"dragenter": true})"));
  EXPECT_EQ(lines[2]["where"], "quibb://localhost/index.html");
}

// Four bands, top to bottom: new-window links to an https address, to a plain
// http one and to a second https one, and a band that reports where the page is.
TEST_F(DesktopWindow, NavigationStaysOnThePageAndOnlyHttpsOpensTheBrowser) {
  // The page tries to leave before it reports, and the address it had is read before the attempt.
  // That the report and the later clicks are still answered shows that the attempt was refused.
  page(R"JS(
const band = (tag, top) => {
  const el = document.createElement(tag);
  el.style.cssText = `position:fixed;left:0;right:0;top:${top}%;height:25%;display:block;z-index:1`;
  document.body.appendChild(el);
  return el;
};
const link = (href, top) => {
  const a = band('a', top);
  a.href = href;
  a.target = '_blank';
  a.rel = 'noopener noreferrer';
  a.textContent = href;
};
link('https://example.test/help', 0);
link('http://example.test/plain', 25);
link('https://example.test/last', 50);
band('div', 75).addEventListener('click', () => report({where: location.href}));
const before = location.href;
// Would commit at once if the policy let the page go.
location.href = 'about:blank';
report({before});
)JS");
  start();
  const auto window = ready_window();
  ASSERT_TRUE(window);
  const auto& w = *window;
  // The centre of band n lies at (2n + 1) eighths of the height: for 640 pixels that is 80, 240,
  // 400 and 560 below the window's top.
  const auto band_centre = [&](int band) { return w.y + w.height * (2 * band + 1) / 8; };
  const auto click = [&](int band) { x11->click(w.x + w.width / 2, band_centre(band)); };
  click(0);
  ASSERT_TRUE(eventually([&] { return !xdg_open_runs().empty(); }, 30s));
  // The plain http link goes nowhere; the https link after it marks that it was handled.
  click(1);
  click(2);
  // back() needs a non-empty list, which the wait after the first click has already ensured.
  ASSERT_TRUE(eventually([&] { return xdg_open_runs().back().at(0) == "https://example.test/last"; }, 30s));
  click(3);
  const auto lines = wait_report(2, 30s);
  ASSERT_EQ(lines.size(), 2u) << "the page did not answer the click";
  EXPECT_EQ(lines[0]["before"], "quibb://localhost/index.html");
  EXPECT_EQ(lines[1]["where"], "quibb://localhost/index.html");
  // The whole list is compared, so a plain http address handed to the browser, or an https one
  // opened twice, would fail here.
  EXPECT_EQ(xdg_open_runs(), (std::vector<std::vector<std::string>>{{"https://example.test/help"},
                                                                     {"https://example.test/last"}}));
}

}  // namespace
}  // namespace qfh
