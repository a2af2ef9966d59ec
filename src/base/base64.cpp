/*
 * Collects the input in a bit accumulator and emits one letter for every six bits.
 */
#include "base/base64.h"

#include <cstdint>

namespace qfh {

std::string base64_encode(std::string_view bytes, bool url) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(bytes.size() / 3 * 4 + 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(alphabet[(bits >> count) & 0x3F]);
    }
  }
  // Left-over bits are padded with zeros on the right: "M" (0x4D) gives 19 and then 16, so "TQ".
  if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 0x3F]);
  return out;
}

}  // namespace qfh
