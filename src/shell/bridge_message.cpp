/*
 * Turns message text into a command name and its arguments, checking the length before any parsing
 * is done.
 */
#include "shell/shell.h"

namespace qfh {

namespace {
constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
}

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  if (text.size() > kMaxMessageBytes) return fail(std::string(kInvalidCommandMessage));
  // With exceptions off, malformed JSON comes back as a discarded value.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail(std::string(kInvalidCommandMessage));
  auto cmd = value.find("cmd");
  auto args = value.find("args");
  // Only the presence of args counts, so {"cmd":"x","args":null} passes.
  if (cmd == value.end() || !cmd->is_string() || args == value.end())
    return fail(std::string(kInvalidCommandMessage));
  return BridgeMessage{cmd->get<std::string>(), *args};
}

}  // namespace qfh
