#pragma once
// The secret guard's text tests as they were before the single-pass scans: every
// form of the token rebuilt as a string for each text and searched one after
// another, the decoded view with a span per byte, and the marker test on a rendered
// copy. Kept only to compare the scans with.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/secret_guard.h"
#include "core/secret/scan.h"
#include "support/secret_scan.h"

namespace qfh::secret_guard_reference {

using json = nlohmann::json;

inline bool text_carries_secret(std::string_view text, std::string_view token);

namespace detail {

// A text span [first, second) in which a form of the token stands.
using Span = std::pair<std::size_t, std::size_t>;

// A run of the token this long or longer is credential material: half of it, at
// least 12 characters, and the whole token when it is shorter than that.
constexpr std::size_t kRunMin = 12;
inline std::size_t run_length(std::size_t token_size) {
  return std::min(token_size, std::max(kRunMin, (token_size + 1) / 2));
}

// The base64 of a text wherever it starts in a longer one (three offsets, two
// alphabets), without the characters that depend on the bytes around it.
inline void add_base64_cores(std::string_view text, std::vector<std::string>& cores) {
  for (bool url : {false, true}) {
    for (std::size_t offset = 0; offset < 3; ++offset) {
      const std::string padded = std::string(offset, '\0') + std::string(text);
      const std::string encoded = test::base64_of(padded, url);
      // Characters mixing prefix bytes in front; at the end, those mixing what follows.
      const std::size_t lead = offset == 0 ? 0 : offset + 1;
      const std::size_t whole = padded.size() / 3 * 4 + padded.size() % 3;
      if (whole > lead && whole - lead >= kRunMin) cores.push_back(encoded.substr(lead, whole - lead));
    }
  }
}

// The forms a text must not hold: every run of the token of the run length, as it
// stands and as base64.
inline std::vector<std::string> token_needles(std::string_view token) {
  std::vector<std::string> needles;
  const std::size_t run = run_length(token.size());
  for (std::size_t start = 0; start + run <= token.size(); ++start) {
    needles.emplace_back(token.substr(start, run));
    add_base64_cores(token.substr(start, run), needles);
  }
  return needles;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the hexadecimal digits at text[at, at + n); -1 when they are not all hex.
inline long hex_at(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size()) return -1;
  long value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int digit = hex_value(text[at + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The text with %XX and \uXXXX sequences decoded, and for each decoded byte the span
// of the text it came from.
struct Decoded {
  std::string text;
  std::vector<Span> from;
};

inline std::optional<Decoded> decode_escapes(std::string_view text) {
  if (text.find('%') == std::string_view::npos && text.find("\\u") == std::string_view::npos)
    return std::nullopt;
  Decoded d;
  d.text.reserve(text.size());
  d.from.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t used = 1;
    const std::size_t before = d.text.size();
    const long byte = text[i] == '%' ? hex_at(text, i + 1, 2) : -1;
    const long unit = text.substr(i).starts_with("\\u") ? hex_at(text, i + 2, 4) : -1;
    if (byte >= 0) {
      d.text.push_back(static_cast<char>(byte));
      used = 3;
    } else if (unit >= 0) {
      append_utf8(d.text, static_cast<std::uint32_t>(unit));
      used = 6;
    } else {
      d.text.push_back(text[i]);
    }
    for (std::size_t k = before; k < d.text.size(); ++k) d.from.emplace_back(i, i + used);
    i += used;
  }
  return d;
}

inline void find_all(std::string_view text, std::string_view needle, std::vector<Span>& spans) {
  if (needle.empty()) return;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    spans.emplace_back(at, at + needle.size());
}

// The spans of the needles in a text as it stands.
inline void find_needles(std::string_view text, const std::vector<std::string>& needles, std::vector<Span>& spans) {
  for (const std::string& needle : needles) find_all(text, needle, spans);
}

// Every span of the text that holds a form of the token, sorted and merged.
inline std::vector<Span> secret_spans(std::string_view text, std::string_view token) {
  std::vector<Span> spans;
  if (token.empty()) return spans;
  const std::vector<std::string> needles = token_needles(token);
  find_needles(text, needles, spans);
  if (const auto decoded = decode_escapes(text)) {
    std::vector<Span> inner;
    find_needles(decoded->text, needles, inner);
    for (const auto& [first, last] : inner)
      spans.emplace_back(decoded->from[first].first, decoded->from[last - 1].second);
  }
  return merged_spans(std::move(spans));
}

inline json redact_each_text(const json& value, std::string_view token) {
  if (value.is_string()) {
    if (text_carries_secret(value.get_ref<const std::string&>(), token)) return nullptr;
    return value;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const json& element : value) out.push_back(redact_each_text(element, token));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, member] : value.items()) {
      if (text_carries_secret(key, token)) continue;
      out[key] = redact_each_text(member, token);
    }
    return out;
  }
  return value;
}

inline void join_texts(const json& value, std::string& joined) {
  if (value.is_string()) {
    joined += value.get_ref<const std::string&>();
  } else if (value.is_structured()) {
    for (const json& member : value) join_texts(member, joined);
  }
}

}  // namespace detail

using namespace detail;

inline bool text_carries_secret(std::string_view text, std::string_view token) {
  if (!secret_spans(text, token).empty()) return true;
  return json_contains_secret_material(json(std::string(text)));
}

inline std::string mask_secret_head(std::string_view text, std::string_view token, std::size_t max_chars) {
  const std::size_t keep = first_chars(text, max_chars).size();
  // No encoded form is longer than six bytes a token byte (a \u escape), so every form that
  // begins within the head ends within this window.
  const std::string_view window = text.substr(0, std::min(text.size(), keep + 6 * token.size()));
  return masked_head(text, keep, secret_spans(window, token), kSecretMark);
}

inline json redact_secret_texts(const json& value, std::string_view token) {
  json out = redact_each_text(value, token);
  std::string joined;
  join_texts(out, joined);
  if (!text_carries_secret(joined, token)) return out;
  if (out.is_object()) return json::object();
  if (out.is_array()) return json::array();
  return nullptr;
}

}  // namespace qfh::secret_guard_reference
