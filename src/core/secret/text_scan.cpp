// The one pass over a text for the markers and the token's forms, and over texts joined.
#include "core/secret/scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "core/secret/block_pass.h"
#include "core/secret/bytes.h"
#include "core/secret/decoded_pieces.h"
#include "core/secret/escapes.h"
#include "core/secret/form_search.h"
#include "core/secret/rendering.h"

namespace qfh {

namespace secret_scan_detail {

constexpr std::size_t kChunk = 16 * 1024;

// One text, read in chunks that stay in the cache while every test passes over them:
// a block pass (32 bytes at a time) finds the bytes that need a look of their own, the
// places where a plain marker may start and, for a long enough token, the samples that
// may lie in a form; a sampling pass takes the samples the block pass did not.
class TextScan {
 public:
  TextScan(std::string_view text, const TokenForms::Parts& f, const MarkerSet::Tables& m, bool opening, bool closing)
      : text_(text),
        m_(m),
        opening_(opening),
        closing_(closing),
        follow_(text, m, opening, closing),
        token_(!f.token.empty() && text.size() >= f.shortest),
        block_samples_(token_ && block_pass() && f.stride >= kBlockSampleStride &&
                       f.stride < 2 * kBlockSampleStride),
        forms_(f, text, [](std::size_t, std::size_t) { return true; }, block_samples_ ? kBlockSampleStride : 0),
        decoded_(f, text),
        looks_(m.looks[token_ ? 1 : 0]) {
    if (block_samples_) filter_ = {f.filter.data(), 32 - f.filter_bits};
  }

  bool carries() {
    const std::size_t n = text_.size();
    const std::size_t reach = m_.longest;
    // The quotes around the rendering: a marker that holds one is followed there (the
    // rest are found where they start, at a look or a plain marker's first bytes).
    if (m_.followable && opening_may_begin() && follow_.follow(0, code_points_forward(text_, 0, reach))) return true;
    for (std::size_t from = 0; from < n; from += kChunk) {
      const std::size_t to = std::min(n, from + kChunk);
      if (blocks(from, to)) return true;
      if (token_ && forms_.samples(to)) return true;
    }
    if (token_ && decoded_.finish()) return true;
    return m_.followable && closing_may_end() && follow_.follow(code_points_back(text_, n, reach), n);
  }

 private:
  // The looks, the plain markers' starts and (in the block pass) the samples in [from, to).
  bool blocks(std::size_t from, std::size_t to) {
    const unsigned char* p = bytes_of(text_);
    const std::size_t n = text_.size();
    const bool markers = m_.followable && !m_.plain.empty();
    const MarkerSet::Tables::BlockTests& tests = m_.block_tests[token_ ? 1 : 0];
    // Plain markers beyond the block tests' own are tried at every position.
    if (markers && m_.plain.size() > tests.count)
      for (std::size_t i = from; i < to; ++i)
        if (plain_marker_at(i)) return true;
    std::size_t i = from;
#if defined(__x86_64__)
    if (block_pass()) {
      // Every block's loads stay within the text (the bytes after a block's).
      const std::size_t limit = std::min(to, n - std::min<std::size_t>(n, 1));
      while (i + 32 <= limit) {
        const BlockHits hits = next_block_hits(p, i, limit, tests, filter_);
        if ((hits.looks | hits.starts | hits.samples) == 0) {
          i = hits.at;
          break;
        }
        for (unsigned k = 0; k < 2; ++k)
          if (((hits.samples >> k) & 1) != 0 && forms_.sample_at(hits.at + k * kBlockSampleStride)) return true;
        for (std::uint32_t bits = hits.looks; bits != 0; bits &= bits - 1) {
          const std::size_t at = hits.at + static_cast<std::size_t>(std::countr_zero(bits));
          if (looks_[p[at]] && look(at)) return true;
        }
        for (std::uint32_t bits = hits.starts; bits != 0; bits &= bits - 1)
          if (plain_marker_at(hits.at + static_cast<std::size_t>(std::countr_zero(bits)))) return true;
        i = hits.at + 32;
      }
      if (block_samples_) forms_.samples_done_before(i);
    }
#endif
    for (; i < to; ++i) {
      if (looks_[p[i]] && look(i)) return true;
      if (markers && m_.plain.size() <= tests.count && plain_marker_at(i)) return true;
    }
    return false;
  }

  // True when a plain marker starts at `at`.
  bool plain_marker_at(std::size_t at) const {
    const unsigned char* p = bytes_of(text_);
    if (!m_.plain_first[p[at]]) return false;
    for (const auto& pm : m_.plain) {
      const std::string_view m = pm.text;
      if (m.size() > text_.size() - at) continue;
      std::size_t k = 0;
      while (k < m.size() && ascii_lower_byte(p[at + k]) == static_cast<unsigned char>(m[k])) ++k;
      if (k == m.size()) return true;
    }
    return false;
  }

