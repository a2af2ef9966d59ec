// Lease headers from the claimed job and the claimed job's readers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/worker_api.h"
#include "worker/claimed_job.h"
#include "worker/job_api.h"

namespace qfh {
namespace {

using json = nlohmann::json;

// Follows a claimed job from the text of the claim answer to the headers and path of later
// requests. Headers come out in a fixed order and are present even when the job lacks the values.
// The attempt and lease ids are taken only from strings and are otherwise empty, while the fencing
// token is written as its JSON text, so a string keeps its quotes and null becomes the word null.
// A separate check then refuses values that cannot be sent.
TEST(LeaseHeaders, AlwaysThreeInOrder) {
  struct Case {
    json job;
    std::string attempt, lease, fencing;
  } cases[] = {
      {json::object(), "", "", ""},
      {json{{"attempt_id", "att-1"}, {"lease_id", "lease-1"}, {"fencing_token", 7}}, "att-1", "lease-1", "7"},
      {json{{"attempt_id", 12}, {"lease_id", nullptr}, {"fencing_token", "tok"}}, "", "", "\"tok\""},
      {json{{"fencing_token", nullptr}}, "", "", "null"},
      {json{{"fencing_token", true}}, "", "", "true"},
      {json{{"fencing_token", json{{"b", 1}, {"a", "x\"y"}}}}, "", "", "{\"a\":\"x\\\"y\",\"b\":1}"},
      {json(5), "", "", ""},
  };
  for (const auto& c : cases) {
    // Comparing whole lists pins names, order and count together; even a job that is the bare
    // number 5 gives three headers with empty values.
    const HeaderList headers = lease_headers(c.job);
    const HeaderList expected = {{"x-quibb-attempt-id", c.attempt},
                                 {"x-quibb-lease-id", c.lease},
                                 {"x-quibb-fencing-token", c.fencing}};
    EXPECT_EQ(headers, expected) << c.job.dump();
  }
}

// A fencing token is sent with the claim's own digits; one that 64 bits cannot hold
// exactly makes the whole claim answer unreadable, so no lease is taken up.
TEST(LeaseHeaders, FencingTokenDigitsFromTheClaimText) {
  // The rows sit on both sides of the 64-bit limits, 2^64 - 1 and -2^63. One step further,
  // nlohmann::json would by default store a double, and 18446744073709551616 would lose its digits
  // when written out.
  struct Case {
    std::string literal;
    std::optional<std::string> header;  // nullopt: the claim answer is refused
  } cases[] = {
      {"7", "7"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", std::nullopt},
      {"123456789012345678901234567890", std::nullopt},
      {"-9223372036854775809", std::nullopt},
  };
  for (const auto& c : cases) {
    // The digits are pasted in unquoted, so the parser under test meets them as a JSON number of
    // any length.
    const std::string claim = R"({"job":{"job_id":"abcdefgh","fencing_token":)" + c.literal + "}}";
    const auto answer = parse_response_json(claim);
    if (!c.header) {
      EXPECT_FALSE(answer.has_value()) << c.literal;
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << c.literal;
    // The fencing token is the last header, by the order the first test fixes.
    EXPECT_EQ(lease_headers(answer->at("job")).back().second, *c.header) << c.literal;
  }
}

TEST(LeaseHeaders, ValueWithLineBreakIsRefusedByTheClientCheck) {
  // Building the headers does not fail on the line break; check_header_values does. Sent as it
  // stands, the value would end its own header line and start another.
  const auto headers = lease_headers(json{{"lease_id", "a\r\nx-evil: 1"}});
  EXPECT_EQ(check_header_values(headers).error(), "header_value_invalid");
}

TEST(ClaimedJob, Readers) {
  // Outer spaces are trimmed, but eight digits given as a number are still refused, and so is a
  // slash, which would add a segment to the path job_api_path builds.
  EXPECT_EQ(claimed_job_id(json{{"job_id", "  abcdefgh  "}}).value(), "abcdefgh");
  EXPECT_EQ(claimed_job_id(json{{"job_id", 12345678}}).error(), "INVALID_JOB_ID");
  EXPECT_EQ(claimed_job_id(json{{"job_id", "abc/defgh"}}).error(), "INVALID_JOB_ID");
  EXPECT_EQ(claimed_job_id(json(7)).error(), "INVALID_JOB_ID");

  // A renderer that is absent, null or not a string counts as Blender; a string has to match in
  // case too.
  EXPECT_TRUE(job_renderer_is_blender(json::object()));
  EXPECT_TRUE(job_renderer_is_blender(json{{"renderer", nullptr}}));
  EXPECT_TRUE(job_renderer_is_blender(json{{"renderer", 5}}));
  EXPECT_TRUE(job_renderer_is_blender(json{{"renderer", "blender"}}));
  EXPECT_FALSE(job_renderer_is_blender(json{{"renderer", "Blender"}}));

  // Only the JSON value true counts, not the text "true" or the number 1.
  EXPECT_TRUE(job_is_smoke(json{{"framehopper_smoke", true}}));
  EXPECT_FALSE(job_is_smoke(json{{"framehopper_smoke", "true"}}));
  EXPECT_FALSE(job_is_smoke(json{{"framehopper_smoke", 1}}));

  EXPECT_EQ(job_api_path("abcdefgh", "input"), "/node/v1/worker/jobs/abcdefgh/input");
}

}  // namespace
}  // namespace qfh
