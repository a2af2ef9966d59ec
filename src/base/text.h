#pragma once
// Text helpers shared by every subsystem: UTF-8 checks and repair, Unicode
// white space and case mapping (ICU), lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qfh {

bool is_valid_utf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence at text[at] (at < size) and its code
// point in `cp`; 0 when the bytes there are not one.
std::size_t utf8_sequence_at(std::string_view text, std::size_t at, std::uint32_t& cp);

// The bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Trims Unicode white space (White_Space property) at both ends.
std::string trim_unicode(std::string_view text);

// Both texts trimmed (trim_unicode) are the same and not empty.
bool same_trimmed_nonempty(std::string_view a, std::string_view b);

// Empty, or nothing but Unicode white space.
bool is_blank(std::string_view text);

// The pieces between runs of Unicode white space; no empty pieces.
std::vector<std::string> split_unicode_whitespace(std::string_view text);

// Full Unicode lower-case mapping (ICU, root locale). Invalid UTF-8 is repaired first.
std::string lower_unicode(std::string_view text);

// ASCII letters lower-cased (upper-cased), every other byte unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equals_ascii_ci(std::string_view a, std::string_view b);

// The ASCII white space of C's isspace: space, tab, CR, LF, form feed, vertical tab.
inline constexpr std::string_view kAsciiSpace = " \t\r\n\f\v";
// Trims the bytes of `blanks` at both ends.
std::string trim_ascii(std::string_view text, std::string_view blanks = kAsciiSpace);

// '0' to '9' or 'a' to 'f'.
bool is_lower_hex_digit(char c);

bool contains(std::string_view haystack, std::string_view needle);
bool starts_with(std::string_view text, std::string_view prefix);

// Splits at "\n", dropping one "\r" before each break. A final empty piece after a
// trailing "\n" is kept, so "a\n" gives {"a", ""}.
std::vector<std::string> split_lines(std::string_view text);

// At most `max_chars` Unicode characters of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t max_chars);

}  // namespace qfh
