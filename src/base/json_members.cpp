/*
 * Looks up members of a JSON value and converts them, answering a missing member or a wrong type
 * with nullptr, null, nullopt or an empty string. The member readers start from json_member, whose
 * pointer refers into the caller's value and must not outlive it.
 */
#include "base/json_members.h"

#include "base/text.h"

namespace qfh {

const json* json_member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

json json_member_or_null(const json& value, std::string_view key) {
  const json* found = json_member(value, key);
  return found ? *found : json(nullptr);
}

std::optional<std::string> json_text(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string json_member_text(const json& value, std::string_view key) {
  return json_text(json_member(value, key)).value_or(std::string());
}

std::optional<std::string> json_member_nonblank(const json& value, std::string_view key) {
  const json* found = json_member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  std::string trimmed = trim_unicode(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::uint64_t> json_unsigned(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // This test is true for unsigned values too, so the unsigned one has to come first: read as
  // int64_t, 2^64 - 1 would become -1 and be refused.
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

}  // namespace qfh
