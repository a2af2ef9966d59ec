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

std::string json_quoted(std::string_view text) { return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace); }

// How the JSON reader names a value of the wrong type.
std::string unexpected_text(const json& value) {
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
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + reason;
}

Result<const json*> find_arg(const json& args, std::string_view command, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end()) return &*it;
  }
  return fail(arg_error(command, key,
                        "command " + std::string(command) + " missing required key " + std::string(key)));
}

void run_sync(const Responder& responder, const std::function<CommandResult()>& body) {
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
  auto spawned = spawn_blocking(std::move(job));
  if (!spawned) responder.reject(spawned.error());
}

}  // namespace

const CommandRow* find_command(std::string_view name) {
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
  std::string text = "task " + std::to_string(task) + " panicked";
  if (message) text += " with message " + json_quoted(*message);
  return text;
}

void run_result_command(Responder responder, std::function<CommandResult()> body) {
  spawn_or_reject(responder, [responder, body = std::move(body)](std::uint64_t task) {
    CommandResult result = [&]() -> CommandResult {
      try {
        return body();
      } catch (const std::exception& e) {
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
      value = fallback();
    }
    responder.resolve(value);
  });
}

json gpu_public_fallback() {
  return json{{"driver", ""}, {"execution_backend", ""}, {"gpu_uuid", ""}, {"model", ""}, {"vram", ""}};
}

json gpus_public_fallback() { return json{{"gpus", json::array()}}; }

json dependency_preflight_fallback() {
  DependencyState state;
  state.wsl_distro = "Ubuntu";
  state.runtime_state = "runtime_materialization_required";
  return dependency_report_json(plan_dependency_setup(state));
}

bool invoke_handler(Invocation call) {
  const CommandRow* row = find_command(call.name);
  if (!row) return false;
  const std::string_view name = row->name;
  const Responder& responder = call.responder;
  AppHandleRef app = call.app;

  if (row->kind == CommandKind::Retired) {
    responder.reject("use_quibb_bench_v6");
    return true;
  }

  // Sync: answered on this thread.
  if (name == "identity_public") {
    run_sync(responder, [&] { return identity_public_view(data_dir_source(app)); });
    return true;
  }
  if (name == "availability_public") {
    run_sync(responder, [&] { return availability_public_view(data_dir_source(app)); });
    return true;
  }
  if (name == "account_display_public_cmd") {
    run_sync(responder, [&] { return account_display_public_view(data_dir_source(app)); });
    return true;
  }
  if (name == "update_status_native") {
    run_sync(responder, [&] { return update_status(data_dir_source(app)); });
    return true;
  }
  if (name == "runtime_setup_status_native") {
    run_sync(responder, [] { return CommandResult(runtime_setup_snapshot()); });
    return true;
  }

  // Value commands.
  if (name == "gpu_public") {
    run_value_command(responder, [] { return gpu_public_blocking(); }, gpu_public_fallback);
    return true;
  }
  if (name == "gpus_public") {
    run_value_command(responder, [] { return gpus_public_blocking(); }, gpus_public_fallback);
    return true;
  }
  if (name == "dependency_preflight_native") {
    run_value_command(
        responder, [app] { return dependency_preflight_blocking(data_dir_source(app)); },
        dependency_preflight_fallback);
    return true;
  }

  // Result commands with an argument: taken before anything runs.
  if (name == "availability_set") {
    auto available = take_bool_arg(call.args, name, "available");
    if (!available) {
      responder.reject(available.error());
      return true;
    }
    run_result_command(responder,
                       [app, on = *available] { return availability_set_blocking(data_dir_source(app), on); });
    return true;
  }
  if (name == "dependency_repair_native") {
    auto action = take_string_arg(call.args, name, "action");
    if (!action) {
      responder.reject(action.error());
      return true;
    }
    run_result_command(responder,
                       [app, action = *action] { return dependency_repair(data_dir_source(app), action); });
    return true;
  }

  std::function<CommandResult()> body;
  if (name == "pair_tick_native") {
    body = [app] { return pair_tick_blocking(data_dir_source(app)); };
  } else if (name == "new_pairing_code_native") {
    body = [app] { return new_pairing_code_blocking(data_dir_source(app)); };
  } else if (name == "reconnect_pairing_native") {
    body = [app] { return reconnect_pairing_blocking(app); };
  } else if (name == "switch_account_native") {
    body = [app] { return switch_account_blocking(data_dir_source(app)); };
  } else if (name == "remove_this_pc_native") {
    body = [app] { return remove_this_pc_blocking(app); };
  } else if (name == "connect_gpu_public") {
    body = [app] { return connect_gpu_blocking(app); };
  } else if (name == "worker_tick_native") {
    body = [app] { return worker_tick_blocking(data_dir_source(app)); };
  } else if (name == "quibb_bench_v6_native" || name == "quibb_bench_submit_native") {
    body = [app] { return run_bench_blocking(app); };
  } else if (name == "update_check_native") {
    body = [app] { return update_check_blocking(app); };
  } else if (name == "update_download_native") {
    body = [app] { return update_download_blocking(app); };
  } else if (name == "update_apply_native" || name == "update_repair_native" || name == "update_rollback_native") {
    const ExitFn app_exit = [app](int code) { app->request_exit(code); };
    if (name == "update_apply_native") {
      body = [app, app_exit] { return update_apply_blocking(data_dir_source(app), app_exit); };
    } else if (name == "update_repair_native") {
      body = [app, app_exit] { return update_repair_blocking(data_dir_source(app), app_exit); };
    } else {
      body = [app, app_exit] { return update_rollback_blocking(data_dir_source(app), app_exit); };
    }
  }
  if (!body) return false;
  run_result_command(responder, std::move(body));
  return true;
}

}  // namespace qfh
