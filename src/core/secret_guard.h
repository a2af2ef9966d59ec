#pragma once
// Keeps credential material out of records, and secret files private.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace qfh {

using json = nlohmann::json;

// The 13-character lower-case prefix of every worker token (a build setting).
std::string_view worker_token_prefix();

// True when the lower-cased compact JSON holds a secret marker. A value that
// cannot be rendered counts as secret (fail closed).
bool json_contains_secret_material(const json& value);

bool is_secret_state_file_name(std::string_view name);

// The mark that stands in a text where the token stood.
inline constexpr std::string_view kSecretMark = "[secret removed]";

// True when a text carries credential material: a secret marker (as one JSON text
// value it is tested like a record), or, for a non-empty token, any run of half its
// characters or more (at least 12; the whole token when shorter), as it stands or as
// base64 (standard and URL alphabet, at any offset), also once %XX and \uXXXX
// escapes are decoded.
bool text_carries_secret(std::string_view text, std::string_view token);

// The first `max_chars` characters of a text with every form of the token above
// replaced by kSecretMark; a form that begins within them is replaced whole.
std::string mask_secret_head(std::string_view text, std::string_view token, std::size_t max_chars);

// A copy of a reply value fit to be echoed (into a result file, a reply or a log):
// every text that carries credential material (text_carries_secret) becomes null and
// every object member whose key carries it is left out; the rest is kept as it is.
// The whole value is dropped (an empty object or array, else null) when the texts
// left still carry it together: the values joined in order carry it, or two texts
// (keys or values, in either order, adjacent or not) hold a run of the token across
// the end of one and the start of the other. Not caught: a run in three or more
// pieces that are not adjacent values, and a run split across two texts in another
// form than as it stands (base64 halves, escaped halves).
json redact_secret_texts(const json& value, std::string_view token);

// True when a value carries credential material: a text as text_carries_secret finds
// it, any other value when redact_secret_texts would change it.
bool value_carries_secret(const json& value, std::string_view token);

// The two icacls argument lists of the hardening, and the policy test of the first.
std::vector<std::string> icacls_grant_args(const std::string& path, const std::string& user);
std::vector<std::string> icacls_remove_args(const std::string& path);
bool icacls_grant_policy_ok(const std::vector<std::string>& grant_args);
// USERNAME, or the literal "%USERNAME%" when unset or not valid Unicode.
std::string acl_user_name();

// Success when the file is absent or now private; "acl_policy_invalid" or "acl_apply_failed".
Status harden_secret_file_acl(const std::filesystem::path& path);

}  // namespace qfh
