#pragma once
// The scans' view of a text as bytes, and steps over its code points by their lead
// bytes. These step without decoding, over texts that may not be valid UTF-8 (a scan
// reads a text before it knows); base/text's decoding (utf8_sequence_at) tells where
// a code point is well formed.

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

namespace qfh::secret_scan_detail {

using Span = std::pair<std::size_t, std::size_t>;

inline const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The start of the code point `count` code points before `at` (walking back over
// continuation bytes).
inline std::size_t code_points_back(std::string_view text, std::size_t at, std::size_t count) {
  const unsigned char* p = bytes_of(text);
  while (count-- > 0 && at > 0) {
    --at;
    while (at > 0 && is_continuation(p[at])) --at;
  }
  return at;
}

// The end of `count` code points from `at` (by their lead bytes).
inline std::size_t code_points_forward(std::string_view text, std::size_t at, std::size_t count) {
  const unsigned char* p = bytes_of(text);
  while (count-- > 0 && at < text.size()) {
    const unsigned char c = p[at];
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    at += std::min(length, text.size() - at);
  }
  return at;
}

}  // namespace qfh::secret_scan_detail
