#pragma once
// The suffix automaton of a byte string.

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace qfh {

// Every substring of a text, one state per set of substrings that end at the same
// places; the suffix links make a tree whose paths to the root are the suffixes.
class SuffixAutomaton {
 public:
  explicit SuffixAutomaton(std::string_view s);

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
  // The states by length, shortest first: a state's link comes before it.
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
  void set(int state, unsigned char c, int to);
  // Adds the byte after the text read so far, whose state is `last`; the new one's state.
  int extend(int last, unsigned char c);
  void order_by_length(std::size_t text_size);

  std::vector<State> states_;
  std::vector<int> prefix_;
  std::vector<int> order_;
};

}  // namespace qfh
