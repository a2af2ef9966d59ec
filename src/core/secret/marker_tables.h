#pragma once
// The tables of a marker set: the markers' automaton over the rendered bytes, what the
// rendering's escapes and quotes can begin or end, the bytes that need a look, and the
// block pass's tests.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/secret/scan.h"

namespace qfh {

struct MarkerSet::Tables {
  std::vector<std::string> markers;
  bool followable = true;
  std::size_t longest = 0;
  // Aho-Corasick over the rendered bytes.
  std::vector<std::array<std::uint16_t, 256>> next;
  std::vector<char> accepting;
  std::array<std::string, 0x20> controls;
  // For bytes below 0x20, '"' and '\': the rendering's escape after its backslash can
  // begin a marker.
  std::array<bool, 0x80> escape_begins_marker{};
  // For those: the first rendered bytes of the next character (lower-cased) with which
  // a marker begun in the escape can go on.
  std::array<std::bitset<256>, 0x80> escape_goes_on{};
  // Likewise for a marker begun at the rendering's opening quote; and the last rendered
  // bytes of a text (lower-cased) after which a marker can end with the closing quote.
  std::bitset<256> opening_goes_on, before_closing;
  bool kelvin = false;    // a marker holds "k"
  bool dotted_i = false;  // a marker holds "i"
  // A marker of plain bytes, found in the text as it stands (ASCII letter case aside).
  struct Plain {
    std::string text;
  };
  std::vector<Plain> plain;
  std::array<bool, 256> plain_first{};  // the plain markers' first bytes, either case
  // The block pass's tests, for a text scanned without and with a token: byte pairs as
  // two pairs of tables by half-byte, for the first byte and the next (a pair is in a
  // set when the entries of both bytes' halves share a bit). Bits for the first
  // `count` plain markers (their first two bytes, either letter case); for the looks
  // that need a certain next byte: '%' before a hex digit and '\' before 'u' (with a
  // token), '"' before what a marker begun in its escape can go on with (a few other
  // bytes pass too); and for the other bytes needing a look (any byte after them; the
  // last bit takes what the others leave, a larger set which the scan's own test
  // narrows again), but for the bytes of 0x80 and more, which the pass finds by their
  // top bit when they need a look.
  struct BlockTests {
    std::size_t count = 0;
    unsigned char marker_bits = 0, look_bits = 0;
    bool pairs = false;                            // a bit needs the next byte
    bool high_looks = false;
    std::array<unsigned char, 16> first_low{}, first_high{}, next_low{}, next_high{};
  } block_tests[2];
  // The bytes that need a look of their own in a text scanned without and with a
  // token: a control, '"' or '\\' whose escape can begin a marker, 0x80 and above (to
  // check UTF-8), and where escapes are decoded '%' and '\\'.
  std::array<bool, 256> looks[2] = {};
};

namespace secret_scan_detail {

MarkerSet::Tables build_marker_tables(std::vector<std::string> markers);

}  // namespace secret_scan_detail
}  // namespace qfh
