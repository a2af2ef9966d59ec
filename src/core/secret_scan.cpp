#include "core/secret_scan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>

#include <nlohmann/json.hpp>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/json_text.h"
#include "base/text.h"
#include "build_settings.h"

namespace qfh {

// Named rather than anonymous: the library is compiled in unity batches.
namespace secret_scan_detail {

using Span = std::pair<std::size_t, std::size_t>;

inline const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at text[at] and its code point; 0 when
// the bytes there are not one.
std::size_t utf8_sequence(std::string_view text, std::size_t at, std::uint32_t& cp) {
  const unsigned char* p = bytes_of(text);
  const unsigned char c = p[at];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  std::uint32_t value = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    value = c & 0x0F;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    value = c & 0x07;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (length > text.size() - at) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char d = p[at + k];
    if (d < (k == 1 ? low : 0x80) || d > (k == 1 ? high : 0xBF)) return 0;
    value = (value << 6) | (d & 0x3F);
  }
  cp = value;
  return length;
}

// The start of the code point `count` code points before `at` (walking back over
// continuation bytes).
std::size_t code_points_back(std::string_view text, std::size_t at, std::size_t count) {
  const unsigned char* p = bytes_of(text);
  while (count-- > 0 && at > 0) {
    --at;
    while (at > 0 && is_continuation(p[at])) --at;
  }
  return at;
}

// The end of `count` code points from `at` (by their lead bytes).
std::size_t code_points_forward(std::string_view text, std::size_t at, std::size_t count) {
  const unsigned char* p = bytes_of(text);
  while (count-- > 0 && at < text.size()) {
    const unsigned char c = p[at];
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    at += std::min(length, text.size() - at);
  }
  return at;
}

// ---- %XX and \uXXXX escapes --------------------------------------------------------

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape in a text: its length there and the bytes it stands for.
struct Escape {
  std::size_t length = 0;  // 0: none
  std::size_t count = 0;
  char bytes[3] = {};
};

// The escape at text[at] ("%" and two hex digits, or "\u" and four), decoded as the
// guard reads it: a \u unit as the UTF-8 of that unit.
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
  for (std::size_t back = 1; back <= 5 && back <= at; ++back) {
    const char c = text[at - back];
    if ((c == '%' || c == '\\') && escape_at(text, at - back).length > back) return false;
  }
  return true;
}

// A place to cut a valid UTF-8 text so that each side renders and decodes as it does
// within the whole: not inside a code point, not inside an escape. Found from `at`
// going forward (or back).
std::size_t cut_point(std::string_view text, std::size_t at, bool forward) {
  const unsigned char* p = bytes_of(text);
  const auto fits = [&](std::size_t j) {
    return (j >= text.size() || !is_continuation(p[j])) && escape_boundary(text, j);
  };
  if (forward) {
    while (at < text.size() && !fits(at)) ++at;
  } else {
    while (at > 0 && !fits(at)) --at;
  }
  return at;
}

// ---- the rendering of a text, followed -----------------------------------------------

// What the compact JSON rendering writes for a byte below 0x20.
std::string control_rendering(unsigned char c) {
  switch (c) {
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      return buf;
    }
  }
}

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

}  // namespace secret_scan_detail

using namespace secret_scan_detail;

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

// The block pass's tables.
void set_block_tables(MarkerSet::Tables& t) {
  for (int token = 0; token < 2; ++token) {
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
    std::size_t bit = 0;
    for (; bit < b.count; ++bit) {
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
    const auto look_pair = [&](unsigned char first, std::uint16_t next_lows, std::uint16_t next_highs) {
      const auto mask = static_cast<unsigned char>(1u << bit++);
      b.look_bits = static_cast<unsigned char>(b.look_bits | mask);
      add_to_tables(b.first_low, b.first_high, mask, 1u << (first & 0x0F), 1u << (first >> 4));
      add_to_tables(b.next_low, b.next_high, mask, next_lows, next_highs);
    };
    // '%' before 0-9, A-F or a-f: within 0x30-0x39, 0x40-0x49 and 0x60-0x69.
    if (percent) look_pair('%', 0x03FF, (1u << 3) | (1u << 4) | (1u << 6));
    if (backslash) look_pair('\\', 1u << 5, 1u << 7);
    if (quote) {
      // The bytes below 0x80 a marker begun in the escape can go on with, within their
      // halves' rectangle (a byte of 0x80 or more after it is a look of its own, and one
      // of the two code points that lower-case into ASCII follows back over the quote).
      std::uint16_t lows = 0, highs = 0;
      for (int x = 0; x < 0x80; ++x) {
        if (!t.escape_goes_on['"'][first_rendered_byte(static_cast<unsigned char>(x))]) continue;
        lows = static_cast<std::uint16_t>(lows | (1u << (x & 0x0F)));
        highs = static_cast<std::uint16_t>(highs | (1u << (x >> 4)));
      }
      if (t.escape_goes_on['"'].all()) lows = highs = 0xFFFF;  // the escape holds a marker
      look_pair('"', lows, highs);
    }
    b.pairs = bit > 0;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const auto mask = static_cast<unsigned char>(1u << std::min<std::size_t>(bit + k, 7));
      b.look_bits = static_cast<unsigned char>(b.look_bits | mask);
      add_to_tables(b.first_low, b.first_high, mask, kinds[k].first, kinds[k].second);
      add_to_tables(b.next_low, b.next_high, mask, 0xFFFF, 0xFFFF);
    }
  }
}

