#include "core/secret/token_forms.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>

#include "base/base64.h"
#include "core/secret/bytes.h"

namespace qfh {

namespace secret_scan_detail {

using Parts = TokenForms::Parts;

// The run's length, and the texts every form is a stretch of: the token and its base64.
void add_sources(Parts& f) {
  const std::size_t t = f.token.size();
  f.run = std::min(t, std::max<std::size_t>(12, (t + 1) / 2));
  f.sources.push_back(f.token);
  for (bool url : {false, true})
    for (std::size_t pad = 0; pad < 3; ++pad) f.sources.push_back(base64_encode(std::string(pad, '\0') + f.token, url));
  for (const std::string& source : f.sources)
    for (unsigned char c : source) f.source_bytes.set(c);
}

// Every run of the token, and the base64 characters that depend on its bytes alone,
// whatever precedes it: after `pad` bytes of the encoding, the run's bits begin at
// bit 8 (pad + start) of the source; the whole characters within them are the form.
void add_needles(Parts& f) {
  const std::size_t t = f.token.size();
  for (std::size_t start = 0; start + f.run <= t; ++start) {
    f.needles.push_back({0, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(f.run)});
    for (std::uint32_t alphabet = 0; alphabet < 2; ++alphabet) {
      for (std::size_t pad = 0; pad < 3; ++pad) {
        const std::size_t bit = 8 * (pad + start);
        const std::size_t first = (bit + 5) / 6, last = (bit + 8 * f.run) / 6;
        if (last > first && last - first >= 12)
          f.needles.push_back({1 + alphabet * 3 + static_cast<std::uint32_t>(pad), static_cast<std::uint32_t>(first),
                               static_cast<std::uint32_t>(last - first)});
      }
    }
  }
  for (const auto& needle : f.needles) f.lengths.push_back(needle.length);
  std::sort(f.lengths.begin(), f.lengths.end());
  // At most four: the run's, and the base64 forms' three (their length follows the
  // run's place modulo 3).
  f.lengths.erase(std::unique(f.lengths.begin(), f.lengths.end()), f.lengths.end());
  f.shortest = f.lengths.front();
  f.longest = f.lengths.back();
}

// The hash base, drawn afresh for each token, and the needles by hash.
void hash_needles(Parts& f) {
  std::random_device seed;
  f.base = ((static_cast<std::uint64_t>(seed()) << 32) ^ seed()) % (kMod61 - 1024) + 512;
  for (std::size_t length : f.lengths) {
    std::uint64_t power = 1;
    for (std::size_t k = 1; k < length; ++k) power = mod61_mul(power, f.base);
    f.powers.push_back(power);
  }
  f.table_bits = static_cast<unsigned>(std::bit_width(f.needles.size() * 2));
  f.table.assign(std::size_t{1} << f.table_bits, Parts::Slot{0, Parts::kEmpty});
  // Hashes of each needle from the prefix hashes of its source.
  for (std::uint32_t source = 0; source < f.sources.size(); ++source) {
    const auto* p = bytes_of(f.sources[source]);
    std::vector<std::uint64_t> prefix(f.sources[source].size() + 1, 0);
    for (std::size_t k = 0; k < f.sources[source].size(); ++k)
      prefix[k + 1] = mod61_add(mod61_mul(prefix[k], f.base), p[k] + 1u);
    std::vector<std::uint64_t> base_power(f.longest + 1, 1);
    for (std::size_t k = 1; k <= f.longest; ++k) base_power[k] = mod61_mul(base_power[k - 1], f.base);
    for (std::uint32_t i = 0; i < f.needles.size(); ++i) {
      const auto& needle = f.needles[i];
      if (needle.source != source) continue;
      const std::uint64_t hash =
          mod61_sub(prefix[needle.offset + needle.length], mod61_mul(prefix[needle.offset], base_power[needle.length]));
      std::size_t slot = f.slot_of(hash, needle.length);
      while (f.table[slot].needle != Parts::kEmpty) slot = (slot + 1) & (f.table.size() - 1);
      f.table[slot] = {hash, i};
    }
  }
}

// The sampling filter, when the shortest form leaves room to skip.
void add_sample_filter(Parts& f) {
  if (f.shortest < 8) return;
  f.stride = f.shortest - Parts::kGram + 1;
  std::vector<std::uint32_t> grams;
  for (const auto& s : f.sources) {
    for (std::size_t k = 0; k + Parts::kGram <= s.size(); ++k) {
      std::uint32_t gram;
      std::memcpy(&gram, s.data() + k, Parts::kGram);
      grams.push_back(gram);
    }
  }
  std::sort(grams.begin(), grams.end());
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
  // About two hundred bits a gram, in the first cache for a short token: a gram of
  // other text passes rarely, and then the table of grams decides.
  f.filter_bits = std::clamp(static_cast<unsigned>(std::bit_width(grams.size() * 128)), 14u, 20u);
  f.filter.assign((std::size_t{1} << f.filter_bits) / 64, 0);
  while (f.gram_empty < grams.size() && grams[f.gram_empty] == f.gram_empty) ++f.gram_empty;  // a value not a gram
  f.gram_bits = static_cast<unsigned>(std::bit_width(grams.size() * 2));
  f.grams.assign(std::size_t{1} << f.gram_bits, f.gram_empty);
  for (std::uint32_t gram : grams) {
    unsigned char bytes[Parts::kGram];
    std::memcpy(bytes, &gram, Parts::kGram);
    const unsigned i = f.filter_index(bytes);
    f.filter[i >> 6] |= std::uint64_t{1} << (i & 63);
    std::size_t slot = (gram * Parts::kGramSlotFactor) >> (32 - f.gram_bits);
    while (f.grams[slot] != f.gram_empty) slot = (slot + 1) & (f.grams.size() - 1);
    f.grams[slot] = gram;
  }
}

}  // namespace secret_scan_detail

TokenForms::TokenForms(std::string_view token) : parts_(std::make_unique<Parts>()) {
  Parts& f = *parts_;
  f.token = std::string(token);
  const std::size_t t = token.size();
  if (t == 0) return;
  secret_scan_detail::add_sources(f);
  secret_scan_detail::add_needles(f);
  secret_scan_detail::hash_needles(f);
  secret_scan_detail::add_sample_filter(f);
  if (t >= 2) {
    f.forward.emplace(f.token);
    std::string reversed(f.token.rbegin(), f.token.rend());
    f.backward.emplace(reversed);
  }
}

TokenForms::~TokenForms() = default;

const std::string& TokenForms::token() const { return parts_->token; }

std::shared_ptr<const TokenForms> token_forms(std::string_view token) {
  static std::mutex mutex;
  static std::shared_ptr<const TokenForms> last;
  const std::lock_guard<std::mutex> lock(mutex);
  if (!last || last->token() != token) last = std::make_shared<const TokenForms>(token);
  return last;
}

}  // namespace qfh
