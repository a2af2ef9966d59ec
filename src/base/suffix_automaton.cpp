/*
 * Builds the automaton one byte at a time: extend adds the state of the longer prefix and repairs
 * transitions and links, and the constructor records that state before the next byte. Sorting by
 * length comes last, when no more states can appear. State 0 is the root, with length 0 and link
 * -1.
 */
#include "base/suffix_automaton.h"

namespace qfh {

SuffixAutomaton::SuffixAutomaton(std::string_view s) {
  states_.push_back(State{});
  prefix_.reserve(s.size());
  int last = 0;
  for (unsigned char c : s) {
    last = extend(last, c);
    prefix_.push_back(last);
  }
  order_by_length(s.size());
}

int SuffixAutomaton::extend(int last, unsigned char c) {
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
      // q also stands for strings longer than p's longest plus c, which do not end here, so the
      // shorter ones move to a clone. In "abb" the second b splits "b" from "ab".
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
  return cur;
}

void SuffixAutomaton::order_by_length(std::size_t text_size) {
  std::vector<std::size_t> counts(text_size + 2, 0);
  for (const State& st : states_) ++counts[static_cast<std::size_t>(st.length) + 1];
  // After this sum, counts[n] is the number of states shorter than n, the first position for
  // length n in order_.
  for (std::size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
  order_.assign(states_.size(), 0);
  for (std::size_t i = 0; i < states_.size(); ++i)
    order_[counts[static_cast<std::size_t>(states_[i].length)]++] = static_cast<int>(i);
}

void SuffixAutomaton::set(int state, unsigned char c, int to) {
  auto& next = at(state).next;
  const auto it = std::lower_bound(next.begin(), next.end(), c,
                                   [](const std::pair<unsigned char, int>& e, unsigned char x) { return e.first < x; });
  if (it != next.end() && it->first == c)
    it->second = to;
  else
    next.insert(it, {c, to});
}

}  // namespace qfh