MarkerSet::Tables build_marker_tables(std::vector<std::string> markers) {
  MarkerSet::Tables t;
  t.markers = std::move(markers);
  for (unsigned char c = 0; c < 0x20; ++c) t.controls[c] = control_rendering(c);
  for (const std::string& m : t.markers) {
    if (m.empty()) t.followable = false;
    for (unsigned char c : m)
      if (c >= 0x80 || c == '\\') t.followable = false;
    t.longest = std::max(t.longest, m.size());
  }
  if (!t.followable) {
    t.looks[1]['\\'] = t.looks[1]['%'] = true;
    set_block_tables(t);
    return t;
  }
  // The automaton.
  t.next.emplace_back();
  t.next[0].fill(0);
  t.accepting.push_back(0);
  std::vector<std::array<std::int32_t, 256>> child(1);
  std::vector<std::size_t> depth(1, 0);
  child[0].fill(-1);
  for (const std::string& m : t.markers) {
    std::size_t state = 0;
    for (unsigned char c : m) {
      if (child[state][c] < 0) {
        child[state][c] = static_cast<std::int32_t>(child.size());
        child.emplace_back();
        child.back().fill(-1);
        t.accepting.push_back(0);
        depth.push_back(depth[state] + 1);
      }
      state = static_cast<std::size_t>(child[state][c]);
    }
    t.accepting[state] = 1;
  }
  t.next.assign(child.size(), {});
  std::vector<std::size_t> fail(child.size(), 0), queue;
  for (int c = 0; c < 256; ++c) {
    if (child[0][c] > 0) {
      t.next[0][c] = static_cast<std::uint16_t>(child[0][c]);
      queue.push_back(static_cast<std::size_t>(child[0][c]));
    } else {
      t.next[0][c] = 0;
    }
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::size_t s = queue[head];
    if (t.accepting[fail[s]]) t.accepting[s] = 1;
    for (int c = 0; c < 256; ++c) {
      const std::int32_t to = child[s][c];
      if (to >= 0) {
        fail[static_cast<std::size_t>(to)] = t.next[fail[s]][c];
        t.next[s][c] = static_cast<std::uint16_t>(to);
        queue.push_back(static_cast<std::size_t>(to));
      } else {
        t.next[s][c] = t.next[fail[s]][c];
      }
    }
  }
  // Which escapes can begin a marker.
  const auto can_begin = [&](const std::string& escape) {
    for (std::size_t k = 1; k < escape.size(); ++k) {
      const std::string_view rest = std::string_view(escape).substr(k);
      for (const std::string& m : t.markers)
        if (m.starts_with(rest) || rest.find(m) != std::string_view::npos) return true;
    }
    return false;
  };
  for (unsigned char c = 0; c < 0x20; ++c) t.escape_begins_marker[c] = can_begin(t.controls[c]);
  t.escape_begins_marker['"'] = can_begin("\\\"");
  t.escape_begins_marker['\\'] = can_begin("\\\\");
  // A marker begun in an escape goes on with a byte when the automaton's match after
  // the escape and that byte reaches back into the escape (two bytes or more).
  for (unsigned char c = 0; c < 0x80; ++c) {
    if (!t.escape_begins_marker[c]) continue;
    const std::string escape = c < 0x20 ? t.controls[c] : std::string{'\\', static_cast<char>(c)};
    std::size_t state = 0;
    bool found = false;
    for (unsigned char r : escape) {
      state = t.next[state][r];
      found = found || t.accepting[state] != 0;
    }
    if (found) {
      t.escape_goes_on[c].set();
      continue;
    }
    for (int x = 0; x < 256; ++x)
      if (depth[t.next[state][x]] >= 2) t.escape_goes_on[c].set(static_cast<std::size_t>(x));
  }
  if (const std::size_t quote = t.next[0]['"']; t.accepting[quote] != 0) {
    t.opening_goes_on.set();
  } else {
    for (int x = 0; x < 256; ++x)
      if (depth[t.next[quote][x]] >= 2) t.opening_goes_on.set(static_cast<std::size_t>(x));
  }
  for (const std::string& m : t.markers)
    for (std::size_t j = 1; j < m.size(); ++j)
      if (m[j] == '"') t.before_closing.set(static_cast<unsigned char>(m[j - 1]));
  for (int token = 0; token < 2; ++token) {
    auto& looks = t.looks[token];
    for (int c = 0x80; c < 256; ++c) looks[c] = true;
    for (int c = 0; c < 0x20; ++c) looks[c] = t.escape_begins_marker[c];
    looks['"'] = t.escape_begins_marker['"'];
    looks['\\'] = t.escape_begins_marker['\\'] || token == 1;
    looks['%'] = token == 1;
  }
  for (const std::string& m : t.markers) {
    if (m.find('k') != std::string::npos) t.kelvin = true;
    if (m.find('i') != std::string::npos) t.dotted_i = true;
    if (!std::all_of(m.begin(), m.end(), [](char c) { return plain_marker_byte(static_cast<unsigned char>(c)); }))
      continue;
    t.plain.push_back({m});
    const auto first = static_cast<unsigned char>(m[0]);
    t.plain_first[first] = t.plain_first[ascii_upper_byte(first)] = true;
  }
  set_block_tables(t);
  return t;
}

// The marker test on the rendering itself, made and lower-cased.
bool rendered_holds(std::string_view text, const std::vector<std::string>& markers) {
  const std::optional<std::string> rendering = compact_json_text(nlohmann::json(std::string(text)));
  if (!rendering) return true;
  const std::string lowered = lower_unicode(*rendering);
  return std::any_of(markers.begin(), markers.end(), [&](const std::string& m) { return contains(lowered, m); });
}

// Follows the rendering over stretches of a text with the markers' automaton. A
// stretch continues the previous one when it starts within it; otherwise the
// automaton starts afresh there (a marker found from there on is found).
class RenderingFollower {
 public:
  RenderingFollower(std::string_view text, const MarkerSet::Tables& t, bool opening, bool closing)
      : text_(text), t_(t), opening_(opening), closing_(closing) {}

  // True when a marker ends within the rendering of text[from, to) (whole code points;
  // the closing quote too when `to` is the end).
  bool follow(std::size_t from, std::size_t to) {
    if (!started_ || from > pos_ || from < run_from_) {
      started_ = true;
      run_from_ = pos_ = from;
      state_ = 0;
      closed_ = false;
      if (from == 0 && opening_ && feed('"')) return true;
    }
    const unsigned char* p = bytes_of(text_);
    const std::size_t n = text_.size();
    while (pos_ < to && pos_ < n) {
      const unsigned char c = p[pos_];
      if (c < 0x20) {
        for (char r : t_.controls[c])
          if (feed(static_cast<unsigned char>(r))) return true;
        ++pos_;
      } else if (c == '"' || c == '\\') {
        if (feed('\\') || feed(c)) return true;
        ++pos_;
      } else if (c < 0x80) {
        if (feed(ascii_lower_byte(c))) return true;
        ++pos_;
      } else {
        std::uint32_t cp = 0;
        const std::size_t length = utf8_sequence(text_, pos_, cp);
        if (length == 0) {
          if (feed(kOther)) return true;
          ++pos_;
          continue;
        }
        if (cp == kKelvinSign) {
          if (feed('k')) return true;
        } else if (cp == kCapitalIWithDot) {
          if (feed('i') || feed(kOther)) return true;
        } else if (feed(kOther)) {
          return true;
        }
        pos_ += length;
      }
    }
    if (pos_ >= n && to >= n && closing_ && !closed_) {
      closed_ = true;
      if (feed('"')) return true;
    }
    return false;
  }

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

// Case-insensitive (ASCII letters) equality of text[at, at + m.size()) with a plain marker.
inline bool equals_plain(const unsigned char* p, std::string_view m) {
  for (std::size_t k = 0; k < m.size(); ++k)
    if (ascii_lower_byte(p[k]) != static_cast<unsigned char>(m[k])) return false;
  return true;
}

// ---- polynomial hashes modulo 2^61 - 1 ------------------------------------------------

constexpr std::uint64_t kMod = (std::uint64_t{1} << 61) - 1;

inline std::uint64_t mod_mul(std::uint64_t a, std::uint64_t b) {
  __extension__ using Wide = unsigned __int128;
  const Wide x = static_cast<Wide>(a) * b;
  std::uint64_t r = static_cast<std::uint64_t>(x >> 61) + static_cast<std::uint64_t>(x & kMod);
  r = (r & kMod) + (r >> 61);
  return r >= kMod ? r - kMod : r;
}
inline std::uint64_t mod_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t r = a + b;
  return r >= kMod ? r - kMod : r;
}
inline std::uint64_t mod_sub(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : a + kMod - b; }

std::string base64_of(std::string_view bytes, bool url) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(bytes.size() / 3 * 4 + 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(alphabet[(bits >> count) & 0x3F]);
    }
  }
  if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 0x3F]);
  return out;
}

// ---- the suffix automaton of a text ---------------------------------------------------

