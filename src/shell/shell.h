#pragma once
// The window shell on GTK 3 and WebKitGTK: window "main" from the context, the
// embedded content on a secure custom scheme, the script bridge with the
// built-in window and app commands, and the navigation policy. GTK and WebKit
// are touched only on the loop thread.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "commands/app_handle.h"
#include "commands/dispatcher.h"
#include "context/app_context.h"

namespace qfh {

// The origin of the embedded content.
inline constexpr std::string_view kUiScheme = "quibb";
inline constexpr std::string_view kUiOrigin = "quibb://localhost";

using CommandHandler = std::function<bool(Invocation)>;

// What the window reports to the window-event hook. SIGTERM is none of them: the
// shell ends its loop itself, with 0.
enum class WindowEvent { CloseRequested, Other };

struct ShellHooks {
  CommandHandler handler;                                        // every call that names no plugin
  std::function<void(const AppHandleRef&)> setup;                // once, window "main" created
  std::function<void(const AppHandleRef&, WindowEvent)> window_event;
};

// The longest the shell waits, once its loop has ended, for the web view's processes
// (WebKit's web and network processes, children of this one) to end; one still
// running then is killed.
inline constexpr std::chrono::milliseconds kWebProcessEndWait = std::chrono::seconds(3);

// Builds the window and runs the event loop on this thread. The exit code of
// the exit request that ended the loop, or the shell's description of why it
// could not run (no display, for instance). Once the loop ends the web view goes
// and its processes have ended (at most kWebProcessEndWait) before it returns.
Result<int> run_shell(AppContext context, ShellHooks hooks);

// The bridge's message check: {"cmd": text, "args": any} in at most 1 MiB of
// text; kInvalidCommandMessage otherwise.
inline constexpr std::string_view kInvalidCommandMessage = "invalid_command_message";
struct BridgeMessage {
  std::string cmd;
  nlohmann::json args;
};
Result<BridgeMessage> parse_bridge_message(std::string_view text);

}  // namespace qfh
