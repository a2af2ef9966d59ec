/*
 * Starts the desktop application and ends the process with the shell's exit code. The context is
 * built first, on a thread with a large stack, then the shell runs and calls setup_hook, which
 * reconciles availability, starts two detached threads and shows the window. Fatal failures print
 * one line and end the process with 101.
 */
#include "main/desktop.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "availability/availability.h"
#include "core/flags.h"
#include "core/state_files.h"
#include "main/exit_paths.h"
#include "main/single_instance.h"
#include "platform/platform.h"

namespace qfh {

namespace {

// Carries the input and the result through the single void pointer of the thread function. The
// context is optional because it has no value until the thread has built it.
struct ContextJob {
  UiAssetTable assets;
  std::optional<AppContext> context;
};

void build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  // An exception leaving the thread function would terminate the program without this message and
  // exit code.
  try {
    job->context = generate_app_context(std::move(job->assets));
  } catch (...) {
    std::fputs("creating the generated application context failed\n", stderr);
    platform::end_process_now(101);
  }
}

}  // namespace

AppContext build_context_on_big_stack(UiAssetTable assets) {
  ContextJob job{std::move(assets), std::nullopt};
  if (!platform::run_on_thread_with_stack(CONTEXT_STACK_SIZE, build_context, &job)) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    platform::end_process_now(101);
  }
  // Needs no test: build_context either fills the context or ends the process. The job lives on
  // this stack frame, so the thread must be done with it by now.
  return std::move(*job.context);
}

// Takes its arguments by value because the detached thread outlives the setup_hook call that
// started it.
void startup_thread(AppHandleRef app, StartupSteps steps) {
  auto dir = resolve_data_dir(data_dir_source(app));
  if (!dir) return;
  if (steps.health_check) steps.health_check(app, *dir);
  // A rollback or restart the health step started ends the program: no check after it.
  if (SHUTDOWN_REQUESTED.load()) return;
  // Resolved afresh, so the update check uses the directory as it stands after the health step.
  auto again = resolve_data_dir(data_dir_source(app));
  if (again && steps.update_check) steps.update_check(*again);
}

void setup_hook(const AppHandleRef& app, const StartupSteps& steps) {
  // Comes before the threads start, so neither runs ahead of the reconcile.
  if (auto dir = resolve_data_dir(data_dir_source(app))) reconcile_availability(*dir);
  try {
    std::thread(single_instance_listener, app).detach();
    std::thread(startup_thread, app, steps).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    platform::end_process_now(101);
  }
  app->show_main_window();
  app->focus_main_window();
}

// Returns only on success, which lets run_desktop_app read the exit code without another test.
void expect_app_ran(const Result<int>& outcome) {
  if (outcome) return;
  std::fprintf(stderr, "error while running Quibb FrameHopper: %s\n", outcome.error().c_str());
  platform::end_process_now(101);
}

void run_desktop_app(DesktopParts parts) {
  ShellHooks hooks;
  hooks.handler = std::move(parts.handler);
  hooks.setup = [steps = std::move(parts.startup)](const AppHandleRef& app) { setup_hook(app, steps); };
  hooks.window_event = handle_window_event;
  AppContext context = build_context_on_big_stack(std::move(parts.assets));
  const Result<int> outcome = run_shell(std::move(context), std::move(hooks));
  expect_app_ran(outcome);
  // Pool threads may still run bodies: no static destructors under them.
  platform::end_process_now(*outcome);
}

}  // namespace qfh

// C linkage keeps the symbol name plain for the lookup by name. The int is never returned, since
// run_desktop_app does not come back.
extern "C" int qfh_desktop_run(qfh::DesktopParts* parts) { qfh::run_desktop_app(std::move(*parts)); }
