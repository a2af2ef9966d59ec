#pragma once
// Readers of JSON members: the rules every reader shares.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qfh {

using json = nlohmann::json;

// The member's value, or nullptr when it is absent or `value` is no object.
const json* json_member(const json& value, std::string_view key);

// The member's value copied as it is; null when it is absent or `value` is no object.
json json_member_or_null(const json& value, std::string_view key);

// A member read as text: its string value; empty when the member is absent or not
// a string, or `value` is no object.
std::string json_member_text(const json& value, std::string_view key);

// The string value, or nullopt for anything else, a null pointer included.
std::optional<std::string> json_text(const json* value);

// The member's text trimmed of Unicode white space, when it is a text that is not blank.
std::optional<std::string> json_member_nonblank(const json& value, std::string_view key);

// A JSON unsigned integer: a number without fraction or exponent from 0 to 2^64 - 1
// (values built in memory from signed integers count when not negative); nullopt
// for anything else, a null pointer included.
std::optional<std::uint64_t> json_unsigned(const json* value);

}  // namespace qfh
