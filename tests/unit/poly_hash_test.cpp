// Arithmetic modulo 2^61 - 1 against the same sums and products taken in 128 bits.
#include "base/poly_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace qfh {
namespace {

// Runs every ordered pair from eight edge values and 200 random ones through multiply, add and
// subtract, and compares each result with a plain remainder in 128 bits. All operands are below
// the modulus.
TEST(PolyHash, ModularArithmeticAsWideRemainders) {
  __extension__ using Wide = unsigned __int128;
  std::vector<std::uint64_t> values = {0,           1, 2, kMod61 - 2, kMod61 - 1, std::uint64_t{1} << 60,
                                       UINT32_MAX, std::uint64_t{1} << 32};
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(61);
  for (int i = 0; i < 200; ++i) values.push_back(rng() % kMod61);
  for (std::uint64_t a : values) {
    for (std::uint64_t b : values) {
      ASSERT_EQ(mod61_mul(a, b), static_cast<std::uint64_t>(static_cast<Wide>(a) * b % kMod61)) << a << " * " << b;
      ASSERT_EQ(mod61_add(a, b), static_cast<std::uint64_t>((static_cast<Wide>(a) + b) % kMod61)) << a << " + " << b;
      // The modulus is added first because unsigned subtraction would wrap; 0 - 1 then gives
      // kMod61 - 1.
      ASSERT_EQ(mod61_sub(a, b), static_cast<std::uint64_t>((static_cast<Wide>(a) + kMod61 - b) % kMod61))
          << a << " - " << b;
    }
  }
}

}  // namespace
}  // namespace qfh
