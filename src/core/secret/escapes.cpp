#include "core/secret/escapes.h"

#include <cstdint>

#include "core/secret/bytes.h"

namespace qfh::secret_scan_detail {

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A length of 0 means no escape starts here. `at` must lie inside the text, since p[at] is read
// unchecked.
Escape escape_at(std::string_view text, std::size_t at) {
  Escape e;
  const unsigned char* p = bytes_of(text);
  const std::size_t n = text.size();
  if (p[at] == '%') {
    if (n - at < 3) return e;
    const int a = hex_value(p[at + 1]), b = hex_value(p[at + 2]);
    if (a < 0 || b < 0) return e;
    e.length = 3;
    e.count = 1;
    // "%2F" gives 2 * 16 + 15 = 47, the slash.
    e.bytes[0] = static_cast<char>(a * 16 + b);
    return e;
  }
  if (p[at] != '\\' || n - at < 6 || p[at + 1] != 'u') return e;
  std::uint32_t unit = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int d = hex_value(p[at + k]);
    if (d < 0) return e;
    unit = unit * 16 + static_cast<std::uint32_t>(d);
  }
  e.length = 6;
  if (unit < 0x80) {
    e.bytes[e.count++] = static_cast<char>(unit);
  } else if (unit < 0x800) {
    e.bytes[e.count++] = static_cast<char>(0xC0 | (unit >> 6));
    e.bytes[e.count++] = static_cast<char>(0x80 | (unit & 0x3F));
  } else {
    e.bytes[e.count++] = static_cast<char>(0xE0 | (unit >> 12));
    e.bytes[e.count++] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    e.bytes[e.count++] = static_cast<char>(0x80 | (unit & 0x3F));
  }
  return e;
}

// True when `at` is not inside an escape: every '%' and '\' starts a unit of the
// decoding (no escape holds one), so only the five bytes before can reach over it.
bool escape_boundary(std::string_view text, std::size_t at) {
  // In "%41" offset 2 is no boundary: two bytes back an escape of length 3 begins.
  for (std::size_t back = 1; back <= 5 && back <= at; ++back) {
    const char c = text[at - back];
    if ((c == '%' || c == '\\') && escape_at(text, at - back).length > back) return false;
  }
  return true;
}

std::size_t cut_point(std::string_view text, std::size_t at, bool forward) {
  const unsigned char* p = bytes_of(text);
  const auto fits = [&](std::size_t j) {
    // The size test comes first so that p[j] is not read at the end of the text, which counts as a
    // fit.
    return (j >= text.size() || !is_continuation(p[j])) && escape_boundary(text, j);
  };
  if (forward) {
    while (at < text.size() && !fits(at)) ++at;
  } else {
    while (at > 0 && !fits(at)) --at;
  }
  return at;
}

}  // namespace qfh::secret_scan_detail
