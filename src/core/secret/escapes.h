#pragma once
// The %XX and \uXXXX escapes a scan decodes, and where a text may be cut without
// parting one.

#include <cstddef>
#include <string_view>

namespace qfh::secret_scan_detail {

// An escape in a text: its length there and the bytes it stands for.
struct Escape {
  std::size_t length = 0;  // 0: none
  std::size_t count = 0;
  char bytes[3] = {};
};

// The escape at text[at] ("%" and two hex digits, or "\u" and four), decoded as the
// guard reads it: a \u unit as the UTF-8 of that unit.
Escape escape_at(std::string_view text, std::size_t at);

// True when `at` is not inside an escape.
bool escape_boundary(std::string_view text, std::size_t at);

// A place to cut a valid UTF-8 text so that each side renders and decodes as it does
// within the whole: not inside a code point, not inside an escape. Found from `at`
// going forward (or back).
std::size_t cut_point(std::string_view text, std::size_t at, bool forward);

}  // namespace qfh::secret_scan_detail
