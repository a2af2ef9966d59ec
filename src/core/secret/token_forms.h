#pragma once
// What a token's forms are (every run of half its characters or more, as it stands and
// as base64) and the tables that find them: the forms by hash, a filter of their 4-byte
// grams, and the token's suffix automata.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/poly_hash.h"
#include "base/suffix_automaton.h"
#include "core/secret/scan.h"

namespace qfh {

struct TokenForms::Parts {
  std::string token;
  std::size_t run = 0;
  // The token, then its base64 after 0, 1 and 2 bytes, in the standard and the URL
  // alphabet. Every form is a stretch of one of them.
  std::vector<std::string> sources;
  std::bitset<256> source_bytes;  // the bytes they hold: no form holds another
  struct Needle {
    std::uint32_t source, offset, length;
  };
  std::vector<Needle> needles;
  std::vector<std::size_t> lengths;  // the needles' lengths, each once, ascending
  std::size_t shortest = 0, longest = 0;
  // A 4-byte gram of a text sampled every `stride` bytes that is not in `filter`
  // (one bit a gram, nearly all clear) and then not among the forms' grams (a table,
  // open addressing, `gram_empty` in an empty slot) lies in no form; stride 0: every
  // position is looked at.
  std::size_t stride = 0;
  unsigned filter_bits = 0;
  std::vector<std::uint64_t> filter;
  std::vector<std::uint32_t> grams;
  unsigned gram_bits = 0;
  std::uint32_t gram_empty = 0;
  // The needles by hash (open addressing; `needle` of an empty slot is kEmpty).
  std::uint64_t base = 0;
  std::vector<std::uint64_t> powers;  // base^(length - 1) for each of `lengths`
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t needle = 0;
  };
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  std::vector<Slot> table;
  unsigned table_bits = 0;
  // The token and its reverse as suffix automata (for runs split across two texts).
  std::optional<SuffixAutomaton> forward, backward;

  static constexpr std::size_t kGram = 4;
  static constexpr std::uint32_t kGramFactor = 0x9E3779B1u, kGramSlotFactor = 0x85EBCA6Bu;

  unsigned filter_index(const unsigned char* p) const {
    std::uint32_t gram;
    std::memcpy(&gram, p, kGram);
    return (gram * kGramFactor) >> (32 - filter_bits);
  }
  bool in_filter(const unsigned char* p) const {
    const unsigned i = filter_index(p);
    if (((filter[i >> 6] >> (i & 63)) & 1) == 0) return false;
    std::uint32_t gram;
    std::memcpy(&gram, p, kGram);
    for (std::size_t slot = (gram * kGramSlotFactor) >> (32 - gram_bits);; slot = (slot + 1) & (grams.size() - 1)) {
      if (grams[slot] == gram) return true;
      if (grams[slot] == gram_empty) return false;
    }
  }
  std::size_t slot_of(std::uint64_t hash, std::size_t length) const {
    return static_cast<std::size_t>(((hash ^ (static_cast<std::uint64_t>(length) << 47)) * 0x9E3779B97F4A7C15ull) >>
                                    (64 - table_bits));
  }
  std::uint64_t hash_of(const unsigned char* p, std::size_t length) const {
    std::uint64_t h = 0;
    for (std::size_t k = 0; k < length; ++k) h = mod61_add(mod61_mul(h, base), p[k] + 1u);
    return h;
  }
  // True when text[at, at + length) with this hash is a needle.
  bool is_needle(std::uint64_t hash, std::size_t length, const unsigned char* at) const {
    for (std::size_t slot = slot_of(hash, length);; slot = (slot + 1) & (table.size() - 1)) {
      const Slot& s = table[slot];
      if (s.needle == kEmpty) return false;
      if (s.hash != hash) continue;
      const Needle& needle = needles[s.needle];
      if (needle.length == length && std::memcmp(sources[needle.source].data() + needle.offset, at, length) == 0)
        return true;
    }
  }
};

}  // namespace qfh
