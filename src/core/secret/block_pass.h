#pragma once
// The block pass: 32 bytes a step with the processor's vector instructions (AVX2),
// where it has them, finding the bytes of a text that need a look of their own, the
// places where a plain marker may start and the token's samples that pass its filter;
// and the tables it tests with.

#include <cstddef>
#include <cstdint>

#include "core/secret/marker_tables.h"

namespace qfh::secret_scan_detail {

// The block pass's tests of a marker set (MarkerSet::Tables::block_tests), from its
// looks and plain markers.
void set_block_tables(MarkerSet::Tables& t);

// The sampling filter of a token's forms, for the block pass's two samples a block
// (every 16 bytes: no more apart than a form's shortest length less three allows). The
// block pass takes them only for a stride under twice its own: for a longer token the
// sampling pass, at the forms' own stride, looks at fewer.
struct SampleFilter {
  const std::uint64_t* bits = nullptr;
  unsigned shift = 0;
};
inline constexpr std::size_t kBlockSampleStride = 16;

// Whether the block pass runs here (the processor has AVX2 and the scans may use it).
bool block_pass();

#if defined(__x86_64__)

// The block pass with AVX2, 32 bytes a step, where the processor has it (elsewhere the
// scan takes one byte at a time): a block is handed back when one of its bytes needs a
// look or a plain marker may start in it.
struct BlockHits {
  std::size_t at;  // the block; past the last block looked at when none had hits
  std::uint32_t looks, starts;
  unsigned samples;  // bit k: the gram at at + 16 k passed the sampling filter
};

// The next block from `at` with a byte that needs a look, a plain marker's start or
// (with a filter) a sample that passes it.
BlockHits next_block_hits(const unsigned char* p, std::size_t at, std::size_t limit,
                          const MarkerSet::Tables::BlockTests& tests, SampleFilter filter);

#endif

}  // namespace qfh::secret_scan_detail