// Every substring of a text, one state per set of substrings that end at the same
// places; the suffix links make a tree whose paths to the root are the suffixes.
class SuffixAutomaton {
 public:
  explicit SuffixAutomaton(std::string_view s) {
    states_.push_back(State{});
    prefix_.reserve(s.size());
    int last = 0;
    for (unsigned char c : s) {
      const int cur = add_state(states_[static_cast<std::size_t>(last)].length + 1);
      int p = last;
      while (p >= 0 && step(p, c) < 0) {
        set(p, c, cur);
        p = at(p).link;
      }
      if (p < 0) {
        at(cur).link = 0;
      } else {
        const int q = step(p, c);
        if (at(p).length + 1 == at(q).length) {
          at(cur).link = q;
        } else {
          const int clone = add_state(at(p).length + 1);
          at(clone).next = at(q).next;
          at(clone).link = at(q).link;
          while (p >= 0 && step(p, c) == q) {
            set(p, c, clone);
            p = at(p).link;
          }
          at(q).link = clone;
          at(cur).link = clone;
        }
      }
      last = cur;
      prefix_.push_back(cur);
    }
    // States by length, shortest first: a state's link comes before it.
    std::vector<std::size_t> counts(s.size() + 2, 0);
    for (const State& st : states_) ++counts[static_cast<std::size_t>(st.length) + 1];
    for (std::size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
    order_.assign(states_.size(), 0);
    for (std::size_t i = 0; i < states_.size(); ++i)
      order_[counts[static_cast<std::size_t>(states_[i].length)]++] = static_cast<int>(i);
  }

  // The state after `c` from `state`, or -1.
  int step(int state, unsigned char c) const {
    const auto& next = at(state).next;
    const auto it = std::lower_bound(next.begin(), next.end(), c,
                                     [](const std::pair<unsigned char, int>& e, unsigned char x) { return e.first < x; });
    return it != next.end() && it->first == c ? it->second : -1;
  }
  int length(int state) const { return at(state).length; }
  int link(int state) const { return at(state).link; }
  // The state of the text's first `n` bytes (n >= 1).
  int prefix_state(std::size_t n) const { return prefix_[n - 1]; }
  std::size_t size() const { return states_.size(); }
  const std::vector<int>& by_length() const { return order_; }

 private:
  struct State {
    int length = 0;
    int link = -1;
    std::vector<std::pair<unsigned char, int>> next;  // sorted by byte
  };
  State& at(int i) { return states_[static_cast<std::size_t>(i)]; }
  const State& at(int i) const { return states_[static_cast<std::size_t>(i)]; }
  int add_state(int length) {
    states_.push_back(State{length, -1, {}});
    return static_cast<int>(states_.size() - 1);
  }
  void set(int state, unsigned char c, int to) {
    auto& next = at(state).next;
    const auto it = std::lower_bound(next.begin(), next.end(), c,
                                     [](const std::pair<unsigned char, int>& e, unsigned char x) { return e.first < x; });
    if (it != next.end() && it->first == c)
      it->second = to;
    else
      next.insert(it, {c, to});
  }

  std::vector<State> states_;
  std::vector<int> prefix_;
  std::vector<int> order_;
};

}  // namespace secret_scan_detail

// ---- the token's forms ---------------------------------------------------------------

struct TokenForms::Parts {
  std::string token;
  std::size_t run = 0;
  // The token, then its base64 after 0, 1 and 2 bytes, in the standard and the URL
  // alphabet. Every form is a stretch of one of them.
  std::vector<std::string> sources;
  std::bitset<256> source_bytes;  // the bytes they hold: no form holds another
  struct Needle {
    std::uint32_t source, offset, length;
  };
  std::vector<Needle> needles;
  std::vector<std::size_t> lengths;  // the needles' lengths, each once, ascending
  std::size_t shortest = 0, longest = 0;
  // A 4-byte gram of a text sampled every `stride` bytes that is not in `filter`
  // (one bit a gram, nearly all clear) and then not among the forms' grams (a table,
  // open addressing, `gram_empty` in an empty slot) lies in no form; stride 0: every
  // position is looked at.
  std::size_t stride = 0;
  unsigned filter_bits = 0;
  std::vector<std::uint64_t> filter;
  std::vector<std::uint32_t> grams;
  unsigned gram_bits = 0;
  std::uint32_t gram_empty = 0;
  // The needles by hash (open addressing; `needle` of an empty slot is kEmpty).
  std::uint64_t base = 0;
  std::vector<std::uint64_t> powers;  // base^(length - 1) for each of `lengths`
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t needle = 0;
  };
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  std::vector<Slot> table;
  unsigned table_bits = 0;
  // The token and its reverse as suffix automata (for runs split across two texts).
  std::optional<SuffixAutomaton> forward, backward;

  static constexpr std::size_t kGram = 4;
  static constexpr std::uint32_t kGramFactor = 0x9E3779B1u, kGramSlotFactor = 0x85EBCA6Bu;

  unsigned filter_index(const unsigned char* p) const {
    std::uint32_t gram;
    std::memcpy(&gram, p, kGram);
    return (gram * kGramFactor) >> (32 - filter_bits);
  }
  bool in_filter(const unsigned char* p) const {
    const unsigned i = filter_index(p);
    if (((filter[i >> 6] >> (i & 63)) & 1) == 0) return false;
    std::uint32_t gram;
    std::memcpy(&gram, p, kGram);
    for (std::size_t slot = (gram * kGramSlotFactor) >> (32 - gram_bits);; slot = (slot + 1) & (grams.size() - 1)) {
      if (grams[slot] == gram) return true;
      if (grams[slot] == gram_empty) return false;
    }
  }
  std::size_t slot_of(std::uint64_t hash, std::size_t length) const {
    return static_cast<std::size_t>(((hash ^ (static_cast<std::uint64_t>(length) << 47)) * 0x9E3779B97F4A7C15ull) >>
                                    (64 - table_bits));
  }
  std::uint64_t hash_of(const unsigned char* p, std::size_t length) const {
    std::uint64_t h = 0;
    for (std::size_t k = 0; k < length; ++k) h = mod_add(mod_mul(h, base), p[k] + 1u);
    return h;
  }
  // True when text[at, at + length) with this hash is a needle.
  bool is_needle(std::uint64_t hash, std::size_t length, const unsigned char* at) const {
    for (std::size_t slot = slot_of(hash, length);; slot = (slot + 1) & (table.size() - 1)) {
      const Slot& s = table[slot];
      if (s.needle == kEmpty) return false;
      if (s.hash != hash) continue;
      const Needle& needle = needles[s.needle];
      if (needle.length == length && std::memcmp(sources[needle.source].data() + needle.offset, at, length) == 0)
        return true;
    }
  }
};

