// The text helpers: UTF-8 validity and lossy decoding, Unicode trimming, splitting and
// lower case, and the ASCII helpers.
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

// The well-formed sequences by the table of the Unicode standard (the lead byte gives
// the length and the range of the second byte; each other byte is 80..BF).
std::size_t sequence_by_the_table(const std::string& bytes, std::uint32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  struct Row {
    unsigned char first_low, first_high, second_low, second_high;
    std::size_t length;
  };
  static const Row kRows[] = {{0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
                              {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
                              {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4}};
  for (const Row& row : kRows) {
    if (b(0) < row.first_low || b(0) > row.first_high) continue;
    if (bytes.size() < row.length) return 0;
    if (row.length > 1 && (b(1) < row.second_low || b(1) > row.second_high)) return 0;
    for (std::size_t k = 2; k < row.length; ++k)
      if (b(k) < 0x80 || b(k) > 0xBF) return 0;
    static const unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    cp = b(0) & kLeadBits[row.length];
    for (std::size_t k = 1; k < row.length; ++k) cp = (cp << 6) | (b(k) & 0x3F);
    return row.length;
  }
  return 0;
}

TEST(Text, Utf8SequenceAtAsTheStandardsTable) {
  // Every lead byte and second byte, with third and fourth bytes at the edges of their
  // range; each at an offset in a text that goes on after it, and cut short.
  const unsigned char kEdges[] = {0x7F, 0x80, 0xBF, 0xC0};
  std::size_t well_formed = 0;
  for (int lead = 0; lead < 256; ++lead) {
    for (int second = 0; second < 256; ++second) {
      for (unsigned char third : kEdges) {
        for (unsigned char fourth : kEdges) {
          const std::string sequence{static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third),
                                     static_cast<char>(fourth)};
          for (std::size_t size = 1; size <= 4; ++size) {
            const std::string cut = sequence.substr(0, size);
            std::uint32_t expected_cp = 0, cp = 0;
            const std::size_t expected = sequence_by_the_table(cut, expected_cp);
            const std::string text = "ab" + cut + (size == 4 ? "xyz" : "");
            const std::size_t length = utf8_sequence_at(text, 2, cp);
            well_formed += expected > 0;
            ASSERT_EQ(length, expected) << std::hex << lead << " " << second << " " << int{third} << " "
                                        << int{fourth} << " of " << size;
            if (expected > 0) {
              ASSERT_EQ(cp, expected_cp);
            }
          }
        }
      }
    }
  }
  EXPECT_GT(well_formed, 100000u);  // the table's rows are all reached
}

}  // namespace
}  // namespace qfh
