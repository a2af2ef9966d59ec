#pragma once
// Arithmetic modulo the prime 2^61 - 1, the ring of polynomial (rolling) hashes of byte
// strings.

#include <cstdint>

namespace qfh {

inline constexpr std::uint64_t kMod61 = (std::uint64_t{1} << 61) - 1;

// a * b, a + b and a - b modulo kMod61, for a and b below it.
inline std::uint64_t mod61_mul(std::uint64_t a, std::uint64_t b) {
  __extension__ using Wide = unsigned __int128;
  const Wide x = static_cast<Wide>(a) * b;
  std::uint64_t r = static_cast<std::uint64_t>(x >> 61) + static_cast<std::uint64_t>(x & kMod61);
  r = (r & kMod61) + (r >> 61);
  return r >= kMod61 ? r - kMod61 : r;
}
inline std::uint64_t mod61_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t r = a + b;
  return r >= kMod61 ? r - kMod61 : r;
}
inline std::uint64_t mod61_sub(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : a + kMod61 - b; }

}  // namespace qfh