TokenForms::TokenForms(std::string_view token) : parts_(std::make_unique<Parts>()) {
  Parts& f = *parts_;
  f.token = std::string(token);
  const std::size_t t = token.size();
  if (t == 0) return;
  f.run = std::min(t, std::max<std::size_t>(12, (t + 1) / 2));
  f.sources.push_back(f.token);
  for (bool url : {false, true})
    for (std::size_t pad = 0; pad < 3; ++pad) f.sources.push_back(base64_of(std::string(pad, '\0') + f.token, url));
  for (const std::string& source : f.sources)
    for (unsigned char c : source) f.source_bytes.set(c);
  // Every run of the token, and the base64 characters that depend on its bytes alone,
  // whatever precedes it: after `pad` bytes of the encoding, the run's bits begin at
  // bit 8 (pad + start) of the source; the whole characters within them are the form.
  for (std::size_t start = 0; start + f.run <= t; ++start) {
    f.needles.push_back({0, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(f.run)});
    for (std::uint32_t alphabet = 0; alphabet < 2; ++alphabet) {
      for (std::size_t pad = 0; pad < 3; ++pad) {
        const std::size_t bit = 8 * (pad + start);
        const std::size_t first = (bit + 5) / 6, last = (bit + 8 * f.run) / 6;
        if (last > first && last - first >= 12)
          f.needles.push_back({1 + alphabet * 3 + static_cast<std::uint32_t>(pad), static_cast<std::uint32_t>(first),
                               static_cast<std::uint32_t>(last - first)});
      }
    }
  }
  for (const auto& needle : f.needles) f.lengths.push_back(needle.length);
  std::sort(f.lengths.begin(), f.lengths.end());
  // At most four: the run's, and the base64 forms' three (their length follows the
  // run's place modulo 3).
  f.lengths.erase(std::unique(f.lengths.begin(), f.lengths.end()), f.lengths.end());
  f.shortest = f.lengths.front();
  f.longest = f.lengths.back();

  std::random_device seed;
  f.base = ((static_cast<std::uint64_t>(seed()) << 32) ^ seed()) % (kMod - 1024) + 512;
  for (std::size_t length : f.lengths) {
    std::uint64_t power = 1;
    for (std::size_t k = 1; k < length; ++k) power = mod_mul(power, f.base);
    f.powers.push_back(power);
  }
  f.table_bits = static_cast<unsigned>(std::bit_width(f.needles.size() * 2));
  f.table.assign(std::size_t{1} << f.table_bits, Parts::Slot{0, Parts::kEmpty});
  // Hashes of each needle from the prefix hashes of its source.
  for (std::uint32_t source = 0; source < f.sources.size(); ++source) {
    const auto* p = bytes_of(f.sources[source]);
    std::vector<std::uint64_t> prefix(f.sources[source].size() + 1, 0);
    for (std::size_t k = 0; k < f.sources[source].size(); ++k)
      prefix[k + 1] = mod_add(mod_mul(prefix[k], f.base), p[k] + 1u);
    std::vector<std::uint64_t> base_power(f.longest + 1, 1);
    for (std::size_t k = 1; k <= f.longest; ++k) base_power[k] = mod_mul(base_power[k - 1], f.base);
    for (std::uint32_t i = 0; i < f.needles.size(); ++i) {
      const auto& needle = f.needles[i];
      if (needle.source != source) continue;
      const std::uint64_t hash =
          mod_sub(prefix[needle.offset + needle.length], mod_mul(prefix[needle.offset], base_power[needle.length]));
      std::size_t slot = f.slot_of(hash, needle.length);
      while (f.table[slot].needle != Parts::kEmpty) slot = (slot + 1) & (f.table.size() - 1);
      f.table[slot] = {hash, i};
    }
  }
  // The sampling filter, when the shortest form leaves room to skip.
  if (f.shortest >= 8) {
    f.stride = f.shortest - Parts::kGram + 1;
    std::vector<std::uint32_t> grams;
    for (const auto& s : f.sources) {
      for (std::size_t k = 0; k + Parts::kGram <= s.size(); ++k) {
        std::uint32_t gram;
        std::memcpy(&gram, s.data() + k, Parts::kGram);
        grams.push_back(gram);
      }
    }
    std::sort(grams.begin(), grams.end());
    grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
    // About two hundred bits a gram, in the first cache for a short token: a gram of
    // other text passes rarely, and then the table of grams decides.
    f.filter_bits = std::clamp(static_cast<unsigned>(std::bit_width(grams.size() * 128)), 14u, 20u);
    f.filter.assign((std::size_t{1} << f.filter_bits) / 64, 0);
    while (f.gram_empty < grams.size() && grams[f.gram_empty] == f.gram_empty) ++f.gram_empty;  // a value not a gram
    f.gram_bits = static_cast<unsigned>(std::bit_width(grams.size() * 2));
    f.grams.assign(std::size_t{1} << f.gram_bits, f.gram_empty);
    for (std::uint32_t gram : grams) {
      unsigned char bytes[Parts::kGram];
      std::memcpy(bytes, &gram, Parts::kGram);
      const unsigned i = f.filter_index(bytes);
      f.filter[i >> 6] |= std::uint64_t{1} << (i & 63);
      std::size_t slot = (gram * Parts::kGramSlotFactor) >> (32 - f.gram_bits);
      while (f.grams[slot] != f.gram_empty) slot = (slot + 1) & (f.grams.size() - 1);
      f.grams[slot] = gram;
    }
  }
  if (t >= 2) {
    f.forward.emplace(f.token);
    std::string reversed(f.token.rbegin(), f.token.rend());
    f.backward.emplace(reversed);
  }
}

TokenForms::~TokenForms() = default;

const std::string& TokenForms::token() const { return parts_->token; }

std::shared_ptr<const TokenForms> token_forms(std::string_view token) {
  static std::mutex mutex;
  static std::shared_ptr<const TokenForms> last;
  const std::lock_guard<std::mutex> lock(mutex);
  if (!last || last->token() != token) last = std::make_shared<const TokenForms>(token);
  return last;
}

MarkerSet::MarkerSet(std::vector<std::string> markers)
    : tables_(std::make_unique<Tables>(build_marker_tables(std::move(markers)))) {}

MarkerSet::~MarkerSet() = default;

const MarkerSet& secret_markers() {
  static const MarkerSet markers({"\"token\"", "authorization", "bearer ", std::string(build::kWorkerTokenPrefix)});
  return markers;
}

bool rendering_holds_marker(std::string_view text, const MarkerSet& markers) {
  return rendered_holds(text, markers.tables().markers);
}

namespace secret_scan_detail {

// Looks for the token's forms in one text: the windows of each form's length that
// contain a sampled gram found in the filter (or all of them, without a filter).
// `on_form(start, length)` returns true to stop.
template <class OnForm>
class FormSearch {
 public:
  // `stride`: the samples' (0: the forms' own), no more than theirs.
  FormSearch(const TokenForms::Parts& f, std::string_view text, OnForm on_form, std::size_t stride = 0)
      : f_(f), text_(text), on_form_(on_form), stride_(stride != 0 ? stride : f.stride) {}

  // The sample at `at` (taken elsewhere), found in the filter; true when stopped.
  bool sample_at(std::size_t at) { return f_.in_filter(bytes_of(text_) + at) && windows_over(at); }
  // The samples before `at`, a multiple of the stride, were taken elsewhere.
  void samples_done_before(std::size_t at) { next_sample_ = std::max(next_sample_, at); }

