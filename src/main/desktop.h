#pragma once
// The desktop application: context on a big stack, the shell with its hooks,
// the listener and start-up threads.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "commands/app_handle.h"
#include "context/app_context.h"
#include "shell/shell.h"

namespace qfh {

inline constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;

// The updater's start-up steps, run on the start-up thread with the data directory.
struct StartupSteps {
  std::function<void(const AppHandleRef&, const std::filesystem::path&)> health_check;
  std::function<void(const std::filesystem::path&)> update_check;
};

struct DesktopParts {
  UiAssetTable assets;
  CommandHandler handler;
  StartupSteps startup;
};

// Runs the application until it exits, then ends the process with the exit
// request's code; a failure to build or run it ends the process with 101.
[[noreturn]] void run_desktop_app(DesktopParts parts);

// generate_app_context on a thread with an 8 MiB stack.
AppContext build_context_on_big_stack(UiAssetTable assets);

// Reconcile, listener and start-up threads, show and focus.
void setup_hook(const AppHandleRef& app, const StartupSteps& steps);

void startup_thread(AppHandleRef app, StartupSteps steps);

// Ends the process with 101 after the fatal message when `outcome` failed.
void expect_app_ran(const Result<int>& outcome);

// The shell and the desktop path are the module kDesktopModuleName beside the
// program (the program itself links no window library); the program looks up its
// one entry, kDesktopEntrySymbol, which runs run_desktop_app and never returns.
inline constexpr std::string_view kDesktopModuleName = "qfh-desktop.so";
inline constexpr char kDesktopEntrySymbol[] = "qfh_desktop_run";
using DesktopEntry = int (*)(DesktopParts* parts);

}  // namespace qfh

extern "C" int qfh_desktop_run(qfh::DesktopParts* parts);
