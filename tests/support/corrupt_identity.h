#pragma once
// Broken "worker-identity.json" contents that all hold one worker token, and a probe
// for any run of that token's bytes in a text.

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/test_env.h"

namespace qfh::test {

// The worker-token prefix of the dev build followed by the secret part.
inline constexpr std::string_view kCorruptTokenPrefix = "qfhw_test_v1_";
inline constexpr std::string_view kCorruptToken = "qfhw_test_v1_Zq7SECRETxW3m9Kp0Lr8Tn5Vb2Hd";

struct CorruptIdentity {
  std::string name;
  std::string bytes;
};

inline std::vector<CorruptIdentity> corrupt_identities() {
  const std::string token(kCorruptToken);
  const std::string head = token.substr(0, 24);
  const std::string tail = token.substr(24);
  return {
      {"truncated_mid_token", "{\"worker_id\": \"w-1\", \"token\": \"" + token.substr(0, 32)},
      {"truncated_after_token", "{\"token\": \"" + token},
      {"raw_line_break_in_token", "{\"token\": \"" + head + "\n" + tail + "\", \"worker_id\": \"w-1\"}"},
      {"raw_tab_in_token", "{\"token\": \"" + head + "\t" + tail + "\"}"},
      {"control_byte_in_token", "{\"token\": \"" + head + "\x01" + tail + "\"}"},
      {"nul_byte_in_token", "{\"token\": \"" + head + std::string(1, '\0') + tail + "\"}"},
      {"bad_escape_after_token", "{\"token\": \"" + token + "\\q\"}"},
      {"lone_surrogate_after_token", "{\"token\": \"" + token + "\\uD800\"}"},
      {"short_unicode_escape", "{\"token\": \"" + token + "\\u12\"}"},
      {"invalid_utf8_in_token", "{\"token\": \"" + head + "\xC3" + tail + "\"}"},
      {"unquoted_token", "{\"token\": " + token + "}"},
      {"number_glued_to_token", "{\"token\": 12" + token + "}"},
      {"token_as_truncated_key", "{\"" + token},
      {"missing_closing_brace", "{\"token\": \"" + token + "\", \"worker_id\": \"w-1\""},
      {"missing_comma", "{\"token\": \"" + token + "\" \"worker_id\": \"w-1\"}"},
      {"trailing_garbage", "{\"token\": \"" + token + "\"}}"},
      {"byte_order_mark", "\xEF\xBB\xBF{\"token\": \"" + token + "\"}"},
      {"nested_too_deep", "{\"token\": \"" + token + "\", \"x\": " + std::string(300, '[') + "}"},
  };
}

// The first run of at least `min_run` bytes of the token found in `text` (runs that
// lie wholly inside the public prefix do not count), or "" when there is none.
inline std::string token_run_in(std::string_view text, std::size_t min_run = 6) {
  const std::string_view token = kCorruptToken;
  for (std::size_t start = 0; start + min_run <= token.size(); ++start) {
    if (start + min_run <= kCorruptTokenPrefix.size()) continue;
    const std::string_view run = token.substr(start, min_run);
    if (text.find(run) != std::string_view::npos) return std::string(run);
  }
  return {};
}

// "path: run" for every regular file under `root` (links are not followed) that holds a
// run of the token, except the files in `allowed`.
inline std::vector<std::string> files_with_token_run(const std::filesystem::path& root,
                                                     const std::vector<std::filesystem::path>& allowed) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (std::find(allowed.begin(), allowed.end(), it->path()) != allowed.end()) continue;
    if (const std::string run = token_run_in(read_file(it->path())); !run.empty())
      found.push_back(it->path().string() + ": " + run);
  }
  return found;
}

}  // namespace qfh::test