  // Looks at the samples before `to` not looked at yet; true when stopped.
  bool samples(std::size_t to) {
    const std::size_t n = text_.size();
    if (n < f_.shortest) return false;
    if (f_.stride == 0) {
      if (whole_done_) return false;
      whole_done_ = true;
      return windows_from(0, n - 1);
    }
    const unsigned char* p = bytes_of(text_);
    const std::uint64_t* filter = f_.filter.data();
    const unsigned shift = 32 - f_.filter_bits;
    const std::size_t stride = stride_, end = std::min(to, n - Parts::kGram + 1);
    const auto bit = [&](std::size_t at) {
      std::uint32_t gram;
      std::memcpy(&gram, p + at, Parts::kGram);
      const unsigned i = (gram * Parts::kGramFactor) >> shift;
      return (filter[i >> 6] >> (i & 63)) & 1;
    };
    // Two samples a step: their loads do not wait on each other.
    std::size_t at = next_sample_;
    while (at < end) {
      const std::size_t second = at + stride;
      const bool both = second < end;
      if ((bit(at) | (both ? bit(second) : 0)) != 0) {
        for (std::size_t k = at; k <= second && k < end; k += stride) {
          if (f_.in_filter(p + k) && windows_over(k)) {
            next_sample_ = k + stride;
            return true;
          }
        }
      }
      at = both ? second + stride : second;
    }
    next_sample_ = at;
    return false;
  }

 private:
  using Parts = TokenForms::Parts;

  // Every window of each length that holds text[at, at + 4) and was not looked at yet.
  bool windows_over(std::size_t at) {
    const std::size_t n = text_.size();
    for (std::size_t i = 0; i < f_.lengths.size(); ++i) {
      const std::size_t length = f_.lengths[i];
      if (length > n) break;
      const std::size_t first = std::max(next_[i], at + Parts::kGram >= length ? at + Parts::kGram - length : 0);
      const std::size_t last = std::min(at, n - length);
      if (first > last) continue;
      if (windows(i, first, last)) return true;
      next_[i] = last + 1;
    }
    return false;
  }
  // Every window starting in [from, through].
  bool windows_from(std::size_t from, std::size_t through) {
    for (std::size_t i = 0; i < f_.lengths.size(); ++i) {
      if (f_.lengths[i] > text_.size()) break;
      if (windows(i, from, std::min(through, text_.size() - f_.lengths[i]))) return true;
    }
    return false;
  }
  // The windows of lengths[i] starting in [first, last], by a rolling hash. The hash
  // goes on from the last window of the length hashed before where that is nearer than
  // hashing the first window afresh (a window's length), so that each byte of the text
  // is hashed a bounded number of times whatever the samples' stride.
  bool windows(std::size_t i, std::size_t first, std::size_t last) {
    const std::size_t length = f_.lengths[i];
    const unsigned char* p = bytes_of(text_);
    const auto roll = [&](std::uint64_t h, std::size_t start) {
      return mod_add(mod_mul(mod_sub(h, mod_mul(p[start] + 1u, f_.powers[i])), f_.base), p[start + length] + 1u);
    };
    std::uint64_t h;
    if (hashed_[i] && hashed_start_[i] < first && 2 * (first - hashed_start_[i]) < length) {
      h = hash_[i];
      for (std::size_t start = hashed_start_[i]; start < first; ++start) h = roll(h, start);
    } else {
      h = f_.hash_of(p + first, length);
    }
    for (std::size_t start = first;; ++start) {
      if (f_.is_needle(h, length, p + start) && on_form_(start, length)) {
        remember(i, start, h);
        return true;
      }
      if (start == last) {
        remember(i, start, h);
        return false;
      }
      h = roll(h, start);
    }
  }
  void remember(std::size_t i, std::size_t start, std::uint64_t h) {
    hashed_[i] = true;
    hashed_start_[i] = start;
    hash_[i] = h;
  }

  const Parts& f_;
  std::string_view text_;
  OnForm on_form_;
  std::size_t stride_;
  std::array<std::size_t, 4> next_{};  // per length, the first start not looked at yet
  // Per length, the last window hashed: its start and hash.
  std::array<bool, 4> hashed_{};
  std::array<std::size_t, 4> hashed_start_{};
  std::array<std::uint64_t, 4> hash_{};
  std::size_t next_sample_ = 0;
  bool whole_done_ = false;
};

bool holds_form(std::string_view text, const TokenForms::Parts& f) {
  FormSearch search(f, text, [](std::size_t, std::size_t) { return true; });
  return search.samples(text.size());
}

// The decoded view of a text, in the pieces that can hold a form the text as it
// stands does not: the bytes of its escapes with up to a form's length less one of
// the text on either side (an escape that decodes to bytes no form holds parts them).
// Pieces closer than that are joined; a long piece is looked at in parts that overlap
// by that much. No table of where each byte came from.
class DecodedPieces {
 public:
  DecodedPieces(const TokenForms::Parts& f, std::string_view text) : f_(f), text_(text), context_(f.longest - 1) {}

  // An escape at `at`; true when a form is found.
  bool add(std::size_t at, const Escape& e) {
    bool in_forms = false;
    for (std::size_t k = 0; k < e.count; ++k) in_forms = in_forms || f_.source_bytes[static_cast<unsigned char>(e.bytes[k])];
    if (!in_forms) {
      // No form holds a byte of it: the decoded text parts there.
      if (open_) {
        piece_.append(text_.substr(literal_from_, std::min(context_, at - literal_from_)));
        if (holds_form(piece_, f_)) return true;
        open_ = false;
      }
      literal_from_ = at + e.length;
      return false;
    }
    if (open_ && at - literal_from_ <= 2 * context_) {
      piece_.append(text_.substr(literal_from_, at - literal_from_));
    } else {
      if (open_) {
        piece_.append(text_.substr(literal_from_, std::min(context_, at - literal_from_)));
        if (holds_form(piece_, f_)) return true;
      }
      piece_.clear();
      const std::size_t from = at - std::min(context_, at - literal_from_);
      piece_.append(text_.substr(from, at - from));
    }
    piece_.append(e.bytes, e.count);
    literal_from_ = at + e.length;
    open_ = true;
    if (piece_.size() >= kPart) {
      if (holds_form(piece_, f_)) return true;
      piece_.erase(0, piece_.size() - context_);
    }
    return false;
  }
  bool finish() {
    if (!open_) return false;
    piece_.append(text_.substr(literal_from_, std::min(context_, text_.size() - literal_from_)));
    return holds_form(piece_, f_);
  }

