#pragma once
// The search of one text for a token's forms: the windows of each form's length around
// the samples that pass the forms' filter, by a rolling hash.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/poly_hash.h"
#include "core/secret/bytes.h"
#include "core/secret/token_forms.h"

namespace qfh::secret_scan_detail {

// Looks for the token's forms in one text: the windows of each form's length that
// contain a sampled gram found in the filter (or all of them, without a filter).
// `on_form(start, length)` returns true to stop.
template <class OnForm>
class FormSearch {
 public:
  // `stride`: the samples' (0: the forms' own), no more than theirs.
  FormSearch(const TokenForms::Parts& f, std::string_view text, OnForm on_form, std::size_t stride = 0)
      : f_(f), text_(text), on_form_(on_form), stride_(stride != 0 ? stride : f.stride) {}

  // The sample at `at` (taken elsewhere), found in the filter; true when stopped.
  bool sample_at(std::size_t at) { return f_.in_filter(bytes_of(text_) + at) && windows_over(at); }
  // The samples before `at`, a multiple of the stride, were taken elsewhere.
  void samples_done_before(std::size_t at) { next_sample_ = std::max(next_sample_, at); }

  // Looks at the samples before `to` not looked at yet; true when stopped.
  bool samples(std::size_t to) {
    const std::size_t n = text_.size();
    if (n < f_.shortest) return false;
    if (f_.stride == 0) {
      if (whole_done_) return false;
      whole_done_ = true;
      return windows_from(0, n - 1);
    }
    const unsigned char* p = bytes_of(text_);
    const std::uint64_t* filter = f_.filter.data();
    const unsigned shift = 32 - f_.filter_bits;
    const std::size_t stride = stride_, end = std::min(to, n - Parts::kGram + 1);
    const auto bit = [&](std::size_t at) {
      std::uint32_t gram;
      std::memcpy(&gram, p + at, Parts::kGram);
      const unsigned i = (gram * Parts::kGramFactor) >> shift;
      return (filter[i >> 6] >> (i & 63)) & 1;
    };
    // Two samples a step: their loads do not wait on each other.
    std::size_t at = next_sample_;
    while (at < end) {
      const std::size_t second = at + stride;
      const bool both = second < end;
      if ((bit(at) | (both ? bit(second) : 0)) != 0) {
        for (std::size_t k = at; k <= second && k < end; k += stride) {
          if (f_.in_filter(p + k) && windows_over(k)) {
            next_sample_ = k + stride;
            return true;
          }
        }
      }
      at = both ? second + stride : second;
    }
    next_sample_ = at;
    return false;
  }

 private:
  using Parts = TokenForms::Parts;

  // Every window of each length that holds text[at, at + 4) and was not looked at yet.
  bool windows_over(std::size_t at) {
    const std::size_t n = text_.size();
    for (std::size_t i = 0; i < f_.lengths.size(); ++i) {
      const std::size_t length = f_.lengths[i];
      if (length > n) break;
      const std::size_t first = std::max(next_[i], at + Parts::kGram >= length ? at + Parts::kGram - length : 0);
      const std::size_t last = std::min(at, n - length);
      if (first > last) continue;
      if (windows(i, first, last)) return true;
      next_[i] = last + 1;
    }
    return false;
  }
  // Every window starting in [from, through].
  bool windows_from(std::size_t from, std::size_t through) {
    for (std::size_t i = 0; i < f_.lengths.size(); ++i) {
      if (f_.lengths[i] > text_.size()) break;
      if (windows(i, from, std::min(through, text_.size() - f_.lengths[i]))) return true;
    }
    return false;
  }
  // The windows of lengths[i] starting in [first, last], by a rolling hash. The hash
  // goes on from the last window of the length hashed before where that is nearer than
  // hashing the first window afresh (a window's length), so that each byte of the text
  // is hashed a bounded number of times whatever the samples' stride.
  bool windows(std::size_t i, std::size_t first, std::size_t last) {
    const std::size_t length = f_.lengths[i];
    const unsigned char* p = bytes_of(text_);
    const auto roll = [&](std::uint64_t h, std::size_t start) {
      return mod61_add(mod61_mul(mod61_sub(h, mod61_mul(p[start] + 1u, f_.powers[i])), f_.base),
                       p[start + length] + 1u);
    };
    std::uint64_t h;
    if (hashed_[i] && hashed_start_[i] < first && 2 * (first - hashed_start_[i]) < length) {
      h = hash_[i];
      for (std::size_t start = hashed_start_[i]; start < first; ++start) h = roll(h, start);
    } else {
      h = f_.hash_of(p + first, length);
    }
    for (std::size_t start = first;; ++start) {
      if (f_.is_needle(h, length, p + start) && on_form_(start, length)) {
        remember(i, start, h);
        return true;
      }
      if (start == last) {
        remember(i, start, h);
        return false;
      }
      h = roll(h, start);
    }
  }
  void remember(std::size_t i, std::size_t start, std::uint64_t h) {
    hashed_[i] = true;
    hashed_start_[i] = start;
    hash_[i] = h;
  }

  const Parts& f_;
  std::string_view text_;
  OnForm on_form_;
  std::size_t stride_;
  std::array<std::size_t, 4> next_{};  // per length, the first start not looked at yet
  // Per length, the last window hashed: its start and hash.
  std::array<bool, 4> hashed_{};
  std::array<std::size_t, 4> hashed_start_{};
  std::array<std::uint64_t, 4> hash_{};
  std::size_t next_sample_ = 0;
  bool whole_done_ = false;
};

}  // namespace qfh::secret_scan_detail
