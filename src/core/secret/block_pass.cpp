/*
 * Scans a text in 32-byte blocks with AVX2 and hands back the next block that needs a closer look.
 * Each byte is classified by two half-byte table lookups whose results are ANDed, so a test's bit
 * survives only where both halves agree. next_block_hits picks one of four template instances,
 * leaving the pair and sample tests out of the loops that don't use them. Callers ask block_pass()
 * first, because these instructions fault on a processor without AVX2; allow_vector_scan switches
 * the answer for the whole process.
 */
#include "core/secret/block_pass.h"

#include <array>
#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/secret/scan.h"
#include "core/secret/token_forms.h"

namespace qfh {
namespace secret_scan_detail {

#if defined(__x86_64__)

// The bytes of a block that are not zero, as bits.
[[gnu::target("avx2")]] inline std::uint32_t nonzero_bytes(__m256i v) {
  // The compare marks the zero bytes, so the mask is inverted; bit k stands for byte k of the
  // block.
  return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
}

[[gnu::target("avx2")]] inline __m256i table(const std::array<unsigned char, 16>& t) {
  // The byte shuffle looks up within each 128-bit lane separately, so both lanes need the same 16
  // entries.
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

// The block pass's tests in registers. `Pairs`: a bit needs the next byte; `Sample`:
// the token's samples are taken too.
template <bool Pairs, bool Sample>
struct BlockPass {
  __m256i first_low, first_high, next_low, next_high, high, nibble;
  SampleFilter filter;

  [[gnu::target("avx2")]] BlockPass(const MarkerSet::Tables::BlockTests& tests, SampleFilter f)
      : first_low(table(tests.first_low)),
        first_high(table(tests.first_high)),
        next_low(table(tests.next_low)),
        next_high(table(tests.next_high)),
        high(_mm256_set1_epi8(static_cast<char>(tests.high_looks ? 0x80 : 0))),
        nibble(_mm256_set1_epi8(0x0F)),
        filter(f) {}

  // The block's pairs (bits of the tables) and, apart, its bytes of 0x80 and more that
  // need a look (the top bit).
  [[gnu::target("avx2")]] __m256i pairs(const unsigned char* p, __m256i& highs) const {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // AVX2 has no shift by bytes: 16-bit units are shifted, and the mask drops the bits that come
    // in from the neighbouring byte.
    const __m256i lo = _mm256_and_si256(v, nibble), hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    highs = _mm256_and_si256(v, high);
    // For '%' (0x25) this ANDs entry 5 of the low table with entry 2 of the high table.
    __m256i bits = _mm256_and_si256(_mm256_shuffle_epi8(first_low, lo), _mm256_shuffle_epi8(first_high, hi));
    if constexpr (Pairs) {
      // Reads one byte past the block, so with Pairs the byte at `limit` itself must be readable.
      const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
      const __m256i next_lo = _mm256_and_si256(next, nibble);
      const __m256i next_hi = _mm256_and_si256(_mm256_srli_epi16(next, 4), nibble);
      bits = _mm256_and_si256(bits, _mm256_and_si256(_mm256_shuffle_epi8(next_low, next_lo),
                                                     _mm256_shuffle_epi8(next_high, next_hi)));
    }
    return bits;
  }
  // The filter's word for the gram at p, shifted to put the gram's bit lowest.
  std::uint64_t sample(const unsigned char* p) const {
    std::uint32_t gram;
    std::memcpy(&gram, p, TokenForms::Parts::kGram);
    const unsigned i = (gram * TokenForms::Parts::kGramFactor) >> filter.shift;
    // Bit i of the filter is bit i & 63 of word i >> 6: i = 130 is bit 2 of word 2. The bits above
    // the lowest belong to other grams, so callers mask with 1.
    return filter.bits[i >> 6] >> (i & 63);
  }
};

// The next block from `at` with anything: two blocks a step while both hold nothing,
// then one.
template <bool Pairs, bool Sample>
[[gnu::target("avx2")]] BlockHits block_hits(const unsigned char* p, std::size_t at, std::size_t limit,
                                             const MarkerSet::Tables::BlockTests& tests, SampleFilter filter) {
  const BlockPass<Pairs, Sample> pass(tests, filter);
  // A hit leaves `at` unmoved, and the loop below goes over the same 64 bytes again to tell which
  // block has it.
  for (; at + 64 <= limit; at += 64) {
    __m256i highs0, highs1;
    const __m256i bits0 = pass.pairs(p + at, highs0), bits1 = pass.pairs(p + at + 32, highs1);
    std::uint64_t samples = 0;
    if constexpr (Sample)
      samples = pass.sample(p + at) | pass.sample(p + at + kBlockSampleStride) | pass.sample(p + at + 32) |
                pass.sample(p + at + 32 + kBlockSampleStride);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(bits0, highs0), _mm256_or_si256(bits1, highs1));
    if (!_mm256_testz_si256(any, any) || (samples & 1) != 0) break;
  }
  // A tail under 32 bytes is left to the caller: from 0 with limit 100 and no hits, `at` goes to
  // 64, then 96, and 96 is returned.
  for (; at + 32 <= limit; at += 32) {
    __m256i highs;
    const __m256i bits = pass.pairs(p + at, highs);
    unsigned samples = 0;
    if constexpr (Sample)
      samples = static_cast<unsigned>((pass.sample(p + at) & 1) | ((pass.sample(p + at + kBlockSampleStride) & 1) << 1));
    const __m256i any = _mm256_or_si256(bits, highs);
    if (_mm256_testz_si256(any, any) && samples == 0) continue;
    // One byte may carry look and marker bits at once, so the two masks are taken apart and may
    // overlap.
    const __m256i looks = _mm256_set1_epi8(static_cast<char>(tests.look_bits));
    const __m256i markers = _mm256_set1_epi8(static_cast<char>(tests.marker_bits));
    return {at,
            nonzero_bytes(_mm256_and_si256(bits, looks)) | static_cast<std::uint32_t>(_mm256_movemask_epi8(highs)),
            nonzero_bytes(_mm256_and_si256(bits, markers)), samples};
  }
  return {at, 0, 0, 0};
}

BlockHits next_block_hits(const unsigned char* p, std::size_t at, std::size_t limit,
                          const MarkerSet::Tables::BlockTests& tests, SampleFilter filter) {
  if (filter.bits != nullptr)
    return tests.pairs ? block_hits<true, true>(p, at, limit, tests, filter)
                       : block_hits<false, true>(p, at, limit, tests, filter);
  return tests.pairs ? block_hits<true, false>(p, at, limit, tests, filter)
                     : block_hits<false, false>(p, at, limit, tests, filter);
}

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

#endif

// False once allow_vector_scan(false) was called.
std::atomic<bool> block_pass_allowed{true};

bool block_pass() {
#if defined(__x86_64__)
  // Relaxed order is enough, as the flag guards no other data.
  return has_avx2() && block_pass_allowed.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

}  // namespace secret_scan_detail

void allow_vector_scan(bool allowed) {
  secret_scan_detail::block_pass_allowed.store(allowed, std::memory_order_relaxed);
}

}  // namespace qfh
