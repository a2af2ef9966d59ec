/*
 * Checks, repairs, trims, splits and case-maps byte strings. The Unicode functions walk the text
 * through next_code_point and previous_code_point, which return a negative value for ill-formed
 * bytes; white_space takes that as not white, so trimming and splitting leave broken bytes in
 * place. Validation skips ASCII runs by words and hands each other sequence to the platform layer.
 * The ASCII helpers compare byte ranges and depend on no locale.
 */
#include "base/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/platform.h"

namespace qfh {

namespace {

// One code point at `i` (advancing it); negative for an ill-formed sequence,
// in which case `i` moves past the maximal ill-formed subpart.
UChar32 next_code_point(std::string_view text, std::size_t& i) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  auto pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(s, pos, length, c);
  i = static_cast<std::size_t>(pos);
  return c;
}

// Decodes the code point that ends just before `end` and moves `end` back to its start, the mirror
// of next_code_point.
UChar32 previous_code_point(std::string_view text, std::size_t& end) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto pos = static_cast<int32_t>(end);
  UChar32 c;
  U8_PREV(s, 0, pos, c);
  end = static_cast<std::size_t>(pos);
  return c;
}

bool white_space(UChar32 c) {
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// The length of the run of ASCII bytes `bytes` starts with, read a word at a time.
std::size_t ascii_prefix_length(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  const auto word = [p](std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, p + at, sizeof w);
    return w;
  };
  std::size_t i = 0;
  // Joining four words with OR tests 32 bytes at once. On a hit, i stays at the start of the block
  // and the next loop narrows it down to eight bytes.
  for (; i + 32 <= n; i += 32)
    if (((word(i) | word(i + 8) | word(i + 16) | word(i + 24)) & kHighBits) != 0) break;
  for (; i + 8 <= n; i += 8)
    if ((word(i) & kHighBits) != 0) break;
  // True when the word loop ran out of whole words rather than breaking off. With n = 13 and i =
  // 8, the word at 5 covers the remaining bytes in one read.
  if (n - i < 8) {
    // The last eight bytes as one word: those before i are ASCII already.
    if (n >= 8 && (word(n - 8) & kHighBits) == 0) return n;
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    return i;
  }
  while (static_cast<unsigned char>(p[i]) < 0x80) ++i;  // the word at i holds one that is not
  return i;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  // ASCII is passed over a word at a time; each other sequence is decoded on its own,
  // its length read from its lead byte (a wrong lead or a short sequence fails there).
  for (std::size_t i = ascii_prefix_length(bytes); i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // substr stops at the end of the text, so a lead byte with too few bytes after it is passed on
    // short.
    if (!platform::is_valid_utf8(bytes.substr(i, length))) return false;
    i += length;
    i += ascii_prefix_length(bytes.substr(i));
  }
  return true;
}

std::size_t utf8_sequence_at(std::string_view text, std::size_t at, std::uint32_t& cp) {
  // A sequence is at most four bytes: read no further (ICU's lengths are 32-bit).
  const std::string_view sequence = text.substr(at, 4);
  std::size_t end = 0;
  const UChar32 c = next_code_point(sequence, end);
  if (c < 0) return 0;
  // `cp` is written on success alone; after a 0 it still holds the caller's value.
  cp = static_cast<std::uint32_t>(c);
  return end;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // U+FFFD takes three bytes and may replace a single one, so the output can outgrow the input.
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    if (next_code_point(bytes, i) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

std::string trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    // Decodes from a copy of the position, so that the first code point that is not white space
    // stays in the text.
    std::size_t next = begin;
    if (!white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  // Stopping at `begin` makes a text of nothing but white space come out empty.
  while (end > begin) {
    std::size_t prev = end;
    if (!white_space(previous_code_point(text, prev))) break;
    end = prev;
  }
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  std::size_t word_start = std::string_view::npos;
  while (i < text.size()) {
    // next_code_point moves i past the code point, but a word has to end before the white space
    // that closes it. word_start is npos between words, so a run of several spaces adds no empty
    // piece.
    const std::size_t start = i;
    const bool space = white_space(next_code_point(text, i));
    if (space && word_start != std::string_view::npos) {
      words.emplace_back(text.substr(word_start, start - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  if (word_start != std::string_view::npos) words.emplace_back(text.substr(word_start));
  return words;
}

std::string lower_unicode(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  if (valid.empty()) return valid;
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale is the root locale: no language-specific rules.
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  if (U_FAILURE(status)) return ascii_lower(valid);
  // Lower-casing can lengthen UTF-8: U+0130 takes two bytes and becomes "i" with a combining dot,
  // three bytes. The extra half and 16 bytes make a second attempt rare.
  std::string out(valid.size() + valid.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t written = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                                 valid.data(), static_cast<int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length it needs, so the second attempt fits exactly. The
      // missing terminator then gives a warning, which U_FAILURE does not count as an error.
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status)) return ascii_lower(valid);
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return ascii_lower(valid);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string trim_ascii(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  // Reached for an empty text as well as one made up of blanks; past it, `last` is found and is
  // not before `first`.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

bool is_lower_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  // Equal sizes keep b[i] in range below. Letters outside ASCII are not folded and have to match
  // byte for byte.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool contains(std::string_view haystack, std::string_view needle) {
  // An empty needle is found in every text.
  return haystack.find(needle) != std::string_view::npos;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    std::size_t end = nl;
    // Comparing with `start` keeps the look back inside the current line: "a\r\n\nb" gives "a", ""
    // and "b". A "\r" at the very end of the text, with no "\n" after it, is kept.
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text.substr(start, end - start));
    start = nl + 1;
  }
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  // Steps by whole code points, so the cut never falls inside a well-formed sequence; an
  // ill-formed subpart counts as one character. Two characters of "héllo" are three bytes.
  for (std::size_t count = 0; count < max_chars && i < text.size(); ++count) next_code_point(text, i);
  return std::string(text.substr(0, i));
}

bool is_blank(std::string_view text) {
  return trim_unicode(text).empty();
}

bool same_trimmed_nonempty(std::string_view a, std::string_view b) {
  const std::string ta = trim_unicode(a);
  const std::string tb = trim_unicode(b);
  return !ta.empty() && ta == tb;
}

}  // namespace qfh
