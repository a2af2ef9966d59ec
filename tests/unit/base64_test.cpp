// Base64 without padding, in both alphabets: the standard's examples and the bytes
// that tell the alphabets apart.
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qfh {
namespace {

TEST(Base64, EncodesWithoutPaddingInEitherAlphabet) {
  struct Case {
    std::string bytes, standard, url;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg", "Zg"},
      {"fo", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg", "Zm9vYg"},
      {"fooba", "Zm9vYmE", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
      {std::string("\0\0\0\xFF", 4), "AAAA/w", "AAAA_w"},
      {"\x3E\x3F", "Pj8", "Pj8"},
      {"\xF8", "+A", "-A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes, false), c.standard) << c.standard;
    EXPECT_EQ(base64_encode(c.bytes, true), c.url) << c.url;
  }
}

}  // namespace
}  // namespace qfh
