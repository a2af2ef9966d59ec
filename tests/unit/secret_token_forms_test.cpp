// The forms of a token built once and kept while the same token is asked for.
#include <gtest/gtest.h>

#include "secret_scan_cases.h"

namespace qfh::secret_scan_test {
namespace {

TEST(SecretScan, FormsAreBuiltOncePerToken) {
  const auto first = token_forms(kToken);
  EXPECT_EQ(token_forms(kToken), first);
  EXPECT_EQ(first->token(), kToken);
  const auto other = token_forms("another-token-of-some-length");
  EXPECT_NE(other, first);
  EXPECT_EQ(other->token(), "another-token-of-some-length");
  EXPECT_EQ(token_forms("another-token-of-some-length"), other);
}

}  // namespace
}  // namespace qfh::secret_scan_test
