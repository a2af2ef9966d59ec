#pragma once
// The web UI's commands: the fixed table of names, argument extraction and the
// handler the shell gives every call that names no plugin.

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "commands/app_handle.h"

namespace qfh {

using json = nlohmann::json;
using CommandResult = Result<json>;

enum class CommandKind { Sync, Async, Retired };

// One call as the shell hands it over.
struct Invocation {
  std::string name;
  json args;
  AppHandleRef app;
  Responder responder;
};

// A command: its name, how it runs, and what handles it (answers at once, or starts its
// body on the blocking pool).
struct CommandRow {
  std::string_view name;
  CommandKind kind;
  void (*handle)(const Invocation& call);
};

extern const std::array<CommandRow, 25> COMMAND_TABLE;

// The row of exactly that name (byte for byte), or nullptr.
const CommandRow* find_command(std::string_view name);

// Handles a call of the table: replies at once (sync, retired) or starts its
// body on the blocking pool, by its row's handler. False for a name outside the
// table; the caller then rejects with not_found_text.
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
