// A run of the token cut between the end of one text and the start of another.
#include "core/secret/scan.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "base/suffix_automaton.h"
#include "core/secret/bytes.h"
#include "core/secret/token_forms.h"

namespace qfh {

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

using secret_scan_detail::best_pair;
using secret_scan_detail::BestTwo;
using secret_scan_detail::bytes_of;
using secret_scan_detail::longest_along;
using secret_scan_detail::Reached;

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

}  // namespace qfh