 private:
  static constexpr std::size_t kPart = 256 * 1024;
  const TokenForms::Parts& f_;
  std::string_view text_;
  std::size_t context_;
  std::string piece_;
  std::size_t literal_from_ = 0;  // where the text after the last escape begins
  bool open_ = false;
};

// The sampling filter of a token's forms, for the block pass's two samples a block
// (every 16 bytes: no more apart than a form's shortest length less three allows). The
// block pass takes them only for a stride under twice its own: for a longer token the
// sampling pass, at the forms' own stride, looks at fewer.
struct SampleFilter {
  const std::uint64_t* bits = nullptr;
  unsigned shift = 0;
};
inline constexpr std::size_t kBlockSampleStride = 16;

#if defined(__x86_64__)

// The block pass with AVX2, 32 bytes a step, where the processor has it (elsewhere the
// scan takes one byte at a time): a block is handed back when one of its bytes needs a
// look or a plain marker may start in it.
struct BlockHits {
  std::size_t at;  // the block; past the last block looked at when none had hits
  std::uint32_t looks, starts;
  unsigned samples;  // bit k: the gram at at + 16 k passed the sampling filter
};


// The bytes of a block that are not zero, as bits.
[[gnu::target("avx2")]] inline std::uint32_t nonzero_bytes(__m256i v) {
  return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
}

[[gnu::target("avx2")]] inline __m256i table(const std::array<unsigned char, 16>& t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

// The block pass's tests in registers. `Pairs`: a bit needs the next byte; `Sample`:
// the token's samples are taken too.
template <bool Pairs, bool Sample>
struct BlockPass {
  __m256i first_low, first_high, next_low, next_high, high, nibble;
  SampleFilter filter;

  [[gnu::target("avx2")]] BlockPass(const MarkerSet::Tables::BlockTests& tests, SampleFilter f)
      : first_low(table(tests.first_low)),
        first_high(table(tests.first_high)),
        next_low(table(tests.next_low)),
        next_high(table(tests.next_high)),
        high(_mm256_set1_epi8(static_cast<char>(tests.high_looks ? 0x80 : 0))),
        nibble(_mm256_set1_epi8(0x0F)),
        filter(f) {}

  // The block's pairs (bits of the tables) and, apart, its bytes of 0x80 and more that
  // need a look (the top bit).
  [[gnu::target("avx2")]] __m256i pairs(const unsigned char* p, __m256i& highs) const {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i lo = _mm256_and_si256(v, nibble), hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    highs = _mm256_and_si256(v, high);
    __m256i bits = _mm256_and_si256(_mm256_shuffle_epi8(first_low, lo), _mm256_shuffle_epi8(first_high, hi));
    if constexpr (Pairs) {
      const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
      const __m256i next_lo = _mm256_and_si256(next, nibble);
      const __m256i next_hi = _mm256_and_si256(_mm256_srli_epi16(next, 4), nibble);
      bits = _mm256_and_si256(bits, _mm256_and_si256(_mm256_shuffle_epi8(next_low, next_lo),
                                                     _mm256_shuffle_epi8(next_high, next_hi)));
    }
    return bits;
  }
  // The filter's word for the gram at p, shifted to put the gram's bit lowest.
  std::uint64_t sample(const unsigned char* p) const {
    std::uint32_t gram;
    std::memcpy(&gram, p, TokenForms::Parts::kGram);
    const unsigned i = (gram * TokenForms::Parts::kGramFactor) >> filter.shift;
    return filter.bits[i >> 6] >> (i & 63);
  }
};

// The next block from `at` with anything: two blocks a step while both hold nothing,
// then one.
template <bool Pairs, bool Sample>
[[gnu::target("avx2")]] BlockHits block_hits(const unsigned char* p, std::size_t at, std::size_t limit,
                                             const MarkerSet::Tables::BlockTests& tests, SampleFilter filter) {
  const BlockPass<Pairs, Sample> pass(tests, filter);
  for (; at + 64 <= limit; at += 64) {
    __m256i highs0, highs1;
    const __m256i bits0 = pass.pairs(p + at, highs0), bits1 = pass.pairs(p + at + 32, highs1);
    std::uint64_t samples = 0;
    if constexpr (Sample)
      samples = pass.sample(p + at) | pass.sample(p + at + kBlockSampleStride) | pass.sample(p + at + 32) |
                pass.sample(p + at + 32 + kBlockSampleStride);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(bits0, highs0), _mm256_or_si256(bits1, highs1));
    if (!_mm256_testz_si256(any, any) || (samples & 1) != 0) break;
  }
  for (; at + 32 <= limit; at += 32) {
    __m256i highs;
    const __m256i bits = pass.pairs(p + at, highs);
    unsigned samples = 0;
    if constexpr (Sample)
      samples = static_cast<unsigned>((pass.sample(p + at) & 1) | ((pass.sample(p + at + kBlockSampleStride) & 1) << 1));
    const __m256i any = _mm256_or_si256(bits, highs);
    if (_mm256_testz_si256(any, any) && samples == 0) continue;
    const __m256i looks = _mm256_set1_epi8(static_cast<char>(tests.look_bits));
    const __m256i markers = _mm256_set1_epi8(static_cast<char>(tests.marker_bits));
    return {at,
            nonzero_bytes(_mm256_and_si256(bits, looks)) | static_cast<std::uint32_t>(_mm256_movemask_epi8(highs)),
            nonzero_bytes(_mm256_and_si256(bits, markers)), samples};
  }
  return {at, 0, 0, 0};
}

// The next block from `at` with a byte that needs a look, a plain marker's start or
// (with a filter) a sample that passes it.
BlockHits next_block_hits(const unsigned char* p, std::size_t at, std::size_t limit,
                          const MarkerSet::Tables::BlockTests& tests, SampleFilter filter) {
  if (filter.bits != nullptr)
    return tests.pairs ? block_hits<true, true>(p, at, limit, tests, filter)
                       : block_hits<false, true>(p, at, limit, tests, filter);
  return tests.pairs ? block_hits<true, false>(p, at, limit, tests, filter)
                     : block_hits<false, false>(p, at, limit, tests, filter);
}

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

#endif

// Whether the block pass runs here.
std::atomic<bool> block_pass_allowed{true};

bool block_pass() {
#if defined(__x86_64__)
  return has_avx2() && block_pass_allowed.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

constexpr std::size_t kChunk = 16 * 1024;

// One text, read in chunks that stay in the cache while every test passes over them:
// a block pass (32 bytes at a time) finds the bytes that need a look of their own, the
// places where a plain marker may start and, for a long enough token, the samples that
// may lie in a form; a sampling pass takes the samples the block pass did not.
class TextScan {
 public:
  TextScan(std::string_view text, const TokenForms::Parts& f, const MarkerSet::Tables& m, bool opening, bool closing)
      : text_(text),
        m_(m),
        opening_(opening),
        closing_(closing),
        follow_(text, m, opening, closing),
        token_(!f.token.empty() && text.size() >= f.shortest),
        block_samples_(token_ && block_pass() && f.stride >= kBlockSampleStride &&
                       f.stride < 2 * kBlockSampleStride),
        forms_(f, text, [](std::size_t, std::size_t) { return true; }, block_samples_ ? kBlockSampleStride : 0),
        decoded_(f, text),
        looks_(m.looks[token_ ? 1 : 0]) {
    if (block_samples_) filter_ = {f.filter.data(), 32 - f.filter_bits};
  }

  bool carries() {
    const std::size_t n = text_.size();
    const std::size_t reach = m_.longest;
    // The quotes around the rendering: a marker that holds one is followed there (the
    // rest are found where they start, at a look or a plain marker's first bytes).
    if (m_.followable && opening_may_begin() && follow_.follow(0, code_points_forward(text_, 0, reach))) return true;
    for (std::size_t from = 0; from < n; from += kChunk) {
      const std::size_t to = std::min(n, from + kChunk);
      if (blocks(from, to)) return true;
      if (token_ && forms_.samples(to)) return true;
    }
    if (token_ && decoded_.finish()) return true;
    return m_.followable && closing_may_end() && follow_.follow(code_points_back(text_, n, reach), n);
  }

 private:
  // The looks, the plain markers' starts and (in the block pass) the samples in [from, to).
  bool blocks(std::size_t from, std::size_t to) {
    const unsigned char* p = bytes_of(text_);
    const std::size_t n = text_.size();
    const bool markers = m_.followable && !m_.plain.empty();
    const MarkerSet::Tables::BlockTests& tests = m_.block_tests[token_ ? 1 : 0];
    // Plain markers beyond the block tests' own are tried at every position.
    if (markers && m_.plain.size() > tests.count)
      for (std::size_t i = from; i < to; ++i)
        if (plain_marker_at(i)) return true;
    std::size_t i = from;
#if defined(__x86_64__)
    if (block_pass()) {
      // Every block's loads stay within the text (the bytes after a block's).
      const std::size_t limit = std::min(to, n - std::min<std::size_t>(n, 1));
      while (i + 32 <= limit) {
        const BlockHits hits = next_block_hits(p, i, limit, tests, filter_);
        if ((hits.looks | hits.starts | hits.samples) == 0) {
          i = hits.at;
          break;
        }
        for (unsigned k = 0; k < 2; ++k)
          if (((hits.samples >> k) & 1) != 0 && forms_.sample_at(hits.at + k * kBlockSampleStride)) return true;
        for (std::uint32_t bits = hits.looks; bits != 0; bits &= bits - 1) {
          const std::size_t at = hits.at + static_cast<std::size_t>(std::countr_zero(bits));
          if (looks_[p[at]] && look(at)) return true;
        }
        for (std::uint32_t bits = hits.starts; bits != 0; bits &= bits - 1)
          if (plain_marker_at(hits.at + static_cast<std::size_t>(std::countr_zero(bits)))) return true;
        i = hits.at + 32;
      }
      if (block_samples_) forms_.samples_done_before(i);
    }
#endif
    for (; i < to; ++i) {
      if (looks_[p[i]] && look(i)) return true;
      if (markers && m_.plain.size() <= tests.count && plain_marker_at(i)) return true;
    }
    return false;
  }

  // True when a plain marker starts at `at`.
  bool plain_marker_at(std::size_t at) const {
    const unsigned char* p = bytes_of(text_);
    if (!m_.plain_first[p[at]]) return false;
    for (const auto& pm : m_.plain) {
      const std::string_view m = pm.text;
      if (m.size() > text_.size() - at) continue;
      std::size_t k = 0;
      while (k < m.size() && ascii_lower_byte(p[at + k]) == static_cast<unsigned char>(m[k])) ++k;
      if (k == m.size()) return true;
    }
    return false;
  }

  // A byte that may need a look of its own; true when the text carries.
  bool look(std::size_t at) {
    const unsigned char c = bytes_of(text_)[at];
    const std::size_t reach = m_.longest;
    if (c >= 0x80) {
      if (!m_.followable || at < utf8_resume_) return false;
      std::uint32_t cp = 0;
      const std::size_t length = utf8_sequence(text_, at, cp);
      if (length == 0) return true;  // not valid UTF-8: it cannot be rendered
      utf8_resume_ = at + length;
      if ((cp == kKelvinSign && m_.kelvin) || (cp == kCapitalIWithDot && m_.dotted_i))
        return follow_.follow(code_points_back(text_, at, reach), code_points_forward(text_, at, reach + 1));
      return false;
    }
    if (c != '%' && m_.followable && m_.escape_begins_marker[c] && escape_may_go_on(at) &&
        follow_.follow(at, code_points_forward(text_, at, reach + 1)))
      return true;
    if (token_ && (c == '%' || c == '\\') && at >= decode_from_) {
      const Escape e = escape_at(text_, at);
      if (e.length > 0) {
        decode_from_ = at + e.length;
        if (decoded_.add(at, e)) return true;
      }
    }
    return false;
  }

  // Whether a marker can begin at the opening quote, or end at the closing one.
  bool opening_may_begin() const {
    if (!opening_) return false;
    const unsigned char* p = bytes_of(text_);
    return text_.empty() || p[0] >= 0x80 || m_.opening_goes_on[first_rendered_byte(p[0])];
  }
  bool closing_may_end() const {
    if (!closing_) return false;
    if (text_.empty()) return true;
    const unsigned char b = bytes_of(text_)[text_.size() - 1];
    if (b >= 0x80) return true;
    const unsigned char last = b < 0x20 ? static_cast<unsigned char>(m_.controls[b].back()) : ascii_lower_byte(b);
    return m_.before_closing[last];
  }

  // Whether a marker begun in the escape of the byte at `at` can go on with the next
  // character (the next byte tells, but for the end and a byte of 0x80 or more).
  bool escape_may_go_on(std::size_t at) const {
    const unsigned char* p = bytes_of(text_);
    if (at + 1 >= text_.size() || p[at + 1] >= 0x80) return true;
    return m_.escape_goes_on[p[at]][first_rendered_byte(p[at + 1])];
  }

  using Forms = FormSearch<bool (*)(std::size_t, std::size_t)>;

  std::string_view text_;
  const MarkerSet::Tables& m_;
  bool opening_, closing_;
  RenderingFollower follow_;
  bool token_;
  bool block_samples_;  // the block pass takes the samples
  SampleFilter filter_;
  Forms forms_;
  DecodedPieces decoded_;
  const std::array<bool, 256>& looks_;
  std::size_t utf8_resume_ = 0;
  std::size_t decode_from_ = 0;
};

}  // namespace secret_scan_detail

bool text_carries(std::string_view text, const TokenForms& forms, const MarkerSet& markers, bool opening,
                  bool closing) {
  const MarkerSet::Tables& m = markers.tables();
  if (!m.followable && rendered_holds(text, m.markers)) return true;
  TextScan scan(text, forms.parts(), m, opening, closing);
  return scan.carries();
}

std::vector<std::pair<std::size_t, std::size_t>> token_form_spans(std::string_view text, const TokenForms& forms) {
  const TokenForms::Parts& f = forms.parts();
  std::vector<Span> spans;
  if (f.token.empty()) return spans;
  {
    FormSearch search(f, text, [&](std::size_t start, std::size_t length) {
      spans.emplace_back(start, start + length);
      return false;
    });
    search.samples(text.size());
  }
  // The decoded text, with where each escape stood.
  struct Decoded {
    std::size_t at, count, raw_at, raw_length;
  };
  std::vector<Decoded> escapes;
  std::string decoded;
  for (std::size_t i = 0; i < text.size();) {
    const Escape e = text[i] == '%' || text[i] == '\\' ? escape_at(text, i) : Escape{};
    if (e.length == 0) {
      decoded.push_back(text[i++]);
      continue;
    }
    escapes.push_back({decoded.size(), e.count, i, e.length});
    decoded.append(e.bytes, e.count);
    i += e.length;
  }
  if (!escapes.empty()) {
    // The span of the text that decoded byte `d` came from.
    const auto origin = [&](std::size_t d) -> Span {
      auto it = std::upper_bound(escapes.begin(), escapes.end(), d,
                                 [](std::size_t x, const Decoded& e) { return x < e.at; });
      if (it == escapes.begin()) return {d, d + 1};
      --it;
      if (d < it->at + it->count) return {it->raw_at, it->raw_at + it->raw_length};
      const std::size_t raw = it->raw_at + it->raw_length + (d - it->at - it->count);
      return {raw, raw + 1};
    };
    FormSearch search(f, decoded, [&](std::size_t start, std::size_t length) {
      spans.emplace_back(origin(start).first, origin(start + length - 1).second);
      return false;
    });
    search.samples(decoded.size());
  }
  return merged_spans(std::move(spans));
}

std::vector<std::pair<std::size_t, std::size_t>> merged_spans(std::vector<std::pair<std::size_t, std::size_t>> spans) {
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, span.second);
    else
      merged.push_back(span);
  }
  return merged;
}

