// The text helpers: UTF-8 validity and lossy decoding, Unicode trimming, splitting and
// lower case, and the ASCII helpers.
#include "base/text.h"

#include <gtest/gtest.h>

namespace qfh {
namespace {

using Lines = std::vector<std::string>;

TEST(Text, ValidUtf8) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xC3", false},                  // truncated two-byte sequence
      {"\xC0\x80", false},              // overlong NUL
      {"\xE0\x80\xAF", false},          // overlong three-byte "/"
      {"\xF0\x80\x80\xAF", false},      // overlong four-byte "/"
      {"\xF8\x88\x80\x80\x80", false},  // five-byte form
      {std::string("a\0b", 3), true},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},  // U+FFFF and U+10FFFF
      {"\xED\xA0\x80", false},                 // surrogate half
      {"\xF4\x90\x80\x80", false},             // above U+10FFFF
      {"a\xFF", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid) << bytes;
}

// ASCII is read a word at a time: a sequence gets the same verdict wherever it falls
// against the words, after any run of ASCII and before any.
TEST(Text, ValidUtf8WhereverTheSequenceFallsAgainstTheWords) {
  const std::vector<std::pair<std::string, bool>> sequences = {
      {"\xC3\xA9", true},         {"\xE2\x82\xAC", true},     {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},             {"\xE2\x82", false},         {"\xC0\x80", false},
      {"\xED\xA0\x80", false},     {"\xF4\x90\x80\x80", false}, {"\x80", false},
      {"\xFF", false},             {"\xC3\xA9\xFF", false},     {std::string("\0", 1), true},
  };
  for (const auto& [sequence, valid] : sequences) {
    for (std::size_t before = 0; before <= 40; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{33}}) {
        const std::string text = std::string(before, 'a') + sequence + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(text), valid) << before << " + " << sequence.size() << " + " << after;
      }
    }
  }
}

TEST(Text, LossyDecodingReplacesEachIllFormedPart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"already valid \xC3\xA9", "already valid \xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},  // truncated three-byte sequence: one replacement
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out) << in;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(in)));
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\r\n ", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                              // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xC2\x85x\xE2\x80\xA8", "x"},                              // NEXT LINE, LINE SEPARATOR
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // ZERO WIDTH SPACE is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor is the byte-order mark
      {" \xFF ", "\xFF"},                                          // invalid bytes are kept
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode(in), out) << in;
}

TEST(Text, SplitsAtUnicodeWhiteSpace) {
  EXPECT_EQ(split_unicode_whitespace(""), Lines{});
  EXPECT_EQ(split_unicode_whitespace("  \t "), Lines{});
  EXPECT_EQ(split_unicode_whitespace(" libSM.so.6 => not found"),
            (Lines{"libSM.so.6", "=>", "not", "found"}));
  EXPECT_EQ(split_unicode_whitespace("a\xE3\x80\x80"
                                     "b"),
            (Lines{"a", "b"}));
}

TEST(Text, LowerCaseUsesFullUnicodeMapping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"TOKEN Bearer", "token bearer"},
      {"\xC3\x84\xC3\x96", "\xC3\xA4\xC3\xB6"},  // ÄÖ
      {"\xC4\xB0", "i\xCC\x87"},                 // İ -> i + COMBINING DOT ABOVE (full mapping)
      {"\xE2\x84\xAA", "k"},                     // KELVIN SIGN
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ -> σας (final sigma)
      {"A\xFF", "a\xEF\xBF\xBD"},                                // invalid input repaired first
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lower_unicode(in), out) << in;
}

TEST(Text, AsciiHelpersLeaveOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("AbC \xC3\x84"), "abc \xC3\x84");
  EXPECT_TRUE(equals_ascii_ci("ToKeN", "token"));
  EXPECT_FALSE(equals_ascii_ci("token ", "token"));
  EXPECT_FALSE(equals_ascii_ci("\xC3\x84", "\xC3\xA4"));
  EXPECT_TRUE(contains("abc", "bc"));
  EXPECT_TRUE(contains("abc", ""));
  EXPECT_FALSE(contains("abc", "cb"));
  EXPECT_TRUE(starts_with("GPU-1", "GPU-"));
  EXPECT_FALSE(starts_with("gpu-1", "GPU-"));
}

TEST(Text, SplitLines) {
  const std::vector<std::pair<std::string, Lines>> cases = {
      {"", {""}},
      {"a", {"a"}},
      {"a\n", {"a", ""}},
      {"a\r\nb\r\n", {"a", "b", ""}},
      {"a\r\r\nb", {"a\r", "b"}},  // only one carriage return is dropped
      {"\n\n", {"", "", ""}},
      {"a\rb", {"a\rb"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(split_lines(in), out) << in;
}

TEST(Text, FirstCharsCountsCodePoints) {
  EXPECT_EQ(first_chars("abcdef", 3), "abc");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  EXPECT_EQ(first_chars("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 3), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(first_chars("\xE2\x82\xAC", 0), "");
}

TEST(SameTrimmedNonempty, EqualAfterTrimmingAndNotEmpty) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {" GPU-1234 ", "GPU-1234", true},
      {"GPU-1234", "GPU-1234\xC2\xA0", true},
      {"", "", false},
      {"  ", "\t", false},
      {"gpu-1234", "GPU-1234", false},
      {"GPU-1234", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_trimmed_nonempty(c.a, c.b), c.same) << c.a << "|" << c.b;
}

}  // namespace
}  // namespace qfh
