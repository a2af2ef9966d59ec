// The split check (a run of the token cut between the end of one text and the start of
// another) against every pair of texts tested by brute force.
#include <gtest/gtest.h>

#include "secret_scan_cases.h"

namespace qfh::secret_scan_test {
namespace {

TEST(SecretScan, SplitsFoundAsByEveryPair) {
  std::uint64_t seed = 90;
  std::size_t found = 0;
  const MarkerSet no_markers(std::vector<std::string>{});
  for (const std::string& token : tokens()) {
    if (token.size() < 2) continue;
    Pieces pieces(token, ++seed);
    const TokenForms forms(token);
    for (int i = 0; i < 800; ++i) {
      std::vector<std::string> owned;
      for (std::size_t k = 2 + pieces.below(6); k > 0; --k) {
        std::string text = pieces.one_in(2) ? pieces.stretch() : pieces.text(1 + pieces.below(2));
        if (pieces.one_in(3)) text = pieces.piece() + text;
        if (pieces.one_in(3)) text += pieces.piece();
        // Only texts that hold no run alone reach the split check.
        if (!text_carries(text, forms, no_markers)) owned.push_back(text);
      }
      const std::vector<std::string_view> texts(owned.begin(), owned.end());
      const bool expected = any_pair_split(texts, token);
      found += expected;
      ASSERT_EQ(token_split_across(texts, forms), expected)
          << "token " << token << ", texts " << json(owned).dump();
    }
  }
  EXPECT_GT(found, 100u);  // the inputs reach the interesting side
}

}  // namespace
}  // namespace qfh::secret_scan_test
