#pragma once
// What a text's compact JSON rendering, lower-cased, writes, and the markers followed
// through it without making it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret/marker_tables.h"

namespace qfh::secret_scan_detail {

// What the compact JSON rendering writes for a byte below 0x20.
std::string control_rendering(unsigned char c);

// Where rendering and lower-casing write other than the byte itself; a non-ASCII code
// point is written as this one byte, which no followable marker holds.
constexpr unsigned char kOther = 0x80;
constexpr std::uint32_t kKelvinSign = 0x212A;       // lower-cases to "k"
constexpr std::uint32_t kCapitalIWithDot = 0x130;   // lower-cases to "i" and a combining dot

// A byte that stands for itself, lower-cased, in the rendering.
inline bool renders_as_itself(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }
// A byte that a marker matched byte by byte against the text can hold.
inline bool plain_marker_byte(unsigned char c) { return renders_as_itself(c) && !(c >= 'A' && c <= 'Z'); }
inline unsigned char ascii_lower_byte(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}
inline unsigned char ascii_upper_byte(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}
// The first byte the rendering of a character below 0x80 writes, lower-cased.
inline unsigned char first_rendered_byte(unsigned char b) {
  return b < 0x20 || b == '"' || b == '\\' ? '\\' : ascii_lower_byte(b);
}

// The marker test on the rendering itself, made and lower-cased.
bool rendered_holds(std::string_view text, const std::vector<std::string>& markers);

// Follows the rendering over stretches of a text with the markers' automaton. A
// stretch continues the previous one when it starts within it; otherwise the
// automaton starts afresh there (a marker found from there on is found).
class RenderingFollower {
 public:
  RenderingFollower(std::string_view text, const MarkerSet::Tables& t, bool opening, bool closing)
      : text_(text), t_(t), opening_(opening), closing_(closing) {}

  // True when a marker ends within the rendering of text[from, to) (whole code points;
  // the closing quote too when `to` is the end).
  bool follow(std::size_t from, std::size_t to);

 private:
  bool feed(unsigned char c) {
    state_ = t_.next[state_][c];
    return t_.accepting[state_] != 0;
  }

  std::string_view text_;
  const MarkerSet::Tables& t_;
  bool opening_, closing_;
  bool started_ = false, closed_ = false;
  std::size_t run_from_ = 0, pos_ = 0;
  std::size_t state_ = 0;
};

}  // namespace qfh::secret_scan_detail