  // A byte that may need a look of its own; true when the text carries.
  bool look(std::size_t at) {
    const unsigned char c = bytes_of(text_)[at];
    const std::size_t reach = m_.longest;
    if (c >= 0x80) {
      if (!m_.followable || at < utf8_resume_) return false;
      std::uint32_t cp = 0;
      const std::size_t length = utf8_sequence_at(text_, at, cp);
      if (length == 0) return true;  // not valid UTF-8: it cannot be rendered
      utf8_resume_ = at + length;
      if ((cp == kKelvinSign && m_.kelvin) || (cp == kCapitalIWithDot && m_.dotted_i))
        return follow_.follow(code_points_back(text_, at, reach), code_points_forward(text_, at, reach + 1));
      return false;
    }
    if (c != '%' && m_.followable && m_.escape_begins_marker[c] && escape_may_go_on(at) &&
        follow_.follow(at, code_points_forward(text_, at, reach + 1)))
      return true;
    if (token_ && (c == '%' || c == '\\') && at >= decode_from_) {
      const Escape e = escape_at(text_, at);
      if (e.length > 0) {
        decode_from_ = at + e.length;
        if (decoded_.add(at, e)) return true;
      }
    }
    return false;
  }

  // Whether a marker can begin at the opening quote, or end at the closing one.
  bool opening_may_begin() const {
    if (!opening_) return false;
    const unsigned char* p = bytes_of(text_);
    return text_.empty() || p[0] >= 0x80 || m_.opening_goes_on[first_rendered_byte(p[0])];
  }
  bool closing_may_end() const {
    if (!closing_) return false;
    if (text_.empty()) return true;
    const unsigned char b = bytes_of(text_)[text_.size() - 1];
    if (b >= 0x80) return true;
    const unsigned char last = b < 0x20 ? static_cast<unsigned char>(m_.controls[b].back()) : ascii_lower_byte(b);
    return m_.before_closing[last];
  }

  // Whether a marker begun in the escape of the byte at `at` can go on with the next
  // character (the next byte tells, but for the end and a byte of 0x80 or more).
  bool escape_may_go_on(std::size_t at) const {
    const unsigned char* p = bytes_of(text_);
    if (at + 1 >= text_.size() || p[at + 1] >= 0x80) return true;
    return m_.escape_goes_on[p[at]][first_rendered_byte(p[at + 1])];
  }

  using Forms = FormSearch<bool (*)(std::size_t, std::size_t)>;

  std::string_view text_;
  const MarkerSet::Tables& m_;
  bool opening_, closing_;
  RenderingFollower follow_;
  bool token_;
  bool block_samples_;  // the block pass takes the samples
  SampleFilter filter_;
  Forms forms_;
  DecodedPieces decoded_;
  const std::array<bool, 256>& looks_;
  std::size_t utf8_resume_ = 0;
  std::size_t decode_from_ = 0;
};

}  // namespace secret_scan_detail

using secret_scan_detail::cut_point;
using secret_scan_detail::rendered_holds;
using secret_scan_detail::TextScan;

bool text_carries(std::string_view text, const TokenForms& forms, const MarkerSet& markers, bool opening,
                  bool closing) {
  const MarkerSet::Tables& m = markers.tables();
  if (!m.followable && rendered_holds(text, m.markers)) return true;
  TextScan scan(text, forms.parts(), m, opening, closing);
  return scan.carries();
}

bool joined_texts_carry(const std::vector<std::string_view>& texts, const TokenForms& forms,
                        const MarkerSet& markers) {
  const MarkerSet::Tables& m = markers.tables();
  if (!m.followable) {
    std::string joined;
    for (std::string_view text : texts) joined += text;
    return text_carries(joined, forms, markers);
  }
  // Every text carries nothing alone, so what the joined text holds lies within a form's
  // or a marker's reach of a join. A long text is read only near its two ends: `keep`
  // bytes (cut where both sides render and decode as within the whole) hold a form's
  // length even decoded (six bytes an escape) and a marker's length of code points.
  const std::size_t keep = 6 * forms.parts().longest + 4 * m.longest + 16;
  constexpr std::size_t kPart = 1024 * 1024;
  std::string part;
  bool opening = true;
  const auto cut_here = [&](std::string_view head, std::string_view tail) {
    part.append(head);
    if (text_carries(part, forms, markers, opening, false)) return true;
    part.assign(tail);
    opening = false;
    return false;
  };
  for (std::string_view text : texts) {
    if (text.size() > 2 * keep + 32) {
      const std::size_t head = cut_point(text, keep, true), tail = cut_point(text, text.size() - keep, false);
      if (cut_here(text.substr(0, head), text.substr(tail))) return true;
      continue;
    }
    part.append(text);
    if (part.size() >= kPart) {
      const std::string whole = std::move(part);
      part.clear();
      // Cut short of the end: the next text may complete an escape begun here.
      const std::size_t end = cut_point(whole, whole.size() - 8, false);
      const std::size_t tail = cut_point(whole, end - std::min(end, keep), false);
      if (cut_here(std::string_view(whole).substr(0, end), std::string_view(whole).substr(tail))) return true;
    }
  }
  return text_carries(part, forms, markers, opening, true);
}

}  // namespace qfh