std::string masked_head(std::string_view text, std::size_t keep,
                        const std::vector<std::pair<std::size_t, std::size_t>>& spans, std::string_view mark) {
  std::string out;
  std::size_t done = 0;
  for (const auto& [first, last] : spans) {
    if (first >= keep) break;
    out.append(text.substr(done, first - done));
    out.append(mark);
    done = last;
  }
  if (done < keep) out.append(text.substr(done, keep - done));
  return out;
}

bool joined_texts_carry(const std::vector<std::string_view>& texts, const TokenForms& forms,
                        const MarkerSet& markers) {
  const MarkerSet::Tables& m = markers.tables();
  if (!m.followable) {
    std::string joined;
    for (std::string_view text : texts) joined += text;
    return text_carries(joined, forms, markers);
  }
  // Every text carries nothing alone, so what the joined text holds lies within a form's
  // or a marker's reach of a join. A long text is read only near its two ends: `keep`
  // bytes (cut where both sides render and decode as within the whole) hold a form's
  // length even decoded (six bytes an escape) and a marker's length of code points.
  const std::size_t keep = 6 * forms.parts().longest + 4 * m.longest + 16;
  constexpr std::size_t kPart = 1024 * 1024;
  std::string part;
  bool opening = true;
  const auto cut_here = [&](std::string_view head, std::string_view tail) {
    part.append(head);
    if (text_carries(part, forms, markers, opening, false)) return true;
    part.assign(tail);
    opening = false;
    return false;
  };
  for (std::string_view text : texts) {
    if (text.size() > 2 * keep + 32) {
      const std::size_t head = cut_point(text, keep, true), tail = cut_point(text, text.size() - keep, false);
      if (cut_here(text.substr(0, head), text.substr(tail))) return true;
      continue;
    }
    part.append(text);
    if (part.size() >= kPart) {
      const std::string whole = std::move(part);
      part.clear();
      // Cut short of the end: the next text may complete an escape begun here.
      const std::size_t end = cut_point(whole, whole.size() - 8, false);
      const std::size_t tail = cut_point(whole, end - std::min(end, keep), false);
      if (cut_here(std::string_view(whole).substr(0, end), std::string_view(whole).substr(tail))) return true;
    }
  }
  return text_carries(part, forms, markers, opening, true);
}

