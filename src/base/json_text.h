#pragma once
// Strict JSON text: parsing that refuses what could be read two ways, compact
// rendering, and error messages that quote no input.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qfh {

using json = nlohmann::json;

// Compact JSON (sorted keys, no white space); nullopt when the value cannot be
// rendered (for example a text holding invalid UTF-8).
std::optional<std::string> compact_json_text(const json& value);

// The JSON library's message without the input it quotes (the parser's "last read"
// text, the writer's offending bytes): kept up to the position and the library's own
// description, so an error text never carries the content of a file or body.
std::string json_error_text(const json::exception& error);

// Parses one JSON text. Error: the parser's message as json_error_text gives it (also
// for a leading byte-order mark, which the parser itself would skip), "json_nesting_too_deep" when
// arrays and objects nest deeper than kMaxJsonDepth (deeper values cannot be
// written or copied without exhausting the stack), "json_duplicate_key" when an object
// names a key twice (at any depth), or "json_number_out_of_range" for an integer that
// does not fit 64 bits (it could not be kept exactly).
inline constexpr std::size_t kMaxJsonDepth = 128;
Result<json> parse_json_text(std::string_view text);

// The JSON value when reading succeeded, otherwise the fallback.
json json_value_or(const Result<json>& outcome, json fallback);

}  // namespace qfh
