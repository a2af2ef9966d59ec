// Where a text holds the token's forms, and the head of a text with them masked.
#include "core/secret/scan.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/secret/escapes.h"
#include "core/secret/form_search.h"

namespace qfh {

using secret_scan_detail::Escape;
using secret_scan_detail::escape_at;
using secret_scan_detail::FormSearch;
using secret_scan_detail::Span;

// Searches the text as it stands, then its decoded copy if it holds an escape, and maps the
// matches in the copy back to offsets in the original text. Both searches add to one list, so the
// same place may be found twice until merged_spans joins the results.
std::vector<std::pair<std::size_t, std::size_t>> token_form_spans(std::string_view text, const TokenForms& forms) {
  const TokenForms::Parts& f = forms.parts();
  std::vector<Span> spans;
  if (f.token.empty()) return spans;
  {
    FormSearch search(f, text, [&](std::size_t start, std::size_t length) {
      spans.emplace_back(start, start + length);
      // Returning false keeps the search going, so overlapping windows are collected too.
      return false;
    });
    search.samples(text.size());
  }
  // The decoded text, with where each escape stood.
  struct Decoded {
    std::size_t at, count, raw_at, raw_length;
  };
  std::vector<Decoded> escapes;
  std::string decoded;
  for (std::size_t i = 0; i < text.size();) {
    // A '%' or backslash that starts no escape has length 0 and is copied like other bytes, so
    // decoded offsets stay in step.
    const Escape e = text[i] == '%' || text[i] == '\\' ? escape_at(text, i) : Escape{};
    if (e.length == 0) {
      decoded.push_back(text[i++]);
      continue;
    }
    escapes.push_back({decoded.size(), e.count, i, e.length});
    decoded.append(e.bytes, e.count);
    i += e.length;
  }
  if (!escapes.empty()) {
    // The span of the text that decoded byte `d` came from.
    const auto origin = [&](std::size_t d) -> Span {
      // Finds the last escape starting at or before d. For "a%41b", decoded to "aAb", d = 1 gives
      // the whole escape [1, 4), while d = 2 lies past it and gives 1 + 3 + (2 - 1 - 1) = 4, the
      // place of "b".
      auto it = std::upper_bound(escapes.begin(), escapes.end(), d,
                                 [](std::size_t x, const Decoded& e) { return x < e.at; });
      // Before the first escape both texts have the same offsets.
      if (it == escapes.begin()) return {d, d + 1};
      --it;
      if (d < it->at + it->count) return {it->raw_at, it->raw_at + it->raw_length};
      const std::size_t raw = it->raw_at + it->raw_length + (d - it->at - it->count);
      return {raw, raw + 1};
    };
    FormSearch search(f, decoded, [&](std::size_t start, std::size_t length) {
      // The end comes from the last matched byte, so a match ending in an escape covers all of it.
      spans.emplace_back(origin(start).first, origin(start + length - 1).second);
      return false;
    });
    search.samples(decoded.size());
  }
  return merged_spans(std::move(spans));
}

std::vector<std::pair<std::size_t, std::size_t>> merged_spans(std::vector<std::pair<std::size_t, std::size_t>> spans) {
  // Sorting by start lets each span be compared with the last merged one alone.
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, span.second);
    else
      merged.push_back(span);
  }
  return merged;
}

// Spans must be sorted and apart, or first - done would wrap around. With keep = 5 and a span [3,
// 8), the result is the first three bytes and the mark; done is then 8, so nothing follows.
std::string masked_head(std::string_view text, std::size_t keep,
                        const std::vector<std::pair<std::size_t, std::size_t>>& spans, std::string_view mark) {
  std::string out;
  std::size_t done = 0;
  for (const auto& [first, last] : spans) {
    if (first >= keep) break;
    out.append(text.substr(done, first - done));
    out.append(mark);
    done = last;
  }
  if (done < keep) out.append(text.substr(done, keep - done));
  return out;
}

}  // namespace qfh