namespace secret_scan_detail {

// The two best lengths of different texts (ids), best first.
struct BestTwo {
  int length[2] = {0, 0};
  int id[2] = {-1, -1};
  void add(int value, int who) {
    if (who < 0) return;
    if (who == id[0]) {
      length[0] = std::max(length[0], value);
    } else if (who == id[1]) {
      length[1] = std::max(length[1], value);
      if (length[1] > length[0]) {
        std::swap(length[0], length[1]);
        std::swap(id[0], id[1]);
      }
    } else if (id[0] < 0 || value > length[0]) {
      length[1] = length[0];
      id[1] = id[0];
      length[0] = value;
      id[0] = who;
    } else if (id[1] < 0 || value > length[1]) {
      length[1] = value;
      id[1] = who;
    }
  }
  void add(const BestTwo& other) {
    for (int k = 0; k < 2; ++k) add(other.length[k], other.id[k]);
  }
};

// A text's match: the state of the automaton it reached, the length and the text.
struct Reached {
  int state;
  int length;
  int id;
};

// For every state of the automaton: the two texts whose reached match, or a suffix of
// it, ends longest where that state's substrings end (a text reached below a state
// counts with the state's longest length).
std::vector<BestTwo> longest_along(const SuffixAutomaton& sam, const std::vector<Reached>& reached) {
  const std::size_t size = sam.size();
  std::vector<BestTwo> own(size), below(size), along(size);
  for (const Reached& r : reached) own[static_cast<std::size_t>(r.state)].add(r.length, r.id);
  const std::vector<int>& order = sam.by_length();
  for (std::size_t k = order.size(); k-- > 1;) {
    const auto u = static_cast<std::size_t>(order[k]);
    const auto parent = static_cast<std::size_t>(sam.link(order[k]));
    for (int j = 0; j < 2; ++j) {
      below[parent].add(1, own[u].id[j]);
      below[parent].add(1, below[u].id[j]);
    }
  }
  for (int state : order) {
    const auto u = static_cast<std::size_t>(state);
    along[u] = own[u];
    for (int j = 0; j < 2; ++j) along[u].add(sam.length(state), below[u].id[j]);
    if (state != 0) along[u].add(along[static_cast<std::size_t>(sam.link(state))]);
  }
  return along;
}

// The longest of a + b for a from one list and b from the other, of different texts.
int best_pair(const BestTwo& a, const BestTwo& b) {
  int best = 0;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      if (a.id[i] >= 0 && b.id[j] >= 0 && a.id[i] != b.id[j]) best = std::max(best, a.length[i] + b.length[j]);
  return best;
}

}  // namespace secret_scan_detail

bool token_split_across(const std::vector<std::string_view>& texts, const TokenForms& forms) {
  const TokenForms::Parts& f = forms.parts();
  if (!f.forward || texts.size() < 2) return false;
  const SuffixAutomaton& ahead = *f.forward;
  const SuffixAutomaton& behind = *f.backward;
  const auto run = static_cast<int>(f.run);
  // Per text: its longest end that the token holds (found backward through the reversed
  // token, then placed in the token's automaton), and its longest start likewise.
  std::vector<Reached> ends, starts;
  int longest_end = 0, longest_start = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string_view x = texts[i];
    const auto* p = bytes_of(x);
    const int id = static_cast<int>(i);
    int state = 0, length = 0;
    while (static_cast<std::size_t>(length) < x.size() && length + 1 < run) {
      const int to = behind.step(state, p[x.size() - 1 - static_cast<std::size_t>(length)]);
      if (to < 0) break;
      state = to;
      ++length;
    }
    if (length > 0) {
      int at = 0;
      for (std::size_t k = x.size() - static_cast<std::size_t>(length); k < x.size(); ++k) at = ahead.step(at, p[k]);
      ends.push_back({at, length, id});
      longest_end = std::max(longest_end, length);
    }
    state = 0;
    length = 0;
    while (static_cast<std::size_t>(length) < x.size() && length + 1 < run) {
      const int to = ahead.step(state, p[length]);
      if (to < 0) break;
      state = to;
      ++length;
    }
    if (length > 0) {
      int at = 0;
      for (int k = length; k-- > 0;) at = behind.step(at, p[k]);
      starts.push_back({at, length, id});
      longest_start = std::max(longest_start, length);
    }
  }
  if (longest_end + longest_start < run) return false;
  // For each cut of the token: the texts ending longest with what comes before it, and
  // those starting longest with what comes after it.
  const std::vector<BestTwo> before = longest_along(ahead, ends);
  const std::vector<BestTwo> after = longest_along(behind, starts);
  const std::size_t t = f.token.size();
  for (std::size_t cut = 1; cut < t; ++cut) {
    const BestTwo& a = before[static_cast<std::size_t>(ahead.prefix_state(cut))];
    const BestTwo& b = after[static_cast<std::size_t>(behind.prefix_state(t - cut))];
    if (best_pair(a, b) >= run) return true;
  }
  return false;
}

void allow_vector_scan(bool allowed) { block_pass_allowed.store(allowed, std::memory_order_relaxed); }

}  // namespace qfh
