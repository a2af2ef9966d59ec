// The time of a capability publication record.
#include "capability/publish.h"

#include <gtest/gtest.h>

namespace qfh {
namespace {

// Feeds a table of publication records to publication_unix_time and compares the seconds it
// returns. A positive whole number in published_unix wins over reported_at; zero, a negative
// number or a fraction falls back to reported_at read as a UTC text. When neither gives a time,
// the answer is nullopt.
TEST(PublicationUnixTime, TakesPublishedUnixElseReportedAtElseNothing) {
  const std::uint64_t jan1 = 1767225600;
  const std::vector<std::pair<json, std::optional<std::uint64_t>>> cases = {
      {{{"published_unix", 1700000000}}, 1700000000},
      {{{"published_unix", 1700000000}, {"reported_at", "2026-01-01T00:00:00Z"}}, 1700000000},
      {{{"published_unix", 0}, {"reported_at", "2026-01-01T00:00:00Z"}}, jan1},
      {{{"published_unix", -5}, {"reported_at", "2026-01-01T00:00:00.000Z"}}, jan1},
      {{{"published_unix", 17.5}, {"reported_at", "2026-01-01T00:00:00Z"}}, jan1},
      {{{"published_unix", "1700000000"}}, std::nullopt},
      {{{"reported_at", " 2026-01-01T00:00:00Z"}}, std::nullopt},  // not trimmed
      {{{"reported_at", "2026-01-01"}}, std::nullopt},
      {{{"reported_at", 5}}, std::nullopt},
      {json::object(), std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const auto& [record, secs] : cases) EXPECT_EQ(publication_unix_time(&record), secs) << record.dump();
  // A null pointer stands for having no record at all.
  EXPECT_EQ(publication_unix_time(nullptr), std::nullopt);
}

}  // namespace
}  // namespace qfh
