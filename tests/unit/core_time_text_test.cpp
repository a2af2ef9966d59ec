// Time texts: the clock as UTC text and Unix seconds, and the reading of timestamps.
#include "base/time_text.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace qfh {
namespace {

// The input has whole seconds, so the fraction is .000 throughout. 951868799 is the last second of
// the leap day in 2000, a century year that is a leap year because 400 divides it. Years past 9999
// grow wider, and the largest 64-bit input must not overflow on the way.
TEST(TimeText, FromUnixSeconds) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1772874300, "2026-03-07T09:05:00.000Z"},
      {951868799, "2000-02-29T23:59:59.000Z"},
      {253402300799, "9999-12-31T23:59:59.000Z"},
      {253402300800, "10000-01-01T00:00:00.000Z"},
      {1000000000000, "33658-09-27T01:46:40.000Z"},
      {18446744073709551615ull, "584554051223-11-09T07:00:15.000Z"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(utc_text_from_unix(secs), text) << secs;
}

TEST(TimeText, ClockBefore1970CountsAsZero) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_secs_at(system_clock::time_point(std::chrono::seconds(-5))), 0u);
  EXPECT_EQ(utc_text_from_unix(unix_secs_at(system_clock::time_point(std::chrono::hours(-1000)))),
            "1970-01-01T00:00:00.000Z");
  // 1999 ms is 1 s, as the part below a second is cut off.
  EXPECT_EQ(unix_secs_at(system_clock::time_point(std::chrono::milliseconds(1999))),
            1u);  // dropped, not rounded
}

TEST(TimeText, NowIsAWellFormedTextOfTheCurrentSecond) {
  // The text is taken between two readings of the clock, so its second must lie between them even
  // when the second changes during the test.
  const std::uint64_t before = now_unix_secs();
  const std::string text = now_utc_text();
  const std::uint64_t after = now_unix_secs();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z)"))) << text;
  const auto parsed = parse_utc_timestamp(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_GE(*parsed, before);
  EXPECT_LE(*parsed, after);
  // Keeps a clock stuck at zero from passing, since the comparisons above would hold for it too.
  EXPECT_GT(before, 1700000000u);
}

TEST(ParseUtcTimestamp, AcceptsTheWrittenFormsAndRefusesTheRest) {
  const std::uint64_t jan1 = 1767225600;  // 2026-01-01T00:00:00Z
  // After trimming, fields are read at fixed places and 19 bytes are needed. Month must be 1 to 12
  // and day 1 to 31, but the day is not checked against the month: 31 February is 61 days after 1
  // January, giving 1767225600 + 61 * 86400 = 1772496000. Hours, minutes and seconds may exceed
  // their usual range and are simply added. Times before 1970 are refused.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"2026-01-01T00:00:00Z", jan1},
      {"2026-01-01T00:00:00.123+05:00", jan1},  // offset ignored
      {"2026-01-01 00:00:00", jan1},
      {"  2026-01-01T00:00:00Z \t\n", jan1},
      {"\xC2\xA0"
       "2026-01-01T00:00:00Z\xE3\x80\x80",
       jan1},  // Unicode white space trimmed
      {"2026-01-01T00:00:00", jan1},
      {"2026/01/01x00-00-00junk", jan1},  // separators are not examined
      {"2026-1-01T00:00:00Z", std::nullopt},
      {"2026-02-31T00:00:00Z", 1772496000},  // runs over into 3 March
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"1970-01-01T00:00:00Z", 0},
      {"2026-01-01T99:99:99Z", jan1 + 99 * 3600 + 99 * 60 + 99},
      {"2026-00-01T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-00T00:00:00Z", std::nullopt},
      {"2026-01-32T00:00:00Z", std::nullopt},
      {"2026-+1-01T00:00:00Z", jan1},  // a leading plus takes one place
      {"+999-01-01T00:00:00Z", std::nullopt},
      {"2026--1-01T00:00:00Z", std::nullopt},
      {"2026-01-01T-1:00:00Z", std::nullopt},
      {"2026-01-01T00:00:0", std::nullopt},  // 18 bytes
      {"", std::nullopt},
      {"2026-01-01T00:00:\xC3\xA9Z", std::nullopt},
      {"2026-01-01T00:00:0\xC3\xA9", std::nullopt},  // field boundary inside a character
      {"2026-01-01T0 :00:00Z", std::nullopt},
  };
  for (const auto& [text, secs] : cases) EXPECT_EQ(parse_utc_timestamp(text), secs) << text;
}

}  // namespace
}  // namespace qfh
