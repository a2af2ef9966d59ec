/*
 * Routes a named call from the UI to its handler and makes sure its outcome reaches the call's
 * responder. invoke_handler looks the name up in the table, and the row's function either answers
 * on the calling thread or puts a body on the blocking pool. Arguments are checked before a pool
 * job is queued, and exceptions from a body become a rejection or, for value commands, a fallback
 * reply. What a pool job needs is captured by value, because the call itself is gone once
 * invoke_handler returns.
 */
#include "commands/dispatcher.h"

#include <exception>

#include "commands/bodies.h"
#include "commands/pool.h"
#include "core/gpu.h"
#include "deps/plan.h"
#include "deps/repair.h"
#include "identity/lifecycle.h"
#include "identity/pairing.h"
#include "identity/record.h"
#include "job_runtime/runtime.h"
#include "updater/commands.h"
#include "updater/status.h"
#include "worker/availability_switch.h"
#include "worker/tick.h"

namespace qfh {

namespace {

std::string json_quoted(std::string_view text) {
  // Quotes and escapes the text as a JSON string. The replace handler matters because a plain dump
  // throws on invalid UTF-8, and this runs while an error is already being reported.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// How the JSON reader names a value of the wrong type.
std::string unexpected_text(const json& value) {
  // The wording ends up in rejection texts: 1 gives "integer `1`", true gives "boolean `true`".
  // Signed and unsigned integers read the same, and arrays and objects are named without their
  // content.
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string " + json_quoted(value.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string arg_error(std::string_view command, std::string_view key, const std::string& reason) {
  // With key "available", command "availability_set" and the value 1, take_bool_arg ends up with
  // "invalid args `available` for command `availability_set`: invalid type: integer `1`, expected
  // a boolean".
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + reason;
}

Result<const json*> find_arg(const json& args, std::string_view command, std::string_view key) {
  // Arguments that are not an object, such as null or an array, fall through to the same
  // missing-key error as an object without the key.
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    // The pointer leads into the caller's args, so it is good only while they live unchanged. The
    // take functions copy the value out before they return.
    if (it != args.end()) return &*it;
  }
  return fail(arg_error(command, key,
                        "command " + std::string(command) + " missing required key " + std::string(key)));
}

void run_sync(const Responder& responder, const std::function<CommandResult()>& body) {
  // The body's exception is turned into a failed result first, so there is one place that answers.
  // The text is the bare message, without a task number, since no pool job is involved.
  CommandResult result = [&]() -> CommandResult {
    try {
      return body();
    } catch (const std::exception& e) {
      return fail(e.what());
    } catch (...) {
      return fail("command failed");
    }
  }();
  if (result) {
    responder.resolve(*result);
  } else {
    responder.reject(result.error());
  }
}

// Starts a body on the pool; a job that cannot get a thread rejects at once.
void spawn_or_reject(const Responder& responder, std::function<void(std::uint64_t)> job) {
  // The job holds its own copy of the responder. When the pool refuses the job it will not run, so
  // this rejection is the call's only answer; without it the caller would wait forever.
  auto spawned = spawn_blocking(std::move(job));
  if (!spawned) responder.reject(spawned.error());
}

// Sync rows answer on the dispatcher's thread; value rows resolve with a fallback when
// their body fails; result rows resolve with the body's value or reject with its error.
// A row with an argument takes it before anything runs.
void answer_now(const Invocation& call, CommandResult (*view)(const AppDataDirFn&)) {
  run_sync(call.responder, [&] { return view(data_dir_source(call.app)); });
}

void run_with_app(const Invocation& call, CommandResult (*body)(AppHandleRef)) {
  // The handle is copied into the job because `call` is a reference to an object that may be
  // destroyed before a pool thread starts. The body is a plain function pointer, so it carries no
  // state of its own.
  run_result_command(call.responder, [app = call.app, body] { return body(app); });
}

void run_with_data_dir(const Invocation& call, CommandResult (*body)(const AppDataDirFn&)) {
  run_result_command(call.responder, [app = call.app, body] { return body(data_dir_source(app)); });
}

void run_with_exit(const Invocation& call, CommandResult (*body)(const AppDataDirFn&, const ExitFn&)) {
  run_result_command(call.responder, [app = call.app, body] {
    // The exit function owns a clone of the handle, so it stays usable even if the body keeps it
    // longer than this job.
    const ExitFn app_exit = [app](int code) { app->request_exit(code); };
    return body(data_dir_source(app), app_exit);
  });
}

}  // namespace

// invoke_handler goes by the handler alone and doesn't read the kind, so the two must be kept in
// step by hand when a row changes. The array size is spelled out here and in the header; a size
// larger than the list would leave rows with an empty name and a null handler.
const std::array<CommandRow, 25> COMMAND_TABLE = {{
    {"identity_public", CommandKind::Sync, [](const Invocation& c) { answer_now(c, identity_public_view); }},
    {"availability_public", CommandKind::Sync,
     [](const Invocation& c) { answer_now(c, availability_public_view); }},
    {"account_display_public_cmd", CommandKind::Sync,
     [](const Invocation& c) { answer_now(c, account_display_public_view); }},
    {"update_status_native", CommandKind::Sync,
     [](const Invocation& c) { answer_now(c, [](const AppDataDirFn& dir) { return update_status(dir); }); }},
    {"runtime_setup_status_native", CommandKind::Sync,
     [](const Invocation& c) {
       // This row needs neither the data directory nor the application handle, so it skips
       // answer_now and wraps the snapshot as a successful result.
       run_sync(c.responder, [] { return CommandResult(runtime_setup_snapshot()); });
     }},
    {"worker_tick_native", CommandKind::Async,
     [](const Invocation& c) {
       run_with_data_dir(c, [](const AppDataDirFn& dir) { return worker_tick_blocking(dir); });
     }},
    {"pair_tick_native", CommandKind::Async,
     [](const Invocation& c) {
       run_with_data_dir(c, [](const AppDataDirFn& dir) { return pair_tick_blocking(dir); });
     }},
    {"new_pairing_code_native", CommandKind::Async,
     [](const Invocation& c) {
       run_with_data_dir(c, [](const AppDataDirFn& dir) { return new_pairing_code_blocking(dir); });
     }},
    {"reconnect_pairing_native", CommandKind::Async,
     [](const Invocation& c) { run_with_app(c, reconnect_pairing_blocking); }},
    {"switch_account_native", CommandKind::Async,
     [](const Invocation& c) {
       run_with_data_dir(c, [](const AppDataDirFn& dir) { return switch_account_blocking(dir); });
     }},
    {"remove_this_pc_native", CommandKind::Async,
     [](const Invocation& c) { run_with_app(c, remove_this_pc_blocking); }},
    {"availability_set", CommandKind::Async,
     [](const Invocation& c) {
       auto available = take_bool_arg(c.args, c.name, "available");
       // A missing or non-boolean argument is rejected on the calling thread, before a pool thread
       // is used or any setting is touched.
       if (!available) return c.responder.reject(available.error());
       run_result_command(c.responder, [app = c.app, on = *available] {
         return availability_set_blocking(data_dir_source(app), on);
       });
     }},
    {"dependency_preflight_native", CommandKind::Async,
     [](const Invocation& c) {
       // A throwing preflight still resolves, with the report from dependency_preflight_fallback,
       // so the UI gets a plan to show instead of an error.
       run_value_command(
           c.responder, [app = c.app] { return dependency_preflight_blocking(data_dir_source(app)); },
           dependency_preflight_fallback);
     }},
    {"dependency_repair_native", CommandKind::Async,
     [](const Invocation& c) {
       auto action = take_string_arg(c.args, c.name, "action");
       if (!action) return c.responder.reject(action.error());
       // The action is checked only for being a string here; which values are accepted is left to
       // dependency_repair, whose error then rejects the call.
       run_result_command(c.responder, [app = c.app, action = *action] {
         return dependency_repair(data_dir_source(app), action);
       });
     }},
    {"connect_gpu_public", CommandKind::Async,
     [](const Invocation& c) { run_with_app(c, connect_gpu_blocking); }},
    {"gpu_public", CommandKind::Async,
     [](const Invocation& c) { run_value_command(c.responder, gpu_public_blocking, gpu_public_fallback); }},
    {"gpus_public", CommandKind::Async,
     [](const Invocation& c) { run_value_command(c.responder, gpus_public_blocking, gpus_public_fallback); }},
    {"quibb_bench_v6_native", CommandKind::Async,
     [](const Invocation& c) { run_with_app(c, run_bench_blocking); }},
    {"quibb_bench_submit_native", CommandKind::Async,
     [](const Invocation& c) { run_with_app(c, run_bench_blocking); }},
    {"update_check_native", CommandKind::Async,
     [](const Invocation& c) { run_with_app(c, update_check_blocking); }},
    {"update_download_native", CommandKind::Async,
     [](const Invocation& c) { run_with_app(c, update_download_blocking); }},
    {"update_apply_native", CommandKind::Async,
     [](const Invocation& c) {
       run_with_exit(c, [](const AppDataDirFn& dir, const ExitFn& app_exit) {
         return update_apply_blocking(dir, app_exit);
       });
     }},
    {"update_repair_native", CommandKind::Async,
     [](const Invocation& c) {
       run_with_exit(c, [](const AppDataDirFn& dir, const ExitFn& app_exit) {
         return update_repair_blocking(dir, app_exit);
       });
     }},
    {"update_rollback_native", CommandKind::Async,
     [](const Invocation& c) {
       run_with_exit(c, [](const AppDataDirFn& dir, const ExitFn& app_exit) {
         return update_rollback_blocking(dir, app_exit);
       });
     }},
    {"run_blender_benchmark_native", CommandKind::Retired,
     [](const Invocation& c) { c.responder.reject("use_quibb_bench_v6"); }},
}};

const CommandRow* find_command(std::string_view name) {
  // The bounds are the lengths of the shortest and longest names in the table, "gpu_public" with
  // 10 and "run_blender_benchmark_native" with 28. A new name outside that range can't be found
  // until they are widened.
  if (name.size() < 10 || name.size() > 28) return nullptr;
  for (const auto& row : COMMAND_TABLE) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Result<bool> take_bool_arg(const json& args, std::string_view command, std::string_view key) {
  auto value = find_arg(args, command, key);
  if (!value) return fail(value.error());
  // The check is strict: 0, 1 and "true" are refused rather than converted, and get<bool> below
  // relies on it because it throws on another type.
  if (!(*value)->is_boolean()) {
    return fail(arg_error(command, key, "invalid type: " + unexpected_text(**value) + ", expected a boolean"));
  }
  return (*value)->get<bool>();
}

Result<std::string> take_string_arg(const json& args, std::string_view command, std::string_view key) {
  auto value = find_arg(args, command, key);
  if (!value) return fail(value.error());
  if (!(*value)->is_string()) {
    return fail(arg_error(command, key, "invalid type: " + unexpected_text(**value) + ", expected a string"));
  }
  return (*value)->get<std::string>();
}

std::string task_failure_text(std::uint64_t task, const std::string* message) {
  // Task 7 failing with boom gives: task 7 panicked with message "boom". The message is
  // JSON-quoted, so a line break in it shows as \n and the text stays on one line.
  std::string text = "task " + std::to_string(task) + " panicked";
  if (message) text += " with message " + json_quoted(*message);
  return text;
}

void run_result_command(Responder responder, std::function<CommandResult()> body) {
  // Both copies of the responder share one state, so either the job or a failed spawn can answer,
  // and a second answer would be dropped.
  spawn_or_reject(responder, [responder, body = std::move(body)](std::uint64_t task) {
    CommandResult result = [&]() -> CommandResult {
      try {
        return body();
      } catch (const std::exception& e) {
        // Only a throw gets the task wording. An error the body returns goes to the caller as it
        // is.
        const std::string message = e.what();
        return fail(task_failure_text(task, &message));
      } catch (...) {
        return fail(task_failure_text(task, nullptr));
      }
    }();
    if (result) {
      responder.resolve(*result);
    } else {
      responder.reject(result.error());
    }
  });
}

void run_value_command(Responder responder, std::function<json()> body, std::function<json()> fallback) {
  spawn_or_reject(responder, [responder, body = std::move(body), fallback = std::move(fallback)](std::uint64_t) {
    json value;
    try {
      value = body();
    } catch (...) {
      // The reason for the failure is discarded, so the caller can't tell a fallback from a real
      // reply except by its content. A rejection is still possible when no thread can be started.
      value = fallback();
    }
    responder.resolve(value);
  });
}

json gpu_public_fallback() {
  // The keys are present with empty strings, so a reader of the reply finds every field it would
  // look up here.
  return json{{"driver", ""}, {"execution_backend", ""}, {"gpu_uuid", ""}, {"model", ""}, {"vram", ""}};
}

json gpus_public_fallback() { return json{{"gpus", json::array()}}; }

json dependency_preflight_fallback() {
  DependencyState state;
  state.wsl_distro = "Ubuntu";
  state.runtime_state = "runtime_materialization_required";
  // The fallback goes through the planner with just two fields set, so its shape follows the
  // planner's report instead of a second, hand-kept copy.
  return dependency_report_json(plan_dependency_setup(state));
}

bool invoke_handler(Invocation call) {
  const CommandRow* row = find_command(call.name);
  if (!row) return false;
  row->handle(call);
  // True means the row's handler was started, not that the command succeeded or has finished; the
  // outcome travels only through the responder.
  return true;
}

}  // namespace qfh
