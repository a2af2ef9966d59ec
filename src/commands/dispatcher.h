#pragma once
// The web UI's commands: the fixed table of names, argument extraction and the
// handler the shell gives every call that names no plugin.

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/app_handle.h"
#include "core/result.h"

namespace qfh {

using json = nlohmann::json;
using CommandResult = Result<json>;

enum class CommandKind { Sync, Async, Retired };

struct CommandRow {
  std::string_view name;
  CommandKind kind;
};

inline constexpr std::array<CommandRow, 25> COMMAND_TABLE = {{
    {"identity_public", CommandKind::Sync},
    {"availability_public", CommandKind::Sync},
    {"account_display_public_cmd", CommandKind::Sync},
    {"update_status_native", CommandKind::Sync},
    {"runtime_setup_status_native", CommandKind::Sync},
    {"worker_tick_native", CommandKind::Async},
    {"pair_tick_native", CommandKind::Async},
    {"new_pairing_code_native", CommandKind::Async},
    {"reconnect_pairing_native", CommandKind::Async},
    {"switch_account_native", CommandKind::Async},
    {"remove_this_pc_native", CommandKind::Async},
    {"availability_set", CommandKind::Async},
    {"dependency_preflight_native", CommandKind::Async},
    {"dependency_repair_native", CommandKind::Async},
    {"connect_gpu_public", CommandKind::Async},
    {"gpu_public", CommandKind::Async},
    {"gpus_public", CommandKind::Async},
    {"quibb_bench_v6_native", CommandKind::Async},
    {"quibb_bench_submit_native", CommandKind::Async},
    {"update_check_native", CommandKind::Async},
    {"update_download_native", CommandKind::Async},
    {"update_apply_native", CommandKind::Async},
    {"update_repair_native", CommandKind::Async},
    {"update_rollback_native", CommandKind::Async},
    {"run_blender_benchmark_native", CommandKind::Retired},
}};

// The row of exactly that name (byte for byte), or nullptr.
const CommandRow* find_command(std::string_view name);

// One call as the shell hands it over.
struct Invocation {
  std::string name;
  json args;
  AppHandleRef app;
  Responder responder;
};

// Handles a call of the table: replies at once (sync, retired) or starts its
// body on the blocking pool. False for a name it does not serve (outside the
// table, or a command whose body is not part of this build); the caller then
// rejects with not_found_text.
bool invoke_handler(Invocation call);

// "Command <name> not found"
std::string not_found_text(std::string_view name);

// Argument extraction; the error is the full rejection text.
Result<bool> take_bool_arg(const json& args, std::string_view command, std::string_view key);
Result<std::string> take_string_arg(const json& args, std::string_view command, std::string_view key);

// The runner of every result command: `body` on the pool, its value resolves,
// its error text rejects, a failure rejects with the task's description.
void run_result_command(Responder responder, std::function<CommandResult()> body);

// The runner of the value commands: a failed body resolves with `fallback`.
void run_value_command(Responder responder, std::function<json()> body, std::function<json()> fallback);

// The text of a failed task: "task N panicked with message \"...\"", or
// "task N panicked" when the failure carries no text.
std::string task_failure_text(std::uint64_t task, const std::string* message);

// Fallback replies of the value commands.
json gpu_public_fallback();
json gpus_public_fallback();
json dependency_preflight_fallback();

}  // namespace qfh
