// The block pass's tests: byte pairs as half-byte tables, a bit a test.
#include "core/secret/block_pass.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/secret/rendering.h"

namespace qfh::secret_scan_detail {

// The kinds of a byte set by high half: the set of low halves (as bits) of each high
// half that has any, and the high halves (as bits) that share it.
std::vector<std::pair<std::uint16_t, std::uint16_t>> byte_set_kinds(const std::array<bool, 256>& set) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> kinds;
  for (int h = 0; h < 16; ++h) {
    std::uint16_t lows = 0;
    for (int l = 0; l < 16; ++l)
      if (set[static_cast<std::size_t>(h * 16 + l)]) lows = static_cast<std::uint16_t>(lows | (1u << l));
    if (lows == 0) continue;
    auto it = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == lows; });
    if (it == kinds.end()) it = kinds.insert(kinds.end(), {lows, 0});
    it->second = static_cast<std::uint16_t>(it->second | (1u << h));
  }
  return kinds;
}

// Adds to a pair of half-byte tables, as `bit`, the bytes with a low half in `lows`
// and a high half in `highs` (bits by value).
void add_to_tables(std::array<unsigned char, 16>& low, std::array<unsigned char, 16>& high, unsigned char bit,
                   std::uint16_t lows, std::uint16_t highs) {
  for (std::size_t k = 0; k < 16; ++k) {
    if (lows & (1u << k)) low[k] = static_cast<unsigned char>(low[k] | bit);
    if (highs & (1u << k)) high[k] = static_cast<unsigned char>(high[k] | bit);
  }
}

// A byte, and its other letter case, as sets of halves.
void byte_halves(unsigned char c, std::uint16_t& lows, std::uint16_t& highs) {
  lows = static_cast<std::uint16_t>(1u << (c & 0x0F));
  highs = static_cast<std::uint16_t>(1u << (c >> 4));
  if (c >= 'a' && c <= 'z') highs = static_cast<std::uint16_t>(highs | (1u << ((c - 0x20) >> 4)));
}

using BlockTests = MarkerSet::Tables::BlockTests;

// The first b.count plain markers, a bit each: their first two bytes, either letter case.
void add_marker_bits(const MarkerSet::Tables& t, BlockTests& b) {
  for (std::size_t bit = 0; bit < b.count; ++bit) {
    const std::string& m = t.plain[bit].text;
    const auto mask = static_cast<unsigned char>(1u << bit);
    b.marker_bits = static_cast<unsigned char>(b.marker_bits | mask);
    std::uint16_t lows = 0, highs = 0;
    byte_halves(static_cast<unsigned char>(m[0]), lows, highs);
    add_to_tables(b.first_low, b.first_high, mask, lows, highs);
    lows = highs = 0xFFFF;  // a marker of one byte: any byte after it
    if (m.size() > 1) byte_halves(static_cast<unsigned char>(m[1]), lows, highs);
    add_to_tables(b.next_low, b.next_high, mask, lows, highs);
  }
}

// A look that needs a certain next byte, as the next bit.
void add_look_pair(BlockTests& b, std::size_t& bit, unsigned char first, std::uint16_t next_lows,
                   std::uint16_t next_highs) {
  const auto mask = static_cast<unsigned char>(1u << bit++);
  b.look_bits = static_cast<unsigned char>(b.look_bits | mask);
  add_to_tables(b.first_low, b.first_high, mask, 1u << (first & 0x0F), 1u << (first >> 4));
  add_to_tables(b.next_low, b.next_high, mask, next_lows, next_highs);
}

// The bytes below 0x80 a marker begun in the quote's escape can go on with, within their
// halves' rectangle (a byte of 0x80 or more after it is a look of its own, and one of
// the two code points that lower-case into ASCII follows back over the quote).
void quote_goes_on_halves(const MarkerSet::Tables& t, std::uint16_t& lows, std::uint16_t& highs) {
  lows = highs = 0;
  for (int x = 0; x < 0x80; ++x) {
    if (!t.escape_goes_on['"'][first_rendered_byte(static_cast<unsigned char>(x))]) continue;
    lows = static_cast<std::uint16_t>(lows | (1u << (x & 0x0F)));
    highs = static_cast<std::uint16_t>(highs | (1u << (x >> 4)));
  }
  if (t.escape_goes_on['"'].all()) lows = highs = 0xFFFF;  // the escape holds a marker
}

// The other bytes needing a look, by kind from the next bit on (the last bit takes what
// the others leave), whatever byte follows.
void add_other_looks(BlockTests& b, std::size_t bit,
                     const std::vector<std::pair<std::uint16_t, std::uint16_t>>& kinds) {
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const auto mask = static_cast<unsigned char>(1u << std::min<std::size_t>(bit + k, 7));
    b.look_bits = static_cast<unsigned char>(b.look_bits | mask);
    add_to_tables(b.first_low, b.first_high, mask, kinds[k].first, kinds[k].second);
    add_to_tables(b.next_low, b.next_high, mask, 0xFFFF, 0xFFFF);
  }
}

// The block pass's tests for a text scanned without (token 0) or with a token.
void set_block_tests(MarkerSet::Tables& t, int token) {
  auto& b = t.block_tests[token];
  std::array<bool, 256> set = t.looks[token];
  set['%'] = false;
  b.high_looks = std::all_of(set.begin() + 0x80, set.end(), [](bool in) { return in; });
  if (b.high_looks) std::fill(set.begin() + 0x80, set.end(), false);
  // Looks taken as pairs: '%' and '\\' where escapes are decoded, before a hex digit
  // and a 'u'; '"' (where its escape can begin a marker) before what can go on with it.
  const bool percent = token == 1, backslash = token == 1 && set['\\'], quote = set['"'];
  set['\\'] = set['\\'] && !backslash;
  set['"'] = false;
  const auto kinds = byte_set_kinds(set);
  const std::size_t fixed = (percent ? 1 : 0) + (backslash ? 1 : 0) + (quote ? 1 : 0);
  // Markers first (those left out are tried at every position), then the looks.
  b.count = std::min(t.plain.size(), 8 - fixed - (kinds.empty() ? 0 : 1));
  add_marker_bits(t, b);
  std::size_t bit = b.count;
  // '%' before 0-9, A-F or a-f: within 0x30-0x39, 0x40-0x49 and 0x60-0x69.
  if (percent) add_look_pair(b, bit, '%', 0x03FF, (1u << 3) | (1u << 4) | (1u << 6));
  if (backslash) add_look_pair(b, bit, '\\', 1u << 5, 1u << 7);
  if (quote) {
    std::uint16_t lows = 0, highs = 0;
    quote_goes_on_halves(t, lows, highs);
    add_look_pair(b, bit, '"', lows, highs);
  }
  b.pairs = bit > 0;
  add_other_looks(b, bit, kinds);
}

void set_block_tables(MarkerSet::Tables& t) {
  for (int token = 0; token < 2; ++token) set_block_tests(t, token);
}

}  // namespace qfh::secret_scan_detail
