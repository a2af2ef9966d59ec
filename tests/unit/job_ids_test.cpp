// The job id validator, as a table.
#include "core/job_ids.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qfh {
namespace {

// Runs each id through the validator and compares the outcome with the table: an accepted id comes
// back trimmed, a refused one gives the same error code whatever the reason. Length is judged
// after trimming, from 8 to 128 characters.
TEST(JobIds, ValidatorAsATable) {
  struct Case {
    std::string id;
    std::optional<std::string> want;  // nullopt: refused
  };
  const std::string max(128, 'a');
  // Two literals need care: "abc\xff" is split from "defgh" because the hex escape would swallow
  // "def", and the id with a NUL passes its length, 9, because a plain C string would end at
  // "abcd".
  const std::vector<Case> cases = {
      {"abc12345", "abc12345"},
      {" abc12345 ", "abc12345"},
      {"\t\u00a0abc12345\u3000\n", "abc12345"},  // Unicode white space trimmed
      {"job_1-A_b", "job_1-A_b"},
      {"1abcdefg", "1abcdefg"},
      {"abcdefg", std::nullopt},        // 7 characters
      {"abcdefgh", "abcdefgh"},         // 8
      {max, max},                       // 128
      {max + "a", std::nullopt},        // 129
      {"   abcdefg   ", std::nullopt},  // 7 after trimming
      {"-abcdefgh", std::nullopt},
      {"_abcdefgh", std::nullopt},
      {"abc.defgh", std::nullopt},
      {"abc..defgh", std::nullopt},
      {"abc/defgh", std::nullopt},
      {"abc\\defgh", std::nullopt},
      {"abc%2fdefgh", std::nullopt},
      {"abc defgh", std::nullopt},
      {"abc\u00e9defgh", std::nullopt},  // non-ASCII letter
      {"abc\xff"
       "defgh",
       std::nullopt},  // invalid UTF-8
      {std::string("abcd\0efgh", 9), std::nullopt},
      {"", std::nullopt},
      {"../../../etc", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = validate_job_id(c.id);
    if (c.want) {
      ASSERT_TRUE(got) << c.id;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.id;
      EXPECT_EQ(got.error(), "INVALID_JOB_ID");
    }
  }
}

}  // namespace
}  // namespace qfh
