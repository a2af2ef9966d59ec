// The suffix automaton of a text against its substrings found by brute force: every
// substring is read to a state of its length class, nothing else is, and the states'
// links and order are as its users read them.
#include "base/suffix_automaton.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

namespace qfh {
namespace {

// The state reached by reading `s` from the start, or -1.
int read(const SuffixAutomaton& sam, const std::string& s) {
  int state = 0;
  for (unsigned char c : s) {
    state = sam.step(state, c);
    if (state < 0) return -1;
  }
  return state;
}

TEST(SuffixAutomaton, ReadsExactlyTheSubstrings) {
  std::mt19937_64 rng(7);
  for (const std::string& fixed : {std::string("a"), std::string("abab"), std::string("aaaaaa"),
                                   std::string("abcbcabca"), std::string("\x00\xFF\x00", 3)}) {
    for (int round = 0; round < 40; ++round) {
      std::string text = fixed;
      if (round > 0) {
        text.clear();
        for (std::size_t k = 1 + rng() % 14; k > 0; --k) text.push_back(static_cast<char>('a' + rng() % 3));
      }
      const SuffixAutomaton sam(text);
      std::set<std::string> substrings;
      for (std::size_t i = 0; i < text.size(); ++i)
        for (std::size_t n = 1; i + n <= text.size(); ++n) substrings.insert(text.substr(i, n));
      // Every string over the alphabet up to one longer than the text.
      std::vector<std::string> all = {""};
      for (std::size_t length = 1; length <= text.size() + 1 && length <= 6; ++length) {
        const std::size_t before = all.size();
        for (std::size_t k = 0; k < before; ++k)
          if (all[k].size() == length - 1)
            for (char c : std::string("abc") + fixed.substr(0, 1)) all.push_back(all[k] + c);
      }
      for (const std::string& s : all) {
        if (s.empty()) continue;
        const int state = read(sam, s);
        EXPECT_EQ(state >= 0, substrings.count(s) == 1) << text << " / " << s;
        // A substring's state holds substrings of its length down to its link's length + 1.
        if (state >= 0) {
          EXPECT_LE(static_cast<int>(s.size()), sam.length(state)) << text << " / " << s;
          EXPECT_GT(static_cast<int>(s.size()), sam.length(sam.link(state))) << text << " / " << s;
        }
      }
      for (std::size_t n = 1; n <= text.size(); ++n) {
        EXPECT_EQ(sam.prefix_state(n), read(sam, text.substr(0, n))) << text << " prefix " << n;
        EXPECT_EQ(sam.length(sam.prefix_state(n)), static_cast<int>(n)) << text << " prefix " << n;
      }
      // Shortest first, each state's link before it.
      const std::vector<int>& order = sam.by_length();
      ASSERT_EQ(order.size(), sam.size());
      std::vector<int> place(sam.size(), -1);
      for (std::size_t k = 0; k < order.size(); ++k) place[static_cast<std::size_t>(order[k])] = static_cast<int>(k);
      for (std::size_t k = 1; k < order.size(); ++k) {
        EXPECT_LE(sam.length(order[k - 1]), sam.length(order[k])) << text;
        EXPECT_LT(place[static_cast<std::size_t>(sam.link(order[k]))], static_cast<int>(k)) << text;
      }
    }
  }
}

}  // namespace
}  // namespace qfh
