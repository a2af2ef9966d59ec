// The markers followed through a text's rendering without making it: the code points
// that lower-case into ASCII, and the verdicts of the made rendering, on both paths of
// the scan and across the chunks of a long text.
#include "core/secret/rendering.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "base/text.h"
#include "secret_scan_cases.h"

namespace qfh::secret_scan_test {
namespace {

TEST(SecretScan, OnlyTwoCodePointsLowerCaseIntoAscii) {
  // The scan follows lower-casing without doing it: only these write ASCII.
  const std::string separator = "\xE4\xB8\x80";  // U+4E00, without case
  std::string all;
  std::vector<std::uint32_t> points;
  for (std::uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    points.push_back(cp);
    if (cp < 0x800) {
      all.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      all.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      all.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      all.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      all.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      all.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      all.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      all.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      all.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    all += separator;
  }
  const std::string lowered = lower_unicode(all);
  std::map<std::uint32_t, std::string> into_ascii;
  std::size_t at = 0;
  for (std::uint32_t cp : points) {
    const std::size_t end = lowered.find(separator, at);
    ASSERT_NE(end, std::string::npos);
    const std::string piece = lowered.substr(at, end - at);
    if (std::any_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      into_ascii[cp] = piece;
    at = end + separator.size();
  }
  EXPECT_EQ(into_ascii, (std::map<std::uint32_t, std::string>{{0x130, "i\xCC\x87"}, {0x212A, "k"}}));
}

TEST_P(SecretScanPaths, MarkersFoundAsInTheRendering) {
  const TokenForms none("");
  Pieces pieces("", 11);
  const auto check = [&](const MarkerSet& markers, const std::string& text) {
    EXPECT_EQ(text_carries(text, none, markers), rendering_holds_marker(text, markers))
        << json::binary({text.begin(), text.end()}).dump();
  };
  const MarkerSet& guard = secret_markers();
  for (int i = 0; i < 20000; ++i) check(guard, pieces.text(pieces.below(8)));
  for (int i = 0; i < 1000; ++i) check(guard, pieces.text(20 + pieces.below(100)));
  // Marker sets of their own: quotes, letters the case map reaches, escapes' letters,
  // upper case (never in a lower-cased rendering), a control, and unfollowable ones.
  static const std::vector<std::string> kBytes = {"a", "k", "i", "t", "\"", " ", "1", "b", "u", "0", "n",
                                                  "e", "r", "_", "%", "f", "\x7f", "B", "\x1b", "\\", "\xC3\xA9"};
  std::mt19937_64 rng(12);
  for (int set = 0; set < 300; ++set) {
    std::vector<std::string> list;
    for (std::size_t m = 1 + rng() % 3; m > 0; --m) {
      std::string marker;
      for (std::size_t k = 1 + rng() % 6; k > 0; --k) marker += kBytes[rng() % (kBytes.size() - (set % 5 ? 2 : 0))];
      list.push_back(marker);
    }
    const MarkerSet markers(list);
    SCOPED_TRACE(json(list).dump(-1, ' ', false, json::error_handler_t::replace));
    for (int i = 0; i < 200; ++i) {
      std::string text;
      for (std::size_t k = i % 10 == 0 ? 40 + rng() % 80 : rng() % 10; k > 0; --k)
        text += rng() % 3 ? kBytes[rng() % kBytes.size()] : pieces.piece();
      check(markers, text);
    }
  }
}

TEST_P(SecretScanPaths, MarkersAcrossTheChunksOfALongText) {
  const TokenForms none("");
  const std::string filler(70000, 'x');
  for (const std::string marker : {"BeArEr ", "AUTHORIZATION", "\"token\"", "\x1b" "earer ", "to\xE2\x84\xAA" "en"}) {
    for (std::size_t at = 65536 - 16; at <= 65536 + 4; ++at) {
      std::string text = filler.substr(0, at) + marker + "\"" + filler.substr(at);
      EXPECT_EQ(text_carries(text, none, secret_markers()), json_contains_secret_material(json(text)))
          << marker << " at " << at;
    }
  }
}

}  // namespace
}  // namespace qfh::secret_scan_test
